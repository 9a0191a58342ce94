// The check thread of the timing module, with real one-second waits.
#include "zel/timetaken.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/os_adapter/drem_os_seam.h"
#include "support/scratch_dir.h"
#include "support/trace_capture.h"
#include "time_taken_reports.h"
#include "zel/trace.h"

namespace {

// The tests move the clock back by up to 100000 ms, so the start has to lie well above that.
constexpr uint64_t kStartMs = 9000000;

// Waits up to limit for pred, checking every 20 ms.
template <typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(4000)) {
    // The limit runs on the real steady clock, because the manual clock moves only when a test
    // moves it. The predicate is tested before the deadline, so it runs at least once.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Longer than one wait of the check thread.
void LetTheCheckThreadRun() {
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
}

class CheckThreadTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(trace_.started());
        // The manual clock is in place before the callbacks are registered, so a check thread
        // started by the registration already reads test time.
        drem_seam::UseManualClock(kStartMs);
        RegisterAllModules();
    }
    // gtest calls this even when the assertion in SetUp fails, so the clock override does not leak
    // into the next test.
    void TearDown() override { drem_seam::UseRealClock(); }

    TraceCapture trace_;
};

TEST_F(CheckThreadTest, UnfinishedOperationIsReportedAfterThirtySecondsAndDropped) {
    // The threshold of 60000 is twice the thirty-second limit, so the report at 30001 ms can come
    // only from the age of the event.
    TimeTakenStartEx(1, "abandoned", 11, "left open", 60000);
    TimeTakenStartSub(1, "abandoned", "step");
    drem_seam::AdvanceClock(30000);
    LetTheCheckThreadRun();
    EXPECT_TRUE(DotReports::Get().For("abandoned").empty()) << "30000 ms is not yet more than 30000";

    drem_seam::AdvanceClock(1);
    ASSERT_TRUE(WaitFor([] { return !DotReports::Get().For("abandoned").empty(); }));
    const std::vector<DotReport> reports = DotReports::Get().For("abandoned");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].module, 1u);
    EXPECT_EQ(reports[0].useTime, 30001u);
    EXPECT_EQ(reports[0].id, 11);
    EXPECT_EQ(reports[0].text, "left open");
    EXPECT_EQ(trace_.count("TimeTaken[abandoned(11)]:left open, use time: 30001, time threshold: 60000(ms), "
                           "subEvent: {\"step\":18446744073709551615}"),
              1u);
    // The check thread has removed the event along with reporting it, so a late finish finds
    // nothing and returns 0.
    EXPECT_EQ(TimeTakenFinish(1, "abandoned"), 0u);

    // Another minute of test time would expose an event that was reported but kept: the count has
    // to stay at 1.
    drem_seam::AdvanceClock(60000);
    LetTheCheckThreadRun();
    EXPECT_EQ(DotReports::Get().For("abandoned").size(), 1u);
}

TEST_F(CheckThreadTest, OperationStartedAfterNowIsDroppedWithoutReport) {
    TimeTakenStart(2, "from-the-future", 1, "");
    // Now is 8900000 while the event started at 9000000. An unsigned age would wrap to a huge
    // value and look expired.
    drem_seam::UseManualClock(kStartMs - 100000);
    LetTheCheckThreadRun();
    // At 9040000 the event would be 40000 ms old and due for a report, so the silence below shows
    // that the earlier pass dropped it.
    drem_seam::UseManualClock(kStartMs + 40000);
    LetTheCheckThreadRun();
    EXPECT_TRUE(DotReports::Get().For("from-the-future").empty());
    EXPECT_EQ(TimeTakenFinish(2, "from-the-future"), 0u);
}

