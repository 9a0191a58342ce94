// Relative timers on the real clock and on the seam's manual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/os_adapter/drem_os.h"
#include "platform/os_adapter/drem_os_seam.h"

namespace {

// One record per callback run. The thread id lets a test compare the thread that ran the callback
// with its own or with that of other runs.
struct Fired {
    uint32_t arg;
    uint64_t at;  // DREM_GetSysRunTimeEx inside the callback
    std::thread::id thread;
};

// Collects callback runs across threads: callbacks add records while the test thread waits or
// reads, so each access to fired_ holds mutex_. Snapshot hands out a copy, which the test can
// index without the lock while further callbacks arrive.
class Recorder {
public:
    void Add(uint32_t arg) {
        std::lock_guard<std::mutex> lock(mutex_);
        fired_.push_back({arg, DREM_GetSysRunTimeEx(), std::this_thread::get_id()});
        cv_.notify_all();
    }
    // Returns at once if n records are already there, so a callback that ran before the wait is
    // not missed. More than n also counts as success; a test that needs an exact number checks the
    // size itself.
    bool WaitCount(size_t n, int ms) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return fired_.size() >= n; });
    }
    std::vector<Fired> Snapshot() {
        std::lock_guard<std::mutex> lock(mutex_);
        return fired_;
    }
    size_t Count() { return Snapshot().size(); }
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        fired_.clear();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Fired> fired_;
};

// The timer callback is a plain function that gets only a uint32_t, so it reaches the recorder
// through this shared instance. Because the instance outlives each test, SetUp has to clear it.
Recorder& Rec() {
    static Recorder r;
    return r;
}

void RecordCb(uint32_t arg) {
    Rec().Add(arg);
}

class DremOsTimer : public testing::Test {
protected:
    void SetUp() override { Rec().Clear(); }
    // Timers are freed before the real clock comes back. In the other order, one still pending on
    // the manual clock would go on in real time and could fire into the next test's records.
    void TearDown() override {
        for (uint32_t t : timers_) DREM_FreeRelTimer(t);
        drem_seam::UseRealClock();
    }
    // Registers the timer for TearDown. Tests that free a timer themselves mostly call
    // DREM_CreateRelTimerM directly, which keeps the handle out of timers_.
    uint32_t Make(DREM_RelTimerFunc cb = RecordCb) {
        const uint32_t t = DREM_CreateRelTimerM(cb, 0, "test");
        EXPECT_NE(t, 0U);
        timers_.push_back(t);
        return t;
    }
    std::vector<uint32_t> timers_;
};

TEST_F(DremOsTimer, FiresOnceWithItsArgumentOnTheTimerThread) {
    const uint32_t t = Make();
    ASSERT_EQ(DREM_StartRelTimer(t, 20, 77), 0U);
    ASSERT_TRUE(Rec().WaitCount(1, 2000));
    // Three times the 20 ms delay, so a timer that wrongly repeated would have added a second
    // record before the snapshot.
    DREM_SleepMs(60);
    const auto fired = Rec().Snapshot();
    ASSERT_EQ(fired.size(), 1U);
    EXPECT_EQ(fired[0].arg, 77U);
    EXPECT_NE(fired[0].thread, std::this_thread::get_id());
}

TEST_F(DremOsTimer, DoesNotFireBeforeItsDelay) {
    const uint32_t t = Make();
    const uint64_t start = DREM_GetPerfCounter();
    ASSERT_EQ(DREM_StartRelTimer(t, 30, 1), 0U);
    ASSERT_TRUE(Rec().WaitCount(1, 2000));
    // Converts 30 ms to counter ticks: at a frequency of 1,000,000 per second, for instance, the
    // bound is 30 * 1,000,000 / 1000 = 30,000. Only the lower bound is checked, since a busy
    // machine may deliver late.
    EXPECT_GE(DREM_GetPerfCounter() - start, 30U * DREM_GetPerfFrequency() / 1000);
}

