#include "platform/os_adapter/timer_service.h"

#include <algorithm>
#include <chrono>

#include "platform/os_adapter/drem_internal.h"

namespace drem_detail {

namespace {
constexpr uint64_t kNsPerMs = 1000000U;
}

TimerService& TimerService::Instance() {
    static NoDestructor<TimerService> instance;
    return instance.get();
}

bool TimerService::EnsureThread() {
    // Joins the thread when the library unloads. Built right after the
    // thread first starts, so it is destroyed before every static that
    // existed at that moment, and timer callbacks never run into them.
    struct Joiner {
        ~Joiner() { TimerService::Instance().Shutdown(); }
    };
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (threadRunning_) return true;
        if (stopping_) return false;
        try {
            thread_ = std::thread([this] { Run(); });
        } catch (...) {
            return false;
        }
        threadId_ = thread_.get_id();
        threadRunning_ = true;
    }
    static Joiner joiner;
    return true;
}

void TimerService::Shutdown() {
    std::thread t;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!threadRunning_) return;
        stopping_ = true;
        t = std::move(thread_);
        wake_.notify_all();
    }
    // exit() called from inside a timer callback: the thread cannot join
    // itself, and it ends with the process anyway.
    if (t.get_id() == std::this_thread::get_id()) {
        t.detach();
    } else {
        t.join();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    threadRunning_ = false;
    running_ = 0;
    advanceDone_ = advanceRequested_;
    settled_.notify_all();
}

bool TimerService::OnTimerThread() const {
    return threadRunning_ && std::this_thread::get_id() == threadId_;
}

uint64_t TimerService::NowNsLocked() const {
    if (g_manualClock.load(std::memory_order_relaxed)) return g_manualNowMs.load(std::memory_order_relaxed) * kNsPerMs;
    return RealMonotonicNs();
}

uint32_t TimerService::Create(DREM_RelTimerFunc callback) {
    if (callback == nullptr || !EnsureThread()) return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    // Handles only count up: a stale handle of a freed timer can never
    // reach a newer one. The supply of 2^32 - 1 handles ends creation.
    if (nextHandle_ == 0) return 0;
    const uint32_t handle = nextHandle_++;
    timers_[handle].callback = callback;
    return handle;
}

uint32_t TimerService::Start(uint32_t timer, uint32_t delayMs, uint32_t arg) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = timers_.find(timer);
    if (it == timers_.end()) return DREM_ERR_NO_TIMER;
    if (stopping_) return DREM_ERR_STOPPED;
    Timer& t = it->second;
    if (t.pending) queue_.erase(t.due);
    t.due = Due{NowNsLocked() + static_cast<uint64_t>(delayMs) * kNsPerMs, nextOrder_++, timer};
    t.arg = arg;
    t.pending = true;
    queue_.insert(t.due);
    wake_.notify_all();
    return 0;
}

uint32_t TimerService::Stop(uint32_t timer) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = timers_.find(timer);
    if (it == timers_.end()) return DREM_ERR_NO_TIMER;
    if (it->second.pending) {
        queue_.erase(it->second.due);
        it->second.pending = false;
    }
    return 0;
}

uint32_t TimerService::Free(uint32_t timer) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto it = timers_.find(timer);
    if (it == timers_.end()) return DREM_ERR_NO_TIMER;
    if (it->second.pending) queue_.erase(it->second.due);
    timers_.erase(it);
    // A callback of this timer under way on the timer thread is waited for,
    // unless that callback is the caller itself.
    if (!OnTimerThread()) settled_.wait(lock, [&] { return running_ != timer; });
    return 0;
}

