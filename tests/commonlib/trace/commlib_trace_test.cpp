/*
 * Tests the trace that the whole process shares, by writing lines with ZEL_TRACE and counting them
 * in the file afterwards. The parameterised tests run once for each of two exports that take the
 * same arguments. With the trace off, a successful call starts it; with the trace on, the same
 * call updates level, size and directory, and some rules differ between the two.
 * zel_commlib_log_stop turns it off again, which each test needs because the handle outlives the
 * fixture. The last test stops the trace while eight threads write.
 */
#include "commonlib/commlib_trace.h"
#include "commonlib/commlib_trace_seam.h"
#include "platform/scriba/scriba_seam.h"
#include "support/scratch_dir.h"
#include "zel/trace.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

using SetParams = int (*)(unsigned int, int, int, const char*);

// Counts lines that contain the text, not occurrences, so two hits on one line add 1.
size_t count(const std::string& path, const std::string& needle) {
    size_t n = 0;
    std::istringstream in(ScratchDir::read(path));
    for (std::string line; std::getline(in, line);) {
        n += line.find(needle) != std::string::npos ? 1 : 0;
    }
    return n;
}

// The trace is one per process: every test starts and ends with it off.
class TraceTest : public ::testing::TestWithParam<SetParams> {
protected:
    void SetUp() override { ASSERT_EQ(CommlibTrace_Handle(), 0); }
    // Runs before dir_ is destroyed, so the trace no longer uses the directory by then. It also
    // runs after a failed assertion, which keeps the next SetUp from finding a handle.
    void TearDown() override { zel_commlib_log_stop(); }

    int set(unsigned int level, int maxSizeKB, const std::string& dir) {
        return GetParam()(level, maxSizeKB, 0, dir.c_str());
    }
    std::string dir() const { return dir_.path().string(); }
    std::string traceFile() const { return dir_.file("zel_commlib.txt"); }

    ScratchDir dir_;
};

// The name is chosen by index, so the order of the two exports in Values must match the lambda.
INSTANTIATE_TEST_SUITE_P(BothExports, TraceTest, ::testing::Values(&zel_commlib_set_log_params, &zel_commlib_log_start),
                         [](const auto& info) { return info.index == 0 ? "set_log_params" : "log_start"; });

TEST_P(TraceTest, NothingIsWrittenBeforeTheStart) {
    EXPECT_EQ(ZEL_TRACE(0, "Test::before", "early line"), -1);
    ASSERT_EQ(set(3, 1024, dir()), 0);
    ZEL_TRACE(0, "Test::after", "started line");
    EXPECT_EQ(count(traceFile(), "early line"), 0U);
    EXPECT_EQ(count(traceFile(), "Commlib Test::after("), 1U);
}

TEST_P(TraceTest, RefusedArgumentsChangeNothing) {
    const std::string tooLong(229, 'a');
    struct Case {
        const char* what;
        unsigned int level;
        const char* dir;
    } cases[] = {
        {"NULL", 2, nullptr},
        {"empty", 2, ""},
        {"229 characters", 2, tooLong.c_str()},
        {"level 4", 4, nullptr},
    };
    const std::string d = dir();
    // The case stores a bare pointer, so the directory string has to live in d and not in a
    // temporary.
    cases[3].dir = d.c_str();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(GetParam()(c.level, 1024, 0, c.dir), -1);
        EXPECT_EQ(CommlibTrace_Handle(), 0);
    }
    EXPECT_FALSE(fs::exists(traceFile()));

    // Refused while started: level and file stay as they were.
    ASSERT_EQ(set(1, 1024, dir()), 0);
    // Both refused calls carry a higher level than the current 1. Had either taken effect, the
    // level-2 line below would appear in the file.
    EXPECT_EQ(set(4, 1024, dir()), -1);
    EXPECT_EQ(GetParam()(2, 1024, 0, nullptr), -1);
    ZEL_TRACE(2, "Test::level", "still filtered");
    EXPECT_EQ(count(traceFile(), "still filtered"), 0U);
}