TEST_F(DremOsTimer, AllCallbacksRunOnOneThread) {
    for (uint32_t i = 0; i < 5; ++i) ASSERT_EQ(DREM_StartRelTimer(Make(), 1 + i, i), 0U);
    ASSERT_TRUE(Rec().WaitCount(5, 2000));
    const auto fired = Rec().Snapshot();
    for (const Fired& f : fired) EXPECT_EQ(f.thread, fired[0].thread);
}

TEST_F(DremOsTimer, BadHandlesAreRefused) {
    EXPECT_EQ(DREM_CreateRelTimerM(nullptr, 0, "null"), 0U);
    for (const uint32_t bad : {0U, 0xFFFFFFF0U}) {
        EXPECT_NE(DREM_StartRelTimer(bad, 1, 0), 0U);
        EXPECT_NE(DREM_StopRelTimer_Safe(bad), 0U);
        EXPECT_NE(DREM_FreeRelTimer(bad), 0U);
    }
}

TEST_F(DremOsTimer, HandlesAreNeverReused) {
    const uint32_t a = DREM_CreateRelTimerM(RecordCb, 0, "a");
    ASSERT_EQ(DREM_FreeRelTimer(a), 0U);
    const uint32_t b = Make();
    EXPECT_NE(a, b);
    // The new timer b exists by now, so a stale handle must be refused rather than reach b.
    EXPECT_EQ(DREM_StartRelTimer(a, 1, 0), DREM_ERR_NO_TIMER);
    EXPECT_EQ(DREM_FreeRelTimer(a), DREM_ERR_NO_TIMER);
}

// The first start is due at 1000 + 100 = 1100. The restart at 1050 moves that to 1150, so nothing
// fires at 1110 and one callback with the second argument comes at 1150.
TEST_F(DremOsTimer, RestartReplacesThePendingExpiry) {
    drem_seam::UseManualClock(1000);
    const uint32_t t = Make();
    ASSERT_EQ(DREM_StartRelTimer(t, 100, 1), 0U);
    drem_seam::AdvanceClock(50);
    ASSERT_EQ(DREM_StartRelTimer(t, 100, 2), 0U);
    drem_seam::AdvanceClock(60);  // past the first expiry
    EXPECT_EQ(Rec().Count(), 0U);
    drem_seam::AdvanceClock(40);
    auto fired = Rec().Snapshot();
    ASSERT_EQ(fired.size(), 1U);
    EXPECT_EQ(fired[0].arg, 2U);
    EXPECT_EQ(fired[0].at, 1150U);
    drem_seam::AdvanceClock(1000);
    EXPECT_EQ(Rec().Count(), 1U);
}

TEST_F(DremOsTimer, StopCancelsAndTheTimerCanStartAgain) {
    drem_seam::UseManualClock(0);
    const uint32_t t = Make();
    ASSERT_EQ(DREM_StartRelTimer(t, 10, 1), 0U);
    ASSERT_EQ(DREM_StopRelTimer_Safe(t), 0U);
    EXPECT_EQ(DREM_StopRelTimer_Safe(t), 0U);  // stopping a stopped timer is fine
    drem_seam::AdvanceClock(100);
    EXPECT_EQ(Rec().Count(), 0U);
    ASSERT_EQ(DREM_StartRelTimer(t, 10, 2), 0U);
    drem_seam::AdvanceClock(10);
    ASSERT_EQ(Rec().Count(), 1U);
    // Argument 2 shows that the record comes from the second start and not from the cancelled one.
    EXPECT_EQ(Rec().Snapshot()[0].arg, 2U);
}

