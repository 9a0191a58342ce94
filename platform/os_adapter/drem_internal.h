// Pieces shared by the OS adapter's source files; not for callers.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <new>
#include <utility>

#include "platform/os_adapter/drem_os.h"

namespace drem_detail {

// Process-wide state that must stay usable while other statics are being
// destroyed at unload (a detector freeing its timers from a destructor, a
// socket call from a late thread): built on first use, never destroyed.
template <typename T>
class NoDestructor {
public:
    template <typename... Args>
    explicit NoDestructor(Args&&... args) {
        ::new (static_cast<void*>(&value_)) T(std::forward<Args>(args)...);
    }
    ~NoDestructor() {}
    NoDestructor(const NoDestructor&) = delete;
    NoDestructor& operator=(const NoDestructor&) = delete;
    T& get() { return value_; }

private:
    union {
        T value_;
    };
};

// Records errno of a failed call as the thread's last socket error.
void SetSockErrFromErrno(int err);

// Manual clock state, read on every clock call; written only under the timer
// service's lock (see timers.cpp), so the two always agree.
extern std::atomic<bool> g_manualClock;
extern std::atomic<uint64_t> g_manualNowMs;
uint64_t RealMonotonicNs();
uint64_t RealRunMs();
uint64_t RealSystemMs();

// Blocks on the manual clock; false when the real clock is in use.
bool SleepOnManualClock(uint32_t ms);

// Socket hooks of the test seam. The flag keeps the real path to one
// relaxed load when no test installed a hook.
extern std::atomic<bool> g_socketHooksSet;
bool RunSendHook(int fd, const void* buf, int len, int* result);
bool RunRecvHook(int fd, void* buf, int len, int* result);
bool RunConnectHook(int fd, int* result);
bool RunPollHook(DREM_PollFd* fds, unsigned count, int timeoutMs, int* result);

}  // namespace drem_detail
