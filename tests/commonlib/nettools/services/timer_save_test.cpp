// NetToolsTimerSave over the OS adapter's real timer thread: routing of
// expiries, re-arming and freeing from inside an expiry, and detectors that
// are gone before their timer fires.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "commonlib/nettools/msg/test_detector.h"
#include "commonlib/nettools/net_tools_timer_save.h"
#include "platform/os_adapter/drem_os.h"
#include "support/trace_capture.h"

namespace {

using namespace std::chrono_literals;

// Linux limits thread names to 16 bytes including the terminator, so this buffer always suffices.
std::string ThreadName() {
    char name[16] = {0};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

// Counts its expiries in a counter that outlives it.
class CountingDetector : public DetectBase {
public:
    explicit CountingDetector(std::shared_ptr<std::atomic<int>> calls) : m_calls(std::move(calls)) {}
    void recv_timeout(uint32_t) override { m_calls->fetch_add(1); }

private:
    std::shared_ptr<std::atomic<int>> m_calls;
};

// Owns one timer handle for the length of a test. The destructor takes the entry out of the timer
// service before it frees the handle, so no entry is left for a freed handle. Copying is off
// because two owners would free the same handle twice.
class Timer {
public:
    Timer() : id_(DREM_CreateRelTimerM(NetToolsTimerSave::timeout, 0, "test_timer")) {}
    ~Timer() {
        NetToolsTimerSave::instance().stop_timer(id_);
        DREM_FreeRelTimer(id_);
    }
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;
    uint32_t id() const { return id_; }

private:
    uint32_t id_;
};

TEST(TimerSaveTest, ExpiriesReachTheirOwnDetectorOnTheTimerThread) {
    NetToolsTimerSave& timers = NetToolsTimerSave::instance();
    auto a = std::make_shared<RecordingDetector>();
    auto b = std::make_shared<RecordingDetector>();
    // Declared after the detectors and so destroyed before them: the timers are stopped while
    // their detectors still exist.
    Timer ta, tb;
    ASSERT_NE(0u, ta.id());
    std::string thread_a;
    // The handler runs on the thread that delivers the expiry, so the name it stores tells which
    // thread that was.
    a->set_on_timeout([&](uint32_t) { thread_a = ThreadName(); });
    const size_t before = timers.timer_count();
    ASSERT_EQ(0, timers.start_timer(ta.id(), 20, a.get()));
    ASSERT_EQ(0, timers.start_timer(tb.id(), 0, b.get()));  // due at once: recorded before it can fire
    EXPECT_EQ(before + 2, timers.timer_count());
    ASSERT_TRUE(a->wait([&] { return a->timeouts_locked() == 1; }));
    ASSERT_TRUE(b->wait([&] { return b->timeouts_locked() == 1; }));
    EXPECT_EQ(std::vector<uint32_t>{ta.id()}, a->timeouts());
    EXPECT_EQ(std::vector<uint32_t>{tb.id()}, b->timeouts());
    EXPECT_EQ("DremRelTimer", thread_a);
    // The entry stays until stop_timer: a re-start needs no new record.
    EXPECT_EQ(before + 2, timers.timer_count());
    TraceCapture trace;
    timers.stop_timer(ta.id());
    // The first stop has removed the entry, so this one finds nothing and leaves the single trace
    // expected below. The entry of tb is not touched, which leaves before + 1.
    timers.stop_timer(ta.id());
    EXPECT_EQ(1u, trace.count("No detect found for"));
    EXPECT_EQ(before + 1, timers.timer_count());
}

TEST(TimerSaveTest, ReArmedAndFreedFromInsideItsOwnExpiry) {
    NetToolsTimerSave& timers = NetToolsTimerSave::instance();
    auto det = std::make_shared<RecordingDetector>();
    // A bare handle and not a Timer, because the last expiry frees it and a Timer would free it
    // again.
    const uint32_t timer = DREM_CreateRelTimerM(NetToolsTimerSave::timeout, 0, "rearm");
    ASSERT_NE(0u, timer);
    std::atomic<int> round{0};
    // Expiries one and two re-arm the timer, and the third stops and frees it. These calls go back
    // into the timer service from inside its own delivery, so a non-recursive lock held around the
    // detector call would deadlock here.
    det->set_on_timeout([&](uint32_t t) {
        if (++round < 3) {
            EXPECT_EQ(0, timers.start_timer(t, 5, det.get()));
        } else {
            timers.stop_timer(t);
            EXPECT_EQ(0u, DREM_FreeRelTimer(t));
        }
    });
    const size_t before = timers.timer_count();
    ASSERT_EQ(0, timers.start_timer(timer, 5, det.get()));
    ASSERT_TRUE(det->wait([&] { return det->timeouts_locked() >= 3; }));
    // Ten times the 5 ms period, so a fourth expiry would have shown up by the time of the check.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(3u, det->timeouts().size());
    EXPECT_EQ(before, timers.timer_count());
    // The handle is gone: starting it again is refused and records nothing.
    TraceCapture trace;
    EXPECT_NE(0, timers.start_timer(timer, 5, det.get()));
    EXPECT_EQ(1u, trace.count("DREM_StartRelTimer Error=0x"));
    EXPECT_EQ(before, timers.timer_count());
    // The handler refers to local variables that are destroyed before det, so it is taken out
    // first.
    det->set_on_timeout(nullptr);
}

TEST(TimerSaveTest, ADetectorGoneBeforeItsTimerIsNotCalled) {
    NetToolsTimerSave& timers = NetToolsTimerSave::instance();
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto det = std::make_shared<CountingDetector>(calls);
    Timer t;
    const size_t before = timers.timer_count();
    // The 30 ms leave time to drop the detector before the expiry, and the 100 ms sleep below
    // outlasts them. The service must not hold an owning reference, or the reset would not destroy
    // the detector and the counter would rise.
    ASSERT_EQ(0, timers.start_timer(t.id(), 30, det.get()));
    TraceCapture trace;
    det.reset();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(0, calls->load());
    EXPECT_EQ(1u, trace.count("No detect found for"));
    EXPECT_EQ(before, timers.timer_count());  // the stale entry went with the expiry
}

TEST(TimerSaveTest, RefusedArguments) {
    TraceCapture trace;
    // The callback's argument is the timer id itself, so 0 means that no timer was given.
    NetToolsTimerSave::timeout(0);
    EXPECT_EQ(1u, trace.count("arg is null"));
    Timer t;
    DetectBase not_shared;
    EXPECT_EQ(1, NetToolsTimerSave::instance().start_timer(t.id(), 5, &not_shared));
    EXPECT_EQ(1, NetToolsTimerSave::instance().start_timer(t.id(), 5, nullptr));
    // The handle exists, but both starts above were refused; finding no detector also shows that a
    // refused start leaves no entry behind.
    NetToolsTimerSave::instance().notify_timeout_res(t.id());  // never armed
    EXPECT_EQ(1u, trace.count("No detect found for"));
}

// There is no check on how many expiries arrive, since that depends on timing. What is tested is
// that the starts succeed and that the run ends without a crash or a deadlock.
TEST(TimerSaveTest, StopAndReArmUnderConcurrentExpiries) {
    // Several detectors re-arm their timers from their expiries while the
    // host thread stops and starts others.
    NetToolsTimerSave& timers = NetToolsTimerSave::instance();
    constexpr int kDetectors = 6;
    std::vector<std::shared_ptr<RecordingDetector>> dets;
    std::vector<uint32_t> ids;
    for (int i = 0; i < kDetectors; ++i) {
        dets.push_back(std::make_shared<RecordingDetector>());
        ids.push_back(DREM_CreateRelTimerM(NetToolsTimerSave::timeout, 0, "busy"));
        // The handler is stored in the detector itself, so capturing the shared_ptr would make a
        // cycle and the detector would never be freed.
        RecordingDetector* d = dets.back().get();
        d->set_on_timeout([d, &timers](uint32_t t) {
            // The limit ends the chain of re-arms; without it each timer would keep going until it
            // is stopped below.
            if (d->timeouts().size() < 19) timers.start_timer(t, 1, d);
        });
        ASSERT_EQ(0, timers.start_timer(ids.back(), 1, d));
    }
    for (int i = 0; i < 50; ++i) {
        // The index walks round the six timers: 50 rounds give the first two nine turns each and
        // the other four eight. An expiry may be re-arming the same timer at this moment, which is
        // the overlap wanted here.
        timers.stop_timer(ids[i % kDetectors]);
        timers.start_timer(ids[i % kDetectors], 1, dets[i % kDetectors].get());
        std::this_thread::sleep_for(1ms);
    }
    for (int i = 0; i < kDetectors; ++i) {
        // Stopping comes before freeing, as in Timer, and the handler is cleared last, while its
        // detector is still held by dets.
        timers.stop_timer(ids[i]);
        DREM_FreeRelTimer(ids[i]);
        dets[i]->set_on_timeout(nullptr);
    }
}

}  // namespace