TEST_F(DremOsTimer, FiresInExpiryOrderWithTheClockAtEachExpiry) {
    drem_seam::UseManualClock(5000);
    const uint32_t a = Make();
    const uint32_t b = Make();
    const uint32_t c = Make();
    ASSERT_EQ(DREM_StartRelTimer(a, 300, 1), 0U);
    ASSERT_EQ(DREM_StartRelTimer(b, 100, 2), 0U);
    ASSERT_EQ(DREM_StartRelTimer(c, 300, 3), 0U);
    // One advance passes all three expiries, yet each callback must see the clock at its own
    // expiry (5100, then 5300 twice) and not at the target of 5500.
    drem_seam::AdvanceClock(500);
    const auto fired = Rec().Snapshot();
    ASSERT_EQ(fired.size(), 3U);
    EXPECT_EQ(fired[0].arg, 2U);
    EXPECT_EQ(fired[0].at, 5100U);
    EXPECT_EQ(fired[1].arg, 1U);
    EXPECT_EQ(fired[1].at, 5300U);
    EXPECT_EQ(fired[2].arg, 3U);  // same expiry: start order
    EXPECT_EQ(drem_seam::ManualNow(), 5500U);
}

std::atomic<int> g_rearms{0};

void RearmCb(uint32_t self) {
    Rec().Add(self);
    // fetch_add returns the old value, so runs one and two see 0 and 1 and start the timer again,
    // while run three sees 2 and stops. That makes three firings in all.
    if (g_rearms.fetch_add(1) < 2) DREM_StartRelTimer(self, 100, self);
}

TEST_F(DremOsTimer, CallbackMayRestartItsOwnTimer) {
    drem_seam::UseManualClock(1000);
    g_rearms = 0;
    const uint32_t t = Make(RearmCb);
    // The handle is also passed as the argument, because the callback has no other way to know
    // which timer to restart.
    ASSERT_EQ(DREM_StartRelTimer(t, 100, t), 0U);
    drem_seam::AdvanceClock(1000);
    const auto fired = Rec().Snapshot();
    ASSERT_EQ(fired.size(), 3U);
    EXPECT_EQ(fired[0].at, 1100U);
    EXPECT_EQ(fired[1].at, 1200U);
    EXPECT_EQ(fired[2].at, 1300U);
}

std::atomic<uint32_t> g_selfStopResult{1};
std::atomic<uint32_t> g_selfFreeResult{1};

// The record is added last: once WaitCount sees it, both results are stored and the test can read
// them on the real clock too.
void StopAndFreeSelfCb(uint32_t self) {
    g_selfStopResult = DREM_StopRelTimer_Safe(self);
    g_selfFreeResult = DREM_FreeRelTimer(self);
    Rec().Add(self);
}

TEST_F(DremOsTimer, StopAndFreeFromInsideTheOwnCallback) {
    for (const bool manual : {true, false}) {
        SCOPED_TRACE(manual ? "manual clock" : "real clock");
        Rec().Clear();
        if (manual) drem_seam::UseManualClock(0);
        const uint32_t t = DREM_CreateRelTimerM(StopAndFreeSelfCb, 0, "self");
        // Both results start at a non-zero value, so a 0 afterwards must have been stored by the
        // callback in this round.
        g_selfStopResult = 1;
        g_selfFreeResult = 1;
        ASSERT_EQ(DREM_StartRelTimer(t, 5, t), 0U);
        if (manual) drem_seam::AdvanceClock(5);
        ASSERT_TRUE(Rec().WaitCount(1, 2000));
        EXPECT_EQ(g_selfStopResult.load(), 0U);
        EXPECT_EQ(g_selfFreeResult.load(), 0U);
        EXPECT_EQ(DREM_StartRelTimer(t, 5, t), DREM_ERR_NO_TIMER);
        drem_seam::UseRealClock();
    }
}

std::atomic<uint32_t> g_victim{0};

void FreeVictimCb(uint32_t arg) {
    DREM_FreeRelTimer(g_victim.load());
    Rec().Add(arg);
}

