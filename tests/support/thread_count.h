// This process's threads by name (as the kernel keeps it, at most 15
// characters), for tests that check threads are joined.
#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

// Sorted names of the process's threads.
using ThreadNames = std::vector<std::string>;

inline ThreadNames thread_names() {
    ThreadNames names;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (std::getline(comm, line)) names.push_back(line);
    }
    std::sort(names.begin(), names.end());
    return names;
}

inline int count_threads_named(const std::string& name) {
    const ThreadNames names = thread_names();
    return static_cast<int>(std::count(names.begin(), names.end(), name));
}

// The count once it reached expected, or after ten seconds. A joined
// thread can stay listed for a moment after the join returns (the kernel
// reaps it just after it wakes the joiner), and a thread just started may
// not have named itself yet; on a loaded machine either can take a while.
inline int settle_threads_named(const std::string& name, int expected) {
    for (int i = 0; i < 2000 && count_threads_named(name) != expected; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return count_threads_named(name);
}