TEST_P(TraceTest, DirectoryOf228CharactersAndLevel3AreAccepted) {
    std::string deep = dir();
    while (deep.size() < 228) {
        // Adds parts of at most 60 characters until the path has exactly 228. From 20 characters
        // it goes to 81, 142 and 203; then room is 228 - 203 - 1 = 24, and the slash plus 24
        // letters end at 228. The test does not create these directories, so the start has to.
        const size_t room = 228 - deep.size() - 1;  // one for the separator
        deep += '/';
        deep.append(std::min<size_t>(room, 60), 'd');
    }
    ASSERT_EQ(deep.size(), 228U);
    ASSERT_EQ(set(3, 1024, deep), 0);
    ZEL_TRACE(3, "Test::deep", "per-packet detail");
    EXPECT_EQ(count(deep + "/zel_commlib.txt", "per-packet detail"), 1U);
}

TEST_P(TraceTest, LevelFilterFollowsTheUpdates) {
    ASSERT_EQ(set(1, 1024, dir()), 0);
    ZEL_TRACE(1, "Test::filter", "warning at 1");
    ZEL_TRACE(2, "Test::filter", "progress at 1");
    ASSERT_EQ(set(3, 1024, dir()), 0);
    ZEL_TRACE(3, "Test::filter", "detail at 3");
    ASSERT_EQ(set(0, 1024, dir()), 0);
    ZEL_TRACE(1, "Test::filter", "warning at 0");
    EXPECT_EQ(count(traceFile(), "warning at 1"), 1U);
    EXPECT_EQ(count(traceFile(), "progress at 1"), 0U);
    EXPECT_EQ(count(traceFile(), "detail at 3"), 1U);
    EXPECT_EQ(count(traceFile(), "warning at 0"), 0U);
}

TEST_P(TraceTest, StartKeepsTheSizeAndUpdateLimitsItTo10240) {
    ASSERT_EQ(set(2, 50000, dir()), 0);
    ScribaSeamLogInfo info;
    ASSERT_TRUE(ScribaSeam_Describe(CommlibTrace_Handle(), info));
    EXPECT_EQ(info.maxSizeKB, 50000);

    // An update lowers sizes above 10240 and passes others through, even -5, whereas the start
    // above kept 50000. Three of the cases report the same 10240 line, so the count is compared
    // with the one taken just before the call.
    struct Case {
        int given;
        int used;
    } const cases[] = {{50000, 10240}, {10240, 10240}, {10241, 10240}, {500, 500}, {-5, -5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        const std::string reported = "log params is changed to [level:2, maxsizeKB:" + std::to_string(c.used) + " KB]";
        const size_t before = count(traceFile(), reported);
        ASSERT_EQ(set(2, c.given, dir()), 0);
        ASSERT_TRUE(ScribaSeam_Describe(CommlibTrace_Handle(), info));
        EXPECT_EQ(info.maxSizeKB, c.used);
        EXPECT_EQ(count(traceFile(), reported), before + 1);
    }
    // the level-0 line is written even at print level 0
    ASSERT_EQ(set(0, 20000, dir()), 0);
    EXPECT_EQ(count(traceFile(), "[level:0, maxsizeKB:10240 KB]"), 1U);
}

TEST_P(TraceTest, SlashAndBackslashFormsNameOneFile) {
    const std::string d = dir();
    // 16 is one separator plus the 15 characters of zel_commlib.txt.
    const std::string expectedPathLen = "[pathLen:" + std::to_string(d.size() + 16) + "]";
    ASSERT_EQ(set(2, 1024, d + "/"), 0);  // start: dir/ joins without a second slash
    ZEL_TRACE(2, "Test::sep", "after start");
    // The plain form has to come first. It is a prefix of the other two, so after them its search
    // text would match three lines instead of one.
    for (const std::string& form : {d, d + "\\", d + "/"}) {
        SCOPED_TRACE(form);
        ASSERT_EQ(set(2, 1024, form), 0);  // update: joins with a backslash
        ZEL_TRACE(2, "Test::sep", "after update %s", form.c_str());
        EXPECT_EQ(count(traceFile(), "after update " + form), 1U);
    }
    EXPECT_EQ(count(traceFile(), "after start"), 1U);
    EXPECT_EQ(count(traceFile(), expectedPathLen), 2U);  // d and d + "/" give dir\zel_commlib.txt
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(d)) {
        names.push_back(e.path().filename().string());
    }
    // To a POSIX system a backslash is an ordinary character in a name. A path joined with one but
    // not converted would leave a second, oddly named file here.
    EXPECT_EQ(names, std::vector<std::string>{"zel_commlib.txt"});

    // A start naming the directory with backslashes lands in the same file.
    zel_commlib_log_stop();
    ASSERT_EQ(set(2, 1024, d + "\\"), 0);
    ZEL_TRACE(2, "Test::sep", "backslash start");
    EXPECT_EQ(count(traceFile(), "backslash start"), 1U);
}

