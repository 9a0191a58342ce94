/*
 * Checks how the timing module measures operations and when it reports them, on a manual clock so
 * that each expected duration is exact. A test starts operations and sub-steps, advances the
 * clock, finishes them and compares three results: the returned time, the records in DotReports
 * and the captured trace lines. The fixture registers one callback per module before each test,
 * which also undoes a callback that an earlier test replaced. DotReports is shared by the whole
 * process and is not cleared between tests, so most tests use their own name as the operation name
 * to find just their own records.
 */
#include "zel/timetaken.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include "platform/os_adapter/drem_os_seam.h"
#include "support/trace_capture.h"
#include "time_taken_reports.h"

namespace {

constexpr uint64_t kStartMs = 5000000;

// The check thread is started by the callbacks, but it only acts on events
// older than 30 s, which these tests never leave pending that long.
class TimeTakenTest : public ::testing::Test {
protected:
    // A failed assertion here skips the test body. The clock is set before the callbacks start the
    // check thread, so that thread sees test time from the beginning.
    void SetUp() override {
        ASSERT_TRUE(trace_.started());
        drem_seam::UseManualClock(kStartMs);
        RegisterAllModules();
        name_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    }
    void TearDown() override { drem_seam::UseRealClock(); }

    TraceCapture trace_;
    std::string name_;
};

// The offsets fix the field sizes: 2060 - 12 leaves 2048 bytes for text, and 2316 - 2060 leaves
// 256 for name. The last 4 bytes end at 2320, a multiple of 8, so there is no padding at the end.
TEST(TimeTakenDotDataLayout, MatchesTheHostRecord) {
    EXPECT_EQ(sizeof(TimeTakenDotData), 2320u);
    EXPECT_EQ(offsetof(TimeTakenDotData, id), 8u);
    EXPECT_EQ(offsetof(TimeTakenDotData, text), 12u);
    EXPECT_EQ(offsetof(TimeTakenDotData, name), 2060u);
    EXPECT_EQ(offsetof(TimeTakenDotData, reserved), 2316u);
}

TEST_F(TimeTakenTest, ReportsOnlyAboveThresholdOrThirtySeconds) {
    // Both limits are strict: 2000 against 2000 and 30000 against 60000 stay silent, while 30001
    // is reported although its threshold is 60000. Rows without ex pass no threshold, and their
    // 2000 is the default that the trace line must show.
    const struct {
        bool ex;
        uint64_t threshold;
        uint64_t elapsed;
        bool reported;
    } cases[] = {
        {false, 2000, 1500, false}, {false, 2000, 2000, false},  {false, 2000, 2500, true},
        {true, 60000, 40000, true}, {true, 60000, 30000, false}, {true, 60000, 30001, true},
        {true, 0, 1, true},         {true, 0, 0, false},         {true, 100, 150, true},
    };
    int index = 0;
    for (const auto& c : cases) {
        // The index gives each row a name of its own, so the reports of one row cannot be counted
        // for another.
        const std::string name = name_ + std::to_string(index++);
        if (c.ex) {
            TimeTakenStartEx(0, name.c_str(), 7, "detail", c.threshold);
        } else {
            TimeTakenStart(0, name.c_str(), 7, "detail");
        }
        drem_seam::AdvanceClock(c.elapsed);
        // The elapsed time is returned whether or not the operation is reported.
        EXPECT_EQ(TimeTakenFinish(0, name.c_str()), c.elapsed) << name;
        const std::vector<DotReport> reports = DotReports::Get().For(name);
        const std::string line = "TimeTaken[" + name + "(7)]:detail, use time: " + std::to_string(c.elapsed) +
                                 ", time threshold: " + std::to_string(c.threshold) + "(ms), subEvent: {}";
        if (c.reported) {
            ASSERT_EQ(reports.size(), 1u) << name;
            EXPECT_EQ(reports[0].module, 0u);
            EXPECT_EQ(reports[0].useTime, c.elapsed);
            EXPECT_EQ(reports[0].id, 7);
            EXPECT_EQ(reports[0].text, "detail");
            EXPECT_EQ(reports[0].reserved, 0u);
            EXPECT_EQ(trace_.count(line), 1u) << line;
        } else {
            EXPECT_TRUE(reports.empty()) << name;
            EXPECT_EQ(trace_.count("TimeTaken[" + name + "("), 0u);
        }
        EXPECT_EQ(TimeTakenFinish(0, name.c_str()), 0u) << "reported at most once";
    }
    // Five of the nine rows are marked as reported, and each report writes one such line.
    EXPECT_EQ(trace_.count("TimeTakenMgr::DoTask(commonlib\\TimeTaken\\TimeTaken:"), 5u);
}

TEST_F(TimeTakenTest, FinishOnAnotherThreadFindsNothing) {
    TimeTakenStart(1, name_.c_str(), 1, "");
    drem_seam::AdvanceClock(3000);
    // Starts at a value the call should not return, so the 0 checked below has to come from the
    // finish on the other thread.
    uint64_t other = 99;
    std::thread([&] { other = TimeTakenFinish(1, name_.c_str()); }).join();
    EXPECT_EQ(other, 0u);
    EXPECT_TRUE(DotReports::Get().For(name_).empty());
    // The failed attempt from the other thread left the event pending, and its owner still gets
    // the full time.
    EXPECT_EQ(TimeTakenFinish(1, name_.c_str()), 3000u);
}

// A pending event is told apart by module, name and thread together, so these three run side by
// side under one name. The main ones see 500 + 2500 = 3000 ms, the worker only its own 2500.
TEST_F(TimeTakenTest, OneNameRunsOnSeveralThreadsAndModules) {
    TimeTakenStart(0, name_.c_str(), 1, "main");
    TimeTakenStart(2, name_.c_str(), 2, "module two");
    drem_seam::AdvanceClock(500);
    std::thread worker([&] {
        TimeTakenStart(0, name_.c_str(), 3, "worker");
        drem_seam::AdvanceClock(2500);
        EXPECT_EQ(TimeTakenFinish(0, name_.c_str()), 2500u);
    });
    // The join comes first, so that the worker's 2500 ms are on the clock and its report is
    // recorded before the other two.
    worker.join();
    EXPECT_EQ(TimeTakenFinish(0, name_.c_str()), 3000u);
    EXPECT_EQ(TimeTakenFinish(2, name_.c_str()), 3000u);
    const std::vector<DotReport> reports = DotReports::Get().For(name_);
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[0].text, "worker");
    EXPECT_EQ(reports[1].text, "main");
    EXPECT_EQ(reports[2].text, "module two");
    EXPECT_EQ(reports[2].module, 2u);
}

