// A bounded wait for something another thread makes happen, for tests: it
// returns as soon as the condition holds, so the bound can be generous
// enough for a loaded machine without slowing a passing run.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

// Polls pred every 5 ms for at most timeout_ms; true once it holds.
inline bool wait_until(const std::function<bool()>& pred, int timeout_ms) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > give_up) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}