// The killer is due at 10 and the victim at 20, and one advance to 100 covers both. The victim
// must still be dropped, though it was pending when that advance began.
TEST_F(DremOsTimer, CallbackMayFreeAnotherPendingTimer) {
    drem_seam::UseManualClock(0);
    const uint32_t killer = Make(FreeVictimCb);
    const uint32_t victim = DREM_CreateRelTimerM(RecordCb, 0, "victim");
    g_victim = victim;
    ASSERT_EQ(DREM_StartRelTimer(killer, 10, 1), 0U);
    ASSERT_EQ(DREM_StartRelTimer(victim, 20, 2), 0U);
    drem_seam::AdvanceClock(100);
    const auto fired = Rec().Snapshot();
    ASSERT_EQ(fired.size(), 1U);
    EXPECT_EQ(fired[0].arg, 1U);
    EXPECT_EQ(DREM_StartRelTimer(victim, 1, 2), DREM_ERR_NO_TIMER);
}

// Entry and exit counts of each timer of the race test, by argument.
constexpr int kRaceTimers = 300;
std::atomic<int> g_entered[kRaceTimers];
std::atomic<int> g_left[kRaceTimers];

void CountingCb(uint32_t i) {
    g_entered[i].fetch_add(1);
    // Widens the gap between the two counters, so a free that did not wait for a running callback
    // is more likely to be caught with them unequal.
    std::this_thread::yield();
    g_left[i].fetch_add(1);
}

TEST_F(DremOsTimer, NoCallbackRunsOrStartsAfterFreeReturns) {
    int seen[kRaceTimers];
    for (int i = 0; i < kRaceTimers; ++i) {
        g_entered[i] = 0;
        g_left[i] = 0;
        const uint32_t t = DREM_CreateRelTimerM(CountingCb, 0, "race");
        ASSERT_NE(t, 0U);
        // Delays of 0 or 1 ms meet free times of 0 to 1500 microseconds. Timer 9 is due after 1 ms
        // but freed after 500 microseconds, while timer 12 is due at once and freed after 1250.
        ASSERT_EQ(DREM_StartRelTimer(t, static_cast<uint32_t>(i % 2), static_cast<uint32_t>(i)), 0U);
        // Vary the moment of the free around the expiry, by the clock: a spin
        // of yields gives the processor away for a whole time slice each when
        // another process is busy on it, and takes minutes instead.
        const auto freeAt = std::chrono::steady_clock::now() + std::chrono::microseconds((i % 7) * 250);
        while (std::chrono::steady_clock::now() < freeAt) {
        }
        ASSERT_EQ(DREM_FreeRelTimer(t), 0U);
        // Fixes the entry count at the moment free returned. An equal exit count means that no
        // callback was halfway; the later loop compares against this value to find callbacks that
        // started afterwards.
        seen[i] = g_entered[i].load();
        EXPECT_EQ(g_left[i].load(), seen[i]) << "callback still running after free, timer " << i;
    }
    DREM_SleepMs(20);
    int fired = 0;
    for (int i = 0; i < kRaceTimers; ++i) {
        EXPECT_EQ(g_entered[i].load(), seen[i]) << "callback after free, timer " << i;
        EXPECT_LE(seen[i], 1);
        fired += seen[i];
    }
    // How many timers fire before their free depends on scheduling, so the number is reported and
    // not checked.
    RecordProperty("fired_before_free", fired);
}

std::mutex g_gateMutex;
std::condition_variable g_gateCv;
bool g_entered1 = false;
bool g_release = false;
std::atomic<bool> g_callbackDone{false};

// Announces that it runs, then holds the timer's callback open until the test sets g_release. The
// wait gives up g_gateMutex, so the test can take it, and ends after five seconds even without a
// release.
void GatedCb(uint32_t) {
    std::unique_lock<std::mutex> lock(g_gateMutex);
    g_entered1 = true;
    g_gateCv.notify_all();
    g_gateCv.wait_for(lock, std::chrono::seconds(5), [] { return g_release; });
    g_callbackDone = true;
}