TEST_F(TimeTakenTest, SecondStartOnOneThreadIsRefused) {
    TimeTakenStart(0, name_.c_str(), 5, "first");
    drem_seam::AdvanceClock(100);
    TimeTakenStart(0, name_.c_str(), 6, "second");
    EXPECT_EQ(trace_.count("TimeTaken[" + name_ + "(6)]:second; insert error!"), 1u);
    drem_seam::AdvanceClock(2400);
    // 100 + 2400 counts from the first start. Had the second start replaced the first, this would
    // be 2400 and the report would carry id 6.
    EXPECT_EQ(TimeTakenFinish(0, name_.c_str()), 2500u);
    const std::vector<DotReport> reports = DotReports::Get().For(name_);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].id, 5);
    EXPECT_EQ(reports[0].text, "first");
}

// On a time line from 0, fast runs 0 to 30, slow 30 to 110 and edge 30 to 80. So fast is dropped,
// edge is kept at exactly 50, and open, which has no end, shows the largest 64-bit value. The
// total is 30 + 50 + 30 + 3000 = 3110.
TEST_F(TimeTakenTest, SubStepsShorterThan50msAreLeftOut) {
    TimeTakenStart(0, name_.c_str(), 1, "");
    TimeTakenStartSub(0, name_.c_str(), "fast");
    drem_seam::AdvanceClock(30);
    TimeTakenFinishSub(0, name_.c_str(), "fast");
    TimeTakenStartSub(0, name_.c_str(), "slow");
    TimeTakenStartSub(0, name_.c_str(), "open");
    TimeTakenStartSub(0, name_.c_str(), "edge");
    drem_seam::AdvanceClock(50);
    TimeTakenFinishSub(0, name_.c_str(), "edge");
    drem_seam::AdvanceClock(30);
    TimeTakenFinishSub(0, name_.c_str(), "slow");
    // Finishing an unknown sub-step, or a sub-step of an operation that is not pending, must
    // change nothing in the output below.
    TimeTakenFinishSub(0, name_.c_str(), "never-started");
    TimeTakenFinishSub(0, "not-pending", "slow");
    drem_seam::AdvanceClock(3000);
    EXPECT_EQ(TimeTakenFinish(0, name_.c_str()), 3110u);
    // The steps are listed in the order they started, not the order they finished: edge ended
    // before slow but comes last.
    const std::string subs = "{\"slow\":80,\"open\":18446744073709551615,\"edge\":50}";
    const std::vector<DotReport> reports = DotReports::Get().For(name_);
    ASSERT_EQ(reports.size(), 1u);
    // With an empty detail the report text falls back to the sub-step list.
    EXPECT_EQ(reports[0].text, subs);
    EXPECT_EQ(trace_.count("TimeTaken[" + name_ + "(1)]:, use time: 3110, time threshold: 2000(ms), subEvent: " + subs),
              1u);
}