TEST_F(CheckThreadTest, ReportsFromHostThreadsAndTheCheckThreadAtOnce) {
    constexpr int kThreads = 8;
    constexpr int kOps = 150;
    std::atomic<bool> stop{false};
    // Each real 10 ms adds 3000 ms, so about ten rounds age an event past 30 s. Operations can
    // therefore expire while their worker is still inside them.
    std::thread clock([&] {
        while (!stop.load()) {
            drem_seam::AdvanceClock(3000);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    std::thread callbacks([&] {
        for (int i = 0; !stop.load(); ++i) {
            // Over six rounds each module gets both a null and a real callback. Reports made under
            // a null callback reach no recorder, which is why the totals below count trace lines.
            TimeTakenSetDotDataCallback(static_cast<uint32_t>(i % 3), i % 2 == 0 ? nullptr : &Report0);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        RegisterAllModules();
    });
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([t] {
            const uint32_t module = static_cast<uint32_t>(t % 3);
            for (int i = 0; i < kOps; ++i) {
                const std::string name = std::to_string(t) + "-" + std::to_string(i);
                TimeTakenStartEx(module, name.c_str(), i, "", 0);
                TimeTakenStartSub(module, name.c_str(), "sub");
                drem_seam::AdvanceClock(1);  // so that every finished operation is over its threshold
                TimeTakenFinishSub(module, name.c_str(), "sub");
                // Every tenth operation stays open, 15 per worker and 120 in all. That is at most
                // 45 per module, far below the 201 pending events at which starts are refused.
                if (i % 10 != 0) {
                    TimeTakenFinish(module, name.c_str());
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    }
    for (std::thread& w : workers) {
        w.join();
    }
    // The clock thread stops only after the workers are done. From then on time stands still, and
    // the single advance below decides when the rest expires.
    stop.store(true);
    clock.join();
    callbacks.join();

    // The ones left open expire on the check thread.
    drem_seam::AdvanceClock(31000);
    ASSERT_TRUE(WaitFor([&] { return trace_.count("use time:") >= static_cast<size_t>(kThreads * kOps); }));
    // 8 * 150 = 1200 lines. If the check thread and a finishing worker both reported one
    // operation, the count would go above that.
    EXPECT_EQ(trace_.count("use time:"), static_cast<size_t>(kThreads * kOps)) << "each reported exactly once";
}

// A fresh process: the check thread must not have been started before.
TEST(CheckThreadLifetime, StartsOnceAndIsJoinedAtExit) {
    // This style runs the test binary anew for the child instead of just forking, so the child
    // does not inherit a process whose check thread was already started by other tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child runs this test again from the start: it takes the parent's
    // directory from the environment instead of making one of its own.
    static const char* const kDirVar = "ZEL_TIME_TAKEN_LIFETIME_DIR";
    const char* inherited = std::getenv(kDirVar);
    std::optional<ScratchDir> dir;
    std::string traceDir;
    if (inherited != nullptr) {
        traceDir = inherited;
    } else {
        dir.emplace();
        traceDir = dir->path().string();
        // Has to be set before the death test launches the child, which reads it at the top of
        // this same test.
        setenv(kDirVar, traceDir.c_str(), 1);
    }
    EXPECT_EXIT(
        {
            if (zel_commlib_set_log_params(3, 10240, 0, traceDir.c_str()) != 0) {
                // Leaves without static destructors and with a code other than 0, so a failed
                // trace setup fails the exit check.
                std::_Exit(2);
            }
            std::atomic<bool> go{false};
            std::vector<std::thread> racers;
            for (int i = 0; i < 8; ++i) {
                // The racers spin until all of them exist, so the first registrations, which start
                // the check thread, arrive as close together as possible.
                racers.emplace_back([&go, i] {
                    while (!go.load()) {
                    }
                    TimeTakenSetDotDataCallback(static_cast<uint32_t>(i % 3), &Report0);
                });
            }
            go.store(true);
            for (std::thread& r : racers) {
                r.join();
            }
            TimeTakenStartEx(0, "pending-at-exit", 1, "", 0);
            std::exit(0);  // static destructors stop and join the check thread
        },
        ::testing::ExitedWithCode(0), "");
    // Only the parent gets here. Without this, a repeated run in the same process would take
    // itself for the child and use an old directory.
    unsetenv(kDirVar);
    const std::string text = ScratchDir::read(traceDir + "/zel_commlib.txt");
    auto count = [&text](const std::string& needle) {
        size_t n = 0;
        for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) {
            ++n;
        }
        return n;
    };
    // One line from the start and one from the end of the thread carry this prefix, hence 2.
    EXPECT_EQ(count("TimeTakenModuleMgr::CheckThread(commonlib\\TimeTaken\\TimeTaken:"), 2u) << text;
    EXPECT_EQ(count("CheckThread start!"), 1u);
    EXPECT_EQ(count("CheckThread end!"), 1u);
    EXPECT_EQ(count("pending-at-exit"), 0u) << "pending events go without a report";
}

}  // namespace
