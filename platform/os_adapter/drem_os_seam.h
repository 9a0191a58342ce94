// Test seam of the OS adapter: a manual clock that drives the clocks, sleep
// and relative timers, and scripted socket results. Only tests use it.
#pragma once

#include <cstdint>
#include <functional>

namespace drem_seam {

// While the manual clock is installed, DREM_GetSysRunTime(Ex) and
// DREM_GetSystemTime read it, DREM_SleepMs returns once the clock has been
// advanced past the deadline, and relative timers fire when an advance
// reaches their expiry (on the timer thread, before AdvanceClock returns).
void UseManualClock(uint64_t startMs);
void AdvanceClock(uint64_t ms);
uint64_t ManualNow();
void UseRealClock();

// Scripted socket results: when a hook is set and returns true, its result
// (and *wsaErr as the thread's last socket error) replaces the real call.
using SendHook = std::function<bool(int fd, const void* buf, int len, int* result, int* wsaErr)>;
using RecvHook = std::function<bool(int fd, void* buf, int len, int* result, int* wsaErr)>;
using ConnectHook = std::function<bool(int fd, int* result, int* wsaErr)>;
void SetSendHook(SendHook hook);
void SetRecvHook(RecvHook hook);
void SetConnectHook(ConnectHook hook);
void ClearSocketHooks();

}  // namespace drem_seam
