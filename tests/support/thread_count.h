// Counts this process's threads by name (as the kernel keeps it, at most 15
// characters), for tests that check threads are joined.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

inline int count_threads_named(const std::string& name) {
    int n = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name) ++n;
    }
    return n;
}