TEST_F(TimeTakenTest, SubStepsOfOneNameFinishInStartOrder) {
    TimeTakenStartEx(0, name_.c_str(), 1, "with detail", 0);
    TimeTakenStartSub(0, name_.c_str(), "dup");
    drem_seam::AdvanceClock(100);
    TimeTakenStartSub(0, name_.c_str(), "dup");
    drem_seam::AdvanceClock(100);
    TimeTakenFinishSub(0, name_.c_str(), "dup");
    TimeTakenFinish(0, name_.c_str());
    // The one finish closes the older step, which ran from 0 to 200. Closing the newer one would
    // have given 100 and left the first open.
    EXPECT_EQ(trace_.count("subEvent: {\"dup\":200,\"dup\":18446744073709551615}"), 1u);
    const std::vector<DotReport> reports = DotReports::Get().For(name_);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].text, "with detail") << "the detail wins over the sub-step text";
}

TEST_F(TimeTakenTest, FieldsThatDoNotFitAreLeftEmpty) {
    // 3000 characters do not fit the 2048-byte text field. The field is left empty instead of
    // being cut short, and the report is still delivered.
    const std::string detail(3000, 'd');
    TimeTakenStartEx(0, name_.c_str(), 1, detail.c_str(), 0);
    drem_seam::AdvanceClock(1);
    TimeTakenFinish(0, name_.c_str());
    const std::vector<DotReport> reports = DotReports::Get().For(name_);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].text, "");
    EXPECT_EQ(trace_.count("strcpy_s failed! ret: "), 1u);

    const std::string longName(300, 'n');
    TimeTakenStartEx(0, longName.c_str(), 2, "short", 0);
    drem_seam::AdvanceClock(1);
    TimeTakenFinish(0, longName.c_str());
    // A name of 300 characters exceeds its 256 bytes, so the record is filed under the empty name.
    // The exact count relies on no other test leaving a nameless record.
    const std::vector<DotReport> nameless = DotReports::Get().For("");
    ASSERT_EQ(nameless.size(), 1u);
    EXPECT_EQ(nameless[0].text, "short");
    EXPECT_EQ(nameless[0].id, 2);
    EXPECT_EQ(trace_.count("strcpy_s failed! ret: "), 2u);
}

TEST_F(TimeTakenTest, AtMost201PendingPerModule) {
    // The bound is inclusive: indexes 0 to 200 make 201 events, and the next start is the first to
    // be refused.
    for (int i = 0; i <= 200; ++i) {
        TimeTakenStartEx(1, (name_ + std::to_string(i)).c_str(), i, "", 0);
    }
    EXPECT_EQ(trace_.count("timeTakenMgr full"), 0u);
    const std::string refused = name_ + "201";
    TimeTakenStartEx(1, refused.c_str(), 201, "extra", 0);
    EXPECT_EQ(trace_.count("TimeTaken[" + refused + "(201)]:extra; timeTakenMgr full"), 1u);
    // Other modules have room of their own.
    TimeTakenStartEx(2, refused.c_str(), 201, "", 0);
    drem_seam::AdvanceClock(10);
    EXPECT_EQ(TimeTakenFinish(1, refused.c_str()), 0u);
    EXPECT_EQ(TimeTakenFinish(2, refused.c_str()), 10u);
    EXPECT_EQ(TimeTakenFinish(1, (name_ + "200").c_str()), 10u);
    // Finishing number 200 freed one place, so the name refused before is accepted now.
    TimeTakenStartEx(1, refused.c_str(), 201, "", 0);
    drem_seam::AdvanceClock(10);
    EXPECT_EQ(TimeTakenFinish(1, refused.c_str()), 10u);
    // The remaining 200 events lived through both advances of 10 ms. Finishing them also empties
    // the module, whose pending events would otherwise outlast this test.
    for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(TimeTakenFinish(1, (name_ + std::to_string(i)).c_str()), 20u);
    }
}