TEST_F(DremOsTimer, FreeFromAnotherThreadWaitsForTheRunningCallback) {
    g_entered1 = false;
    g_release = false;
    g_callbackDone = false;
    const uint32_t t = DREM_CreateRelTimerM(GatedCb, 0, "gated");
    ASSERT_EQ(DREM_StartRelTimer(t, 0, 0), 0U);
    {
        // The free must begin while the callback is running. Before that, it might just cancel a
        // pending timer and have nothing to wait for.
        std::unique_lock<std::mutex> lock(g_gateMutex);
        ASSERT_TRUE(g_gateCv.wait_for(lock, std::chrono::seconds(2), [] { return g_entered1; }));
    }
    std::atomic<bool> freeReturned{false};
    bool doneWhenFreeReturned = false;
    std::thread freer([&] {
        DREM_FreeRelTimer(t);
        doneWhenFreeReturned = g_callbackDone.load();
        freeReturned = true;
    });
    DREM_SleepMs(50);
    // This check must not leave the test early: destroying freer before it is joined would end the
    // whole process.
    EXPECT_FALSE(freeReturned.load());
    {
        std::lock_guard<std::mutex> lock(g_gateMutex);
        g_release = true;
        g_gateCv.notify_all();
    }
    freer.join();
    // A plain bool is enough here, because join orders the thread's write before this read.
    EXPECT_TRUE(doneWhenFreeReturned);
}

std::atomic<uint32_t> g_chained{0};

void AdvanceInsideCb(uint32_t arg) {
    Rec().Add(arg);
    if (arg == 1) {
        // Runs at time 10, so the chained timer is due at 50 and the advance by 50 ends at 60. The
        // chained run gets argument 2 and skips this branch, which ends the chain.
        DREM_StartRelTimer(g_chained.load(), 40, 2);
        drem_seam::AdvanceClock(50);
        DREM_SleepMs(1000);  // must not wait for a clock only this thread moves
    }
}

TEST_F(DremOsTimer, ClockCallsFromInsideACallbackDoNotBlock) {
    drem_seam::UseManualClock(0);
    const uint32_t first = Make(AdvanceInsideCb);
    g_chained = Make(AdvanceInsideCb);
    ASSERT_EQ(DREM_StartRelTimer(first, 10, 1), 0U);
    drem_seam::AdvanceClock(10);
    // The inner advance went on after the callback: 10 + 50 covers the
    // second timer at 10 + 40.
    const auto fired = Rec().Snapshot();
    ASSERT_EQ(fired.size(), 2U);
    EXPECT_EQ(fired[1].arg, 2U);
    EXPECT_EQ(fired[1].at, 50U);
    EXPECT_EQ(drem_seam::ManualNow(), 60U);
}

TEST_F(DremOsTimer, PendingTimersKeepTheirRemainingDelayAcrossClockSwitches) {
    const uint32_t t = Make();
    ASSERT_EQ(DREM_StartRelTimer(t, 60000, 9), 0U);
    drem_seam::UseManualClock(5000);
    // About 60000 ms remain at the switch, less the real time spent since the start. An advance of
    // 58000 stays short of that as long as the start took under two seconds; another 2000 reaches
    // it in any case.
    drem_seam::AdvanceClock(58000);
    EXPECT_EQ(Rec().Count(), 0U);
    drem_seam::AdvanceClock(2000);
    ASSERT_EQ(Rec().Count(), 1U);

    ASSERT_EQ(DREM_StartRelTimer(t, 30, 10), 0U);
    drem_seam::UseRealClock();
    // The first firing is still recorded, so the second brings the count to 2. It comes only if
    // the 30 ms left on the manual clock now run down in real time.
    ASSERT_TRUE(Rec().WaitCount(2, 2000));
}

}  // namespace
