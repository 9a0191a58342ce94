// A minimal host of zel_commonlib: it switches the library trace on in a
// fresh directory, drives a few exports, switches the trace off and shows
// what the library wrote.
#include "zel/trace.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

int main()
{
    std::string dir = (std::filesystem::temp_directory_path() / "zel_example_XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    std::cout << "trace directory: " << dir << "\n";

    if (zel_commlib_log_start(3, 1024, 0, dir.c_str()) != 0) {
        std::cerr << "zel_commlib_log_start failed\n";
        return 1;
    }
    // Refused: level above 3. Nothing is written for it.
    std::cout << "set_log_params(level 4) -> " << zel_commlib_set_log_params(4, 1024, 0, dir.c_str()) << "\n";
    // Accepted: the trace is already on, so this changes level and size limit.
    std::cout << "set_log_params(level 2, 50000 KB) -> " << zel_commlib_set_log_params(2, 50000, 0, dir.c_str())
              << "\n";
    zel_commlib_log_stop();

    const std::filesystem::path file = std::filesystem::path(dir) / "zel_commlib.txt";
    std::cout << "---- " << file.string() << " ----\n";
    std::ifstream in(file);
    if (!in) {
        std::cerr << "no trace file\n";
        return 1;
    }
    std::cout << in.rdbuf();
    return 0;
}
