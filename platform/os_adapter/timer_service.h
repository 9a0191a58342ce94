// The relative-timer service: one thread that fires due timers in order of
// expiry, on the real monotonic clock or on the test seam's manual clock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/os_adapter/drem_os.h"

namespace drem_detail {

class TimerService {
public:
    // The process-wide instance. It is never destroyed, so calls made while
    // statics are torn down still find it; its thread is joined at unload.
    static TimerService& Instance();
    TimerService() = default;

    uint32_t Create(DREM_RelTimerFunc callback);
    uint32_t Start(uint32_t timer, uint32_t delayMs, uint32_t arg);
    uint32_t Stop(uint32_t timer);
    uint32_t Free(uint32_t timer);

    // Manual clock of the test seam.
    void UseManualClock(uint64_t startMs);
    void UseRealClock();
    void AdvanceClock(uint64_t ms);
    bool SleepOnManualClock(uint32_t ms);
    size_t ManualSleepers() const;

    // Starts the thread if it does not run yet; false if it cannot.
    bool EnsureThread();
    // Stops and joins the thread (at unload). Timers stay registered; none
    // fires afterwards.
    void Shutdown();

private:
    struct Due {
        uint64_t atNs;
        uint64_t order;  // start order breaks ties
        uint32_t timer;
        auto operator<=>(const Due&) const = default;
    };
    struct Timer {
        DREM_RelTimerFunc callback = nullptr;
        bool pending = false;
        Due due{};
        uint32_t arg = 0;
    };

    void Run();
    void FireFirst(std::unique_lock<std::mutex>& lock);
    uint64_t NowNsLocked() const;
    void SwitchClock(bool manual, uint64_t startMs);
    void SetManualNowLocked(uint64_t ms);
    bool OnTimerThread() const;

    mutable std::mutex mutex_;
    std::condition_variable wake_;     // the timer thread: queue or clock changed
    std::condition_variable settled_;  // a callback ended, an advance finished, the clock moved
    std::map<uint32_t, Timer> timers_;
    std::set<Due> queue_;
    uint32_t nextHandle_ = 1;
    uint64_t nextOrder_ = 0;
    uint32_t running_ = 0;  // timer whose callback runs now
    std::thread thread_;
    std::thread::id threadId_;
    bool threadRunning_ = false;
    bool stopping_ = false;
    // Manual clock: the timer thread steps the clock from expiry to expiry
    // up to advanceTargetMs_, so each callback sees the time it was due at.
    uint64_t advanceTargetMs_ = 0;
    uint64_t advanceRequested_ = 0;
    uint64_t advanceDone_ = 0;
    size_t manualSleepers_ = 0;  // threads waiting in a sleep on the manual clock
};

}  // namespace drem_detail
