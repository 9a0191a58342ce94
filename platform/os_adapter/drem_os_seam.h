// Test seam of the OS adapter: a manual clock that drives the clocks, sleep
// and relative timers, and scripted socket results. Only tests use it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

struct DREM_PollFd;

namespace drem_seam {

// While the manual clock is installed, DREM_GetSysRunTime(Ex) and
// DREM_GetSystemTime read it, DREM_SleepMs returns once the clock has been
// advanced past the deadline, and relative timers fire when an advance
// reaches their expiry (on the timer thread, before AdvanceClock returns).
// An advance steps the clock from expiry to expiry, so each callback reads
// the time it was due at and a timer it restarts can fire in the same
// advance. Pending timers keep the time they had left when the clock is
// switched. Sleepers return when the real clock comes back; inside a timer
// callback a sleep returns at once and AdvanceClock does not wait (the
// timer thread carries the advance on after the callback).
void UseManualClock(uint64_t startMs);
void AdvanceClock(uint64_t ms);
uint64_t ManualNow();
// Threads now waiting in DREM_SleepMs on the manual clock; a test waits for
// its sleeper to be counted before it advances the clock.
size_t ManualSleepers();
void UseRealClock();

// Scripted socket results for DREM_Send, DREM_Recv, DREM_Connect and
// DREM_Poll: when a hook is set and returns true, its result (and *wsaErr as
// the thread's last socket error) replaces the real call.
using SendHook = std::function<bool(int fd, const void* buf, int len, int* result, int* wsaErr)>;
using RecvHook = std::function<bool(int fd, void* buf, int len, int* result, int* wsaErr)>;
using ConnectHook = std::function<bool(int fd, int* result, int* wsaErr)>;
// A poll hook that returns true also sets the returned events in fds.
using PollHook = std::function<bool(DREM_PollFd* fds, unsigned count, int timeoutMs, int* result, int* wsaErr)>;
void SetSendHook(SendHook hook);
void SetRecvHook(RecvHook hook);
void SetConnectHook(ConnectHook hook);
void SetPollHook(PollHook hook);
void ClearSocketHooks();

}  // namespace drem_seam