void TimerService::Run() {
    DREM_PthreadSetName("DremRelTimer");
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        const uint64_t now = NowNsLocked();
        if (!queue_.empty() && queue_.begin()->atNs <= now) {
            FireFirst(lock);
            continue;
        }
        const bool manual = g_manualClock.load(std::memory_order_relaxed);
        if (manual && advanceTargetMs_ > now / kNsPerMs) {
            uint64_t nextMs = advanceTargetMs_;
            if (!queue_.empty()) nextMs = std::min(nextMs, (queue_.begin()->atNs + kNsPerMs - 1) / kNsPerMs);
            SetManualNowLocked(nextMs);
            continue;
        }
        if (advanceDone_ != advanceRequested_) {
            advanceDone_ = advanceRequested_;
            settled_.notify_all();
        }
        if (manual || queue_.empty()) {
            wake_.wait(lock);
        } else {
            wake_.wait_for(lock, std::chrono::nanoseconds(queue_.begin()->atNs - now));
        }
    }
}

void TimerService::FireFirst(std::unique_lock<std::mutex>& lock) {
    const Due due = *queue_.begin();
    queue_.erase(queue_.begin());
    Timer& t = timers_.at(due.timer);
    t.pending = false;
    const DREM_RelTimerFunc callback = t.callback;
    const uint32_t arg = t.arg;
    running_ = due.timer;
    lock.unlock();
    try {
        callback(arg);
    } catch (...) {
        // A callback's failure must not end the thread every timer needs.
    }
    lock.lock();
    running_ = 0;
    settled_.notify_all();
}

void TimerService::SetManualNowLocked(uint64_t ms) {
    g_manualNowMs.store(ms, std::memory_order_release);
    settled_.notify_all();
}

void TimerService::SwitchClock(bool manual, uint64_t startMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Pending timers keep the time they had left on the old clock.
    const uint64_t oldNow = NowNsLocked();
    const uint64_t newNow = manual ? startMs * kNsPerMs : RealMonotonicNs();
    std::set<Due> rebased;
    for (const Due& d : queue_) {
        const Due nd{newNow + (d.atNs > oldNow ? d.atNs - oldNow : 0), d.order, d.timer};
        timers_.at(d.timer).due = nd;
        rebased.insert(nd);
    }
    queue_.swap(rebased);
    if (manual) g_manualNowMs.store(startMs, std::memory_order_release);
    g_manualClock.store(manual, std::memory_order_release);
    advanceTargetMs_ = startMs;
    advanceDone_ = advanceRequested_;
    wake_.notify_all();
    settled_.notify_all();
}

void TimerService::UseManualClock(uint64_t startMs) {
    SwitchClock(true, startMs);
}

void TimerService::UseRealClock() {
    SwitchClock(false, 0);
}

void TimerService::AdvanceClock(uint64_t ms) {
    const bool haveThread = EnsureThread();
    std::unique_lock<std::mutex> lock(mutex_);
    if (!g_manualClock.load(std::memory_order_relaxed)) return;
    const uint64_t nowMs = g_manualNowMs.load(std::memory_order_relaxed);
    if (!haveThread) {
        SetManualNowLocked(nowMs + ms);
        return;
    }
    advanceTargetMs_ = std::max(advanceTargetMs_, nowMs) + ms;
    const uint64_t ticket = ++advanceRequested_;
    wake_.notify_all();
    // From inside a callback the timer thread carries on with the advance
    // once the callback returns.
    if (OnTimerThread()) return;
    settled_.wait(lock, [&] {
        return advanceDone_ >= ticket || !threadRunning_ || !g_manualClock.load(std::memory_order_relaxed);
    });
}

bool TimerService::SleepOnManualClock(uint32_t ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!g_manualClock.load(std::memory_order_relaxed)) return false;
    // The timer thread is the one that moves the manual clock; it cannot
    // wait for itself.
    if (ms == 0 || OnTimerThread()) return true;
    const uint64_t deadline = g_manualNowMs.load(std::memory_order_relaxed) + ms;
    ++manualSleepers_;
    settled_.wait(lock, [&] {
        return !g_manualClock.load(std::memory_order_relaxed) ||
               g_manualNowMs.load(std::memory_order_relaxed) >= deadline;
    });
    --manualSleepers_;
    return true;
}

size_t TimerService::ManualSleepers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return manualSleepers_;
}

bool SleepOnManualClock(uint32_t ms) {
    return TimerService::Instance().SleepOnManualClock(ms);
}

}  // namespace drem_detail
