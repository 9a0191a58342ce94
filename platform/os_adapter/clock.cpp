// Clocks and sleep; each reads the manual clock while a test installed it.
#include <cerrno>
#include <ctime>

#include "platform/os_adapter/drem_internal.h"
#include "platform/os_adapter/drem_os.h"

namespace drem_detail {

// Reads the monotonic and wall clocks as nanoseconds and scales them to the units callers want.
// Run time, system time and sleep first test the flag below and, when it is set, follow the shared
// manual time; the performance counter stays on the real monotonic clock.
std::atomic<bool> g_manualClock{false};
std::atomic<uint64_t> g_manualNowMs{0};

namespace {
uint64_t ReadNs(clockid_t id) {
    timespec ts{};
    ::clock_gettime(id, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000U + static_cast<uint64_t>(ts.tv_nsec);
}
}  // namespace

uint64_t RealMonotonicNs() {
    return ReadNs(CLOCK_MONOTONIC);
}

uint64_t RealRunMs() {
    return RealMonotonicNs() / 1000000U;
}

uint64_t RealSystemMs() {
    return ReadNs(CLOCK_REALTIME) / 1000000U;
}

}  // namespace drem_detail

using drem_detail::g_manualClock;
using drem_detail::g_manualNowMs;

uint32_t DREM_GetSysRunTime() {
    // Keeps the low 32 bits, so the value wraps after 4294967296 ms, about 49.7 days; an unsigned
    // difference of two readings stays right across one wrap.
    return static_cast<uint32_t>(DREM_GetSysRunTimeEx());
}

uint64_t DREM_GetSysRunTimeEx() {
    if (g_manualClock.load(std::memory_order_acquire)) return g_manualNowMs.load(std::memory_order_acquire);
    return drem_detail::RealRunMs();
}

uint64_t DREM_GetSystemTime() {
    if (g_manualClock.load(std::memory_order_acquire)) return g_manualNowMs.load(std::memory_order_acquire);
    return drem_detail::RealSystemMs();
}

uint64_t DREM_GetPerfCounter() {
    return drem_detail::RealMonotonicNs();
}

uint64_t DREM_GetPerfFrequency() {
    return 1000000000U;
}

void DREM_SleepMs(uint32_t ms) {
    // If the real clock returns between the flag test and the call, the call yields false and the
    // real sleep below runs.
    if (g_manualClock.load(std::memory_order_acquire) && drem_detail::SleepOnManualClock(ms)) return;
    // An absolute deadline, so a signal in the middle neither shortens nor
    // stretches the sleep.
    timespec deadline{};
    ::clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += static_cast<time_t>(ms / 1000);
    deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    // Both parts are below one second, so one carry is enough: 600000000 ns plus 1500 ms gives
    // 1100000000 ns, carried to 100000000. clock_nanosleep rejects a larger tv_nsec.
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

void DREM_TimeBeginPeriod(uint32_t /*ms*/) {}

void DREM_TimeEndPeriod(uint32_t /*ms*/) {}
