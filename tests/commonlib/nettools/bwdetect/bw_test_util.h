// Shared pieces of the bandwidth tests: a private network namespace for the
// test process (its own loopback, so the echo server's port 64000 and the
// clients' ports from 64100 belong to this test alone), a sink for the
// result callback, site records and thread counts.
#pragma once

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zel/nettools_bw.h"

// Moves the calling thread (and the threads it starts later) into a new
// network namespace with loopback up. Once per process.
inline bool bw_enter_private_netns(std::string* error) {
    static bool entered = false;
    if (entered) return true;
    if (unshare(CLONE_NEWNET) != 0) {
        *error = std::string("unshare(CLONE_NEWNET): ") + strerror(errno);
        return false;
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    const bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags |= IFF_UP, true) &&
                    ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    if (fd >= 0) ::close(fd);
    if (!up) {
        *error = "loopback not up";
        return false;
    }
    entered = true;
    return true;
}

// Threads of this process.
inline int bw_task_count() {
    int n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
         it != std::filesystem::directory_iterator(); ++it) {
        ++n;
    }
    return n;
}

// Waits (up to 2 s) until the process is back to at most n threads: the
// threads of a finished test have ended.
inline bool bw_threads_back_to(int n) {
    for (int i = 0; i < 200 && bw_task_count() > n; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return bw_task_count() <= n;
}

// What one callback brought.
struct BwCall {
    uint32_t id;
    uint32_t err;
    int32_t value;
    std::vector<BwDetectResult> results;
    std::chrono::steady_clock::time_point at;
};

// The callback is a plain function: one process-wide sink.
class BwCallSink {
public:
    static BwCallSink& get() {
        static BwCallSink sink;
        return sink;
    }
    static void callback(uint32_t id, uint32_t err, int32_t value, std::vector<BwDetectResult> results) {
        BwCallSink& s = get();
        std::lock_guard<std::mutex> lock(s.mutex_);
        s.calls_.push_back({id, err, value, std::move(results), std::chrono::steady_clock::now()});
        s.cv_.notify_all();
    }
    // Waits until n calls have come, at most timeout; the calls so far.
    std::vector<BwCall> wait(size_t n, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait_for(lock, timeout, [&] { return calls_.size() >= n; });
        return calls_;
    }
    std::vector<BwCall> calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.clear();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<BwCall> calls_;
};

inline SiteInfo bw_site(int16_t index, const std::string& ip, uint16_t port, int32_t delaybase = 0,
                        const std::string& token = "token-of-the-site", const std::string& para = "para") {
    SiteInfo s{};
    s.index = index;
    s.ip = ip;
    s.port = port;
    s.delaybase = delaybase;
    s.auth_token = token;
    s.auth_para = para;
    return s;
}