TEST_P(TraceTest, UpdateMovesTheTraceToTheNewDirectory) {
    ScratchDir other;
    ASSERT_EQ(set(2, 1024, dir()), 0);
    ASSERT_EQ(set(2, 1024, other.path().string()), 0);
    ZEL_TRACE(2, "Test::move", "moved line");
    EXPECT_EQ(count(traceFile(), "moved line"), 0U);
    EXPECT_EQ(count(other.file("zel_commlib.txt"), "moved line"), 1U);
    // The stop cannot wait for TearDown, because other is destroyed at the end of this body while
    // the trace still writes into it.
    zel_commlib_log_stop();
}

TEST_P(TraceTest, StopTwiceAndLinesAfterStop) {
    ASSERT_EQ(set(2, 1024, dir()), 0);
    ZEL_TRACE(2, "Test::stop", "before stop");
    zel_commlib_log_stop();
    EXPECT_EQ(CommlibTrace_Handle(), 0);
    const auto size = fs::file_size(traceFile());
    zel_commlib_log_stop();
    ZEL_TRACE(0, "Test::stop", "after stop");
    EXPECT_EQ(fs::file_size(traceFile()), size);
    EXPECT_EQ(count(traceFile(), "zel_commlib_log_stop("), 1U);
    EXPECT_EQ(count(traceFile(), "stop log"), 1U);
    EXPECT_EQ(count(traceFile(), "before stop"), 1U);

    // A new start after the stop is a fresh start record.
    ASSERT_EQ(set(0, 50000, dir()), 0);
    ScribaSeamLogInfo info;
    ASSERT_TRUE(ScribaSeam_Describe(CommlibTrace_Handle(), info));
    // 50000 proves a start and not an update, since an update would have lowered it to 10240.
    EXPECT_EQ(info.maxSizeKB, 50000);
    EXPECT_EQ(info.level, 0U);
}

TEST_P(TraceTest, StartThatCannotOpenTheFileLeavesTheTraceOff) {
    // A plain file stands where a directory is needed, so the path below it cannot be created. The
    // failed start must leave no handle, or the next call would be an update.
    const std::string blocker = dir_.write("plainfile", "x");
    EXPECT_EQ(set(2, 1024, blocker + "/sub"), -1);
    EXPECT_EQ(CommlibTrace_Handle(), 0);
    ASSERT_EQ(set(2, 1024, dir()), 0);
    EXPECT_NE(CommlibTrace_Handle(), 0);
}

TEST(TraceRace, StopRacingEightWriters) {
    ScratchDir dir;
    ASSERT_EQ(zel_commlib_set_log_params(2, 10240, 0, dir.path().string().c_str()), 0);
    const std::string file = dir.file("zel_commlib.txt");
    // Counts calls and not written lines, because the writers add to it whatever ZEL_TRACE does.
    // It therefore keeps rising after the stop, and both waiting loops depend on that.
    std::atomic<int> lines{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < 8; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < 200000 && !done.load(); ++i) {
                ZEL_TRACE(2, "Test::writer", "thread %d line %d", t, i);
                lines.fetch_add(1);
            }
        });
    }
    while (lines.load() < 2000) {
        std::this_thread::yield();
    }
    zel_commlib_log_stop();
    // The size is taken as soon as the stop returns, and 2000 further calls follow. A writer
    // caught in the middle of a line could add to the file during that time, and the later size
    // check would show it.
    const auto sizeAtStop = fs::file_size(file);
    const int linesAtStop = lines.load();
    while (lines.load() < linesAtStop + 2000) {
        std::this_thread::yield();
    }
    done.store(true);
    for (auto& w : writers) {
        w.join();
    }
    EXPECT_EQ(fs::file_size(file), sizeAtStop);
    EXPECT_EQ(count(file, "stop log"), 1U);
    // every line is whole: a trace line or the stop line
    EXPECT_EQ(count(file, "Test::writer(") + 1, count(file, "Commlib "));
}

}  // namespace
