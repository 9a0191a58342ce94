#include "commonlib/mediaSocket/media_log_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> g_lines;
void Capture(const char* line) { g_lines.emplace_back(line); }

class MediaLogStreamTest : public ::testing::Test {
protected:
    void SetUp() override { g_lines.clear(); }
    void TearDown() override { DREM_MediaSetLogCallback(nullptr); }
};

TEST_F(MediaLogStreamTest, LineFormat) {
    EXPECT_EQ(DREM_MediaSetLogCallback(&Capture), &Capture);
    MediaLogStream("INFO", "commonlib\\mediaSocket\\MediaSocket", "MediaSocket::MediaStopThread", 277)
        << "MediaStopThread start";
    MediaLogStream("WARN", "plainfile", "A::b", 1) << "n=" << 42;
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
    MediaLogCountThrottle t;
    std::vector<int> passed;
    for (int i = 1; i <= 8193; ++i)
        if (t.Pass()) passed.push_back(i);
    EXPECT_EQ(passed, (std::vector<int>{1, 4097, 8193}));
}

}  // namespace
