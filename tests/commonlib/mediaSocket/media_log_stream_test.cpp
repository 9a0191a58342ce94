#include "commonlib/mediaSocket/media_log_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/os_adapter/drem_os_seam.h"

namespace {

std::vector<std::string> g_lines;
void Capture(const char* line) {
    g_lines.emplace_back(line);
}

class MediaLogStreamTest : public ::testing::Test {
protected:
    void SetUp() override { g_lines.clear(); }
    void TearDown() override { DREM_MediaSetLogCallback(nullptr); }
};

TEST_F(MediaLogStreamTest, LineFormat) {
    // The setter returns the callback just installed, not the one before it.
    EXPECT_EQ(DREM_MediaSetLogCallback(&Capture), &Capture);
    MediaLogStream("INFO", "commonlib\\mediaSocket\\MediaSocket", "MediaSocket::MediaStopThread", 277)
        << "MediaStopThread start";
    MediaLogStream("WARN", "plainfile", "A::b", 1) << "n=" << 42;
    // The name is what follows the last backslash, so a path ending in one leaves it empty.
    MediaLogStream("ERROR", "dir\\", "A::c", 2) << "x";
    ASSERT_EQ(g_lines.size(), 3u);
    EXPECT_EQ(g_lines[0], "[INFO]MediaSocket(277)[MediaSocket::MediaStopThread]:MediaStopThread start");
    EXPECT_EQ(g_lines[1], "[WARN]plainfile(1)[A::b]:n=42");
    EXPECT_EQ(g_lines[2], "[ERROR](2)[A::c]:x");
}

TEST_F(MediaLogStreamTest, DebugAndNoCallbackEmitNothing) {
    MediaLogStream("INFO", "f", "g", 1) << "dropped";
    DREM_MediaSetLogCallback(&Capture);
    MediaLogStream("DEBUG", "f", "g", 1) << "dropped";
    EXPECT_TRUE(g_lines.empty());
}

TEST_F(MediaLogStreamTest, CountThrottlePassesEvery4096th) {
    uint32_t count = 0;
    std::vector<int> passed;
    // The rule sees the count before the increment: 0, 4096 and 8192 pass, which are calls 1, 4097
    // and 8193.
    for (int i = 1; i <= 8193; ++i)
        if (media::CountFormPasses(count++)) passed.push_back(i);
    EXPECT_EQ(passed, (std::vector<int>{1, 4097, 8193}));
}

}  // namespace

namespace {

// The count-and-time sites differ in whether 1000 ms must be exceeded or
// only reached since the last line.
TEST(MediaLogThrottle, TimeRulesOnTheManualClock) {
    drem_seam::UseManualClock(5000000);
    struct Case {
        media::LogTimeRule rule;
        uint64_t after;
        bool passes;
    } cases[] = {
        {media::LogTimeRule::MoreThan1000, 999, false}, {media::LogTimeRule::MoreThan1000, 1000, false},
        {media::LogTimeRule::MoreThan1000, 1001, true}, {media::LogTimeRule::AtLeast1000, 999, false},
        {media::LogTimeRule::AtLeast1000, 1000, true},
    };
    for (const auto& c : cases) {
        std::atomic<uint64_t> last{0};
        EXPECT_TRUE(media::TimeFormPasses(last, c.rule));  // the first line ever
        EXPECT_EQ(last.load(), drem_seam::ManualNow());
        drem_seam::AdvanceClock(c.after);
        EXPECT_EQ(media::TimeFormPasses(last, c.rule), c.passes) << c.after;
    }
    drem_seam::UseRealClock();
}

TEST(MediaLogThrottle, CountAndTimeNeedsBoth) {
    drem_seam::UseManualClock(6000000);
    // As the sites use it: the time is looked at only for a count that passes.
    uint32_t count = 0;
    std::atomic<uint64_t> last{0};
    std::vector<int> passed;
    for (int i = 1; i <= 3 * 4096 + 1; ++i) {
        if (i == 4097) drem_seam::AdvanceClock(500);  // a multiple, too soon
        if (i == 8193) drem_seam::AdvanceClock(500);  // a multiple, 1000 ms on
        if (media::CountFormPasses(count++) && media::TimeFormPasses(last, media::LogTimeRule::AtLeast1000))
            passed.push_back(i);
    }
    EXPECT_EQ(passed, (std::vector<int>{1, 8193}));
    drem_seam::UseRealClock();
}

}  // namespace