TEST_F(TimeTakenTest, ModuleThreeAndNullArgumentsAreIgnored) {
    TimeTakenStart(3, name_.c_str(), 1, "x");
    TimeTakenStartSub(3, name_.c_str(), "s");
    TimeTakenFinishSub(3, name_.c_str(), "s");
    drem_seam::AdvanceClock(5000);
    EXPECT_EQ(TimeTakenFinish(3, name_.c_str()), 0u);
    TimeTakenSetDotDataCallback(3, &Report0);
    // The largest index checks that the range test is not fooled by a value that would be -1 as a
    // signed number.
    TimeTakenStart(0xFFFFFFFFu, name_.c_str(), 1, "x");

    TimeTakenStart(0, nullptr, 1, "x");
    TimeTakenStartSub(0, nullptr, "s");
    TimeTakenStartSub(0, name_.c_str(), nullptr);
    TimeTakenFinishSub(0, nullptr, "s");
    EXPECT_EQ(TimeTakenFinish(0, nullptr), 0u);

    TimeTakenStart(0, name_.c_str(), 4, nullptr);
    // Now the operation is pending, so these calls get past the name lookup, and it is the null
    // sub-step name that has to be ignored. The empty list in the report shows that nothing was
    // added.
    TimeTakenStartSub(0, name_.c_str(), nullptr);
    TimeTakenFinishSub(0, name_.c_str(), nullptr);
    drem_seam::AdvanceClock(2001);
    EXPECT_EQ(TimeTakenFinish(0, name_.c_str()), 2001u);
    const std::vector<DotReport> reports = DotReports::Get().For(name_);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].text, "{}");
}

TEST_F(TimeTakenTest, EachModuleReportsToItsOwnCallback) {
    TimeTakenSetDotDataCallback(1, nullptr);
    for (uint32_t m = 0; m < 3; ++m) {
        // The module number doubles as the id, so the trace line ending in (1) belongs to module
        // 1.
        TimeTakenStartEx(m, name_.c_str(), static_cast<int>(m), "", 0);
    }
    drem_seam::AdvanceClock(5);
    for (uint32_t m = 0; m < 3; ++m) {
        EXPECT_EQ(TimeTakenFinish(m, name_.c_str()), 5u);
    }
    const std::vector<DotReport> reports = DotReports::Get().For(name_);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].module, 0u);
    EXPECT_EQ(reports[1].module, 2u);
    // Module 1 still traces its report.
    EXPECT_EQ(trace_.count("TimeTaken[" + name_ + "(1)]"), 1u);
}

TEST_F(TimeTakenTest, ClockBeforeTheStartGivesZero) {
    TimeTakenStart(0, name_.c_str(), 1, "");
    // The clock now stands 10000 ms before the start. An unsigned difference would wrap to an
    // enormous duration, so 0 and no report are expected.
    drem_seam::UseManualClock(kStartMs - 10000);
    EXPECT_EQ(TimeTakenFinish(0, name_.c_str()), 0u);
    EXPECT_TRUE(DotReports::Get().For(name_).empty());
    // This start works only if the finish above removed the old event; otherwise it would be
    // refused as a duplicate. An event still started at 5000000 would also give 0 instead of 2500,
    // since the clock only reaches 4992500.
    TimeTakenStart(0, name_.c_str(), 1, "");
    drem_seam::AdvanceClock(2500);
    EXPECT_EQ(TimeTakenFinish(0, name_.c_str()), 2500u) << "the earlier event is gone";
}

}  // namespace
