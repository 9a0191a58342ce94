// Pieces shared by the OS adapter's source files; not for callers.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "platform/os_adapter/drem_os.h"
#include "platform/os_adapter/no_destructor.h"

namespace drem_detail {

using drem_util::NoDestructor;

// Records errno of a failed call as the thread's last socket error.
void SetSockErrFromErrno(int err);
// The same, for a call that then reports failure: returns -1.
inline int FailSock(int err) {
    SetSockErrFromErrno(err);
    return -1;
}

// System family of an adapter family number (DREM_AF_INET, the system's
// AF_INET6 or Winsock's 23), -1 when unknown.
int ToOsFamily(int family);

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
