/*
 * Checks the logger by writing through its C-style calls and reading the resulting files back from
 * a scratch directory. The fixture opens logs and closes them after each test, and two helpers
 * split a file into lines and count those with a given text. The tests go from line layout and
 * text length to level filter, rotation, path changes and refused handles, and then let several
 * threads write at once or race with a close. The last test needs no log file: it catches
 * diagnostics through a hook that is installed for the whole process and has to be removed again.
 */
#include "platform/scriba/scriba.h"
#include "platform/scriba/scriba_seam.h"
#include "support/scratch_dir.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <atomic>
#include <ctime>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The line breaks are dropped, and a last line without one is still returned. An empty file gives
// an empty list.
std::vector<std::string> lines(const std::string& path) {
    std::vector<std::string> out;
    std::istringstream in(ScratchDir::read(path));
    for (std::string line; std::getline(in, line);) {
        out.push_back(line);
    }
    return out;
}

// Counts the lines that contain the text, not its occurrences: a line that holds it twice adds
// one.
size_t count(const std::string& path, const std::string& needle) {
    size_t n = 0;
    for (const std::string& line : lines(path)) {
        n += line.find(needle) != std::string::npos ? 1 : 0;
    }
    return n;
}

class ScribaTest : public ::testing::Test {
protected:
    // By default both limits are 0, which selects the logger's own defaults, and level 3 lets
    // through every level used here. Only positive handles are kept for TearDown, so failed starts
    // are not closed.
    int32_t start(const std::string& path, int32_t maxSizeKB = 0, int32_t files = 0, uint32_t level = 3) {
        const ScribaLogParam param{path.c_str(), maxSizeKB, files, level};
        const int32_t handle = Scriba_StartLog(&param);
        if (handle > 0) {
            handles_.push_back(handle);
        }
        return handle;
    }
    // Some tests have closed a handle already. Closing it again only returns -1, which is ignored
    // here. The logs are closed before dir_ is destroyed.
    void TearDown() override {
        for (int32_t h : handles_) {
            Scriba_CloseLog(h);
        }
    }

    ScratchDir dir_;
    std::vector<int32_t> handles_;
};

TEST_F(ScribaTest, LineCarriesModuleFunctionFileLineAndText) {
    const std::string path = dir_.file("a.txt");
    const int32_t h = start(path);
    ASSERT_GT(h, 0);
    EXPECT_EQ(Scriba_Output(h, "Mod", 0, "Cls::fn", "src/x.cpp", 17, "v=%d %s", 5, "ok"), 0);
    const auto got = lines(path);
    ASSERT_EQ(got.size(), 1U);
    // The search text begins at the bracket that ends the thread id, so the varying time and
    // thread stay out of the comparison.
    EXPECT_NE(got[0].find("] [0] Mod Cls::fn(src/x.cpp:17) v=5 ok"), std::string::npos) << got[0];
}

// "YYYY-mm-dd HH:MM:SS.mmm [thread] " in local time before every line.
TEST_F(ScribaTest, LineStartsWithLocalTimeAndThread) {
    const std::string path = dir_.file("time.txt");
    const int32_t h = start(path);
    ASSERT_GT(h, 0);
    const auto localSecond = [](std::time_t t) {
        std::tm tm{};
        localtime_r(&t, &tm);
        char text[32];
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
        return std::string(text);
    };
    // The clock is read on both sides of the call because the second may change in between: with
    // 12:00:00 before and 12:00:01 after, either stamp is right.
    const std::string before = localSecond(std::time(nullptr));
    ASSERT_EQ(Scriba_Output(h, "M", 0, "f", "x.cpp", 1, "stamped"), 0);
    const std::string after = localSecond(std::time(nullptr));
    const auto got = lines(path);
    ASSERT_EQ(got.size(), 1U);
    static const std::regex kLayout(
        R"(^(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})\.\d{3} \[(\d+)\] \[0\] M f\(x\.cpp:1\) stamped$)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(got[0], m, kLayout)) << got[0];
    EXPECT_TRUE(m[1] == before || m[1] == after) << got[0] << " written between " << before << " and " << after;
    // The second group holds the thread number, which must be the kernel's id of the thread that
    // made the call.
    EXPECT_EQ(std::stoul(m[2]), static_cast<unsigned long>(gettid()));
}

// Texts on both sides of the formatting buffer's size reach the file whole.
TEST_F(ScribaTest, TextOfAnyLengthIsWrittenWhole) {
    const std::string path = dir_.file("len.txt");
    const int32_t h = start(path);
    ASSERT_GT(h, 0);
    const size_t lengths[] = {0, 1, 510, 511, 512, 513, 5000};
    for (size_t len : lengths) {
        // The letter depends on the length, so neighbouring lines differ: 510 % 26 is 16, which
        // gives 'q'. The bar in the format marks the end of the text and makes each one a
        // character longer, so 511 letters format to 512 characters.
        const std::string text(len, static_cast<char>('a' + len % 26));
        EXPECT_EQ(Scriba_Output(h, "M", 1, "f", "x.cpp", 1, "%s|", text.c_str()), 0) << len;
    }
    const auto got = lines(path);
    ASSERT_EQ(got.size(), std::size(lengths));
    for (size_t i = 0; i < got.size(); ++i) {
        const std::string want =
            "M f(x.cpp:1) " + std::string(lengths[i], static_cast<char>('a' + lengths[i] % 26)) + "|";
        // Without this guard a line that is too short would make the subtraction below wrap
        // around, and substr would throw instead of giving a readable failure.
        ASSERT_GE(got[i].size(), want.size()) << lengths[i];
        EXPECT_EQ(got[i].substr(got[i].size() - want.size()), want) << lengths[i];
    }
}

// A formatted text goes in as it stands: its '%' are not directives, only
// its length counts (not a NUL), and it passes the same level filter and
// handle checks as a formatted line.
TEST_F(ScribaTest, PreformattedTextIsWrittenAsItStands) {
    const std::string path = dir_.file("text.txt");
    const int32_t h = start(path, 0, 0, 1);
    ASSERT_GT(h, 0);
    const std::string text = "100% done %s %d %n|tail not written";
    // The length passed is the position of the bar, 18, so the text stops after "%n" although the
    // string goes on.
    EXPECT_EQ(Scriba_OutputText(h, "M", 1, "f", "x.cpp", 3, text.data(), text.find('|')), 0);
    // A null text is accepted with length 0 but refused with length 3 further down. An empty
    // module leaves no extra space in front of the function name.
    EXPECT_EQ(Scriba_OutputText(h, "", 0, "g", "y.cpp", 4, nullptr, 0), 0);
    const std::string big(20000, 'z');
    EXPECT_EQ(Scriba_OutputText(h, "M", 0, "f", "x.cpp", 5, big.data(), big.size()), 0);
    // A line dropped by the level filter still returns 0; -1 is kept for a bad handle or bad text.
    // That is why three lines are expected from four successful calls.
    EXPECT_EQ(Scriba_OutputText(h, "M", 2, "f", "x.cpp", 6, "above the level", 15), 0);
    EXPECT_EQ(Scriba_OutputText(0, "M", 0, "f", "x.cpp", 7, "no log", 6), -1);
    EXPECT_EQ(Scriba_OutputText(h, "M", 0, "f", "x.cpp", 8, nullptr, 3), -1);
    const auto got = lines(path);
    ASSERT_EQ(got.size(), 3U);
    EXPECT_EQ(got[0].substr(got[0].find("] [1] ")), "] [1] M f(x.cpp:3) 100% done %s %d %n");
    EXPECT_EQ(got[1].substr(got[1].find("] [0] ")), "] [0] g(y.cpp:4) ");
    EXPECT_EQ(got[2].substr(got[2].find("] [0] ")), "] [0] M f(x.cpp:5) " + big);
}

TEST_F(ScribaTest, HandlesArePositiveAndNeverReused) {
    std::set<int32_t> seen;
    for (int i = 0; i < 5; ++i) {
        // The same file is opened in each round, so a new number cannot come from a new path. The
        // second close must fail, as the handle is spent after the first.
        const int32_t h = start(dir_.file("h.txt"));
        ASSERT_GT(h, 0);
        EXPECT_TRUE(seen.insert(h).second);
        EXPECT_EQ(Scriba_CloseLog(h), 0);
        EXPECT_EQ(Scriba_CloseLog(h), -1);
    }
}

TEST_F(ScribaTest, HandleZeroUnknownOrClosedWritesNothing) {
    const std::string path = dir_.file("z.txt");
    const int32_t h = start(path);
    ASSERT_GT(h, 0);
    // This second log shares its path with the open one. A write through the closed handle that
    // still got through would therefore show up in the file counted below.
    const int32_t closed = start(path);
    ASSERT_EQ(Scriba_CloseLog(closed), 0);
    for (int32_t bad : {0, -1, closed, h + 1000}) {
        EXPECT_EQ(Scriba_Output(bad, "M", 0, "f", "x.cpp", 1, "must not appear %d", bad), -1);
        EXPECT_EQ(Scriba_SetPrintLevel(bad, 3), -1);
        EXPECT_EQ(Scriba_SetMaxSizeKB(bad, 5), -1);
        EXPECT_EQ(Scriba_SetLogPath(bad, dir_.file("other.txt").c_str()), -1);
    }
    EXPECT_EQ(count(path, "must not appear"), 0U);
    // A refused path change must not leave a new file behind either.
    EXPECT_FALSE(fs::exists(dir_.file("other.txt")));
}

TEST_F(ScribaTest, LinesAboveThePrintLevelAreNeitherWrittenNorFormatted) {
    const std::string path = dir_.file("lvl.txt");
    const int32_t h = start(path, 0, 0, 1);
    ASSERT_GT(h, 0);
    for (int level = -1; level <= 3; ++level) {
        int formatted = -1;  // %n stores the count only if the line is formatted
        Scriba_Output(h, "M", level, "f", "x.cpp", 1, "line level %d%n", level, &formatted);
        // Level 1 is the limit, so the count is stored for -1, 0 and 1 and stays at -1 for 2 and
        // 3. This shows that dropped lines skip the formatting work as well as the write.
        EXPECT_EQ(formatted >= 0, level <= 1) << "level " << level;
    }
    EXPECT_EQ(count(path, "line level"), 3U);  // -1 (as 0), 0 and 1

    ASSERT_EQ(Scriba_SetPrintLevel(h, 3), 0);
    Scriba_Output(h, "M", 3, "f", "x.cpp", 1, "detail now");
    EXPECT_EQ(count(path, "detail now"), 1U);
}

TEST_F(ScribaTest, SizeLimitRotatesAndKeepsTheConfiguredNumberOfFiles) {
    const std::string path = dir_.file("rot.txt");
    // A limit of 1 KB with 2 files. The payload alone is 100 characters, so fewer than eleven
    // lines fit in a file and a hundred lines rotate many times. The 2 counts the numbered files
    // kept beside the current one.
    const int32_t h = start(path, 1, 2);
    ASSERT_GT(h, 0);
    const std::string payload(100, 'p');
    for (int i = 0; i < 100; ++i) {
        Scriba_Output(h, "M", 0, "f", "x.cpp", i, "%04d %s", i, payload.c_str());
    }
    EXPECT_LE(fs::file_size(path), 1024U);
    EXPECT_TRUE(fs::exists(dir_.file("rot.1.txt")));
    EXPECT_TRUE(fs::exists(dir_.file("rot.2.txt")));
    EXPECT_FALSE(fs::exists(dir_.file("rot.3.txt")));
    EXPECT_EQ(count(path, "0099 ppp"), 1U);  // the newest line is in the current file

    // A larger limit takes effect for the lines that follow.
    ASSERT_EQ(Scriba_SetMaxSizeKB(h, 64), 0);
    for (int i = 0; i < 100; ++i) {
        Scriba_Output(h, "M", 0, "f", "x.cpp", i, "big %04d %s", i, payload.c_str());
    }
    EXPECT_GT(fs::file_size(path), 10000U);
    // The first of the new lines is still in the current file, so no rotation took place since:
    // the lines exceed 10,000 bytes together but stay far below the 65,536 now allowed.
    EXPECT_EQ(count(path, "big 0000"), 1U);
}

TEST_F(ScribaTest, NonPositiveLimitsTakeDefaults) {
    const int32_t h = start(dir_.file("d.txt"), -3, 0);
    ASSERT_GT(h, 0);
    ScribaSeamLogInfo info;
    ASSERT_TRUE(ScribaSeam_Describe(h, info));
    // The size is reported as it was given, while the limit in force is the default of 10240 *
    // 1024 = 10,485,760 bytes.
    EXPECT_EQ(info.maxSizeKB, -3);
    EXPECT_EQ(info.maxBytes, 10240U * 1024U);
    EXPECT_GT(info.files, 0U);
}

TEST_F(ScribaTest, BackslashesAreSeparatorsAndDirectoriesAreCreated) {
    const std::string base = dir_.path().string();
    const int32_t h = start(base + "\\sub\\deeper\\b.txt");
    ASSERT_GT(h, 0);
    Scriba_Output(h, "M", 0, "f", "x.cpp", 1, "first");
    const std::string slashPath = base + "/sub/deeper/b.txt";
    EXPECT_EQ(count(slashPath, "first"), 1U);

    // The same file named with mixed and doubled separators is no change.
    ASSERT_EQ(Scriba_SetLogPath(h, (base + "/sub\\\\deeper//b.txt").c_str()), 0);
    Scriba_Output(h, "M", 0, "f", "x.cpp", 1, "second");
    EXPECT_EQ(count(slashPath, "second"), 1U);
    ScribaSeamLogInfo info;
    ASSERT_TRUE(ScribaSeam_Describe(h, info));
    // The stored path is the cleaned one, with single forward slashes, whichever spelling was
    // passed in.
    EXPECT_EQ(info.path, slashPath);
}

TEST_F(ScribaTest, NewPathTakesTheFollowingLinesAndABadOneKeepsTheOld) {
    const std::string first = dir_.file("one.txt");
    // The directory "two" does not exist yet, so the path change has to create it.
    const std::string second = dir_.file("two/two.txt");
    const int32_t h = start(first);
    ASSERT_GT(h, 0);
    Scriba_Output(h, "M", 0, "f", "x.cpp", 1, "before");
    ASSERT_EQ(Scriba_SetLogPath(h, second.c_str()), 0);
    Scriba_Output(h, "M", 0, "f", "x.cpp", 1, "after");
    EXPECT_EQ(count(first, "before"), 1U);
    EXPECT_EQ(count(first, "after"), 0U);
    EXPECT_EQ(count(second, "after"), 1U);

    // A plain file stands where a directory is needed, so the new log cannot be opened. The change
    // must fail without giving up the current file, which the write afterwards confirms.
    const std::string blocker = dir_.write("plainfile", "x");
    EXPECT_EQ(Scriba_SetLogPath(h, (blocker + "/x.txt").c_str()), -1);
    EXPECT_EQ(Scriba_SetLogPath(h, nullptr), -1);
    Scriba_Output(h, "M", 0, "f", "x.cpp", 1, "still here");
    EXPECT_EQ(count(second, "still here"), 1U);
}

TEST_F(ScribaTest, StartFailuresReturnNegative) {
    const std::string blocker = dir_.write("plainfile", "x");
    const std::string bad = blocker + "/x.txt";
    const std::string empty;
    // The entries hold bare pointers into the strings above, so those strings must live until the
    // loop has finished.
    const ScribaLogParam cases[] = {
        {nullptr, 0, 0, 3},
        {empty.c_str(), 0, 0, 3},
        {bad.c_str(), 0, 0, 3},
    };
    for (const ScribaLogParam& p : cases) {
        EXPECT_LT(Scriba_StartLog(&p), 0);
    }
    EXPECT_LT(Scriba_StartLog(nullptr), 0);
}

TEST_F(ScribaTest, ConcurrentWritersLoseAndTearNoLine) {
    const std::string path = dir_.file("mt.txt");
    // The limit of 10240 KB is far more than 3200 short lines need. A rotation would move lines
    // into another file and make them look lost.
    const int32_t h = start(path, 10240);
    ASSERT_GT(h, 0);
    constexpr int kThreads = 8;
    constexpr int kLines = 400;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([h, t] {
            for (int i = 0; i < kLines; ++i) {
                Scriba_Output(h, "M", 2, "f", "x.cpp", t, "writer=%d seq=%d end", t, i);
            }
        });
    }
    for (auto& w : writers) {
        w.join();
    }
    const auto got = lines(path);
    ASSERT_EQ(got.size(), static_cast<size_t>(kThreads * kLines));
    std::set<std::string> unique;
    for (const std::string& line : got) {
        const size_t at = line.find("writer=");
        ASSERT_NE(at, std::string::npos) << line;
        ASSERT_EQ(line.substr(line.size() - 4), " end") << line;
        // Keeps the part from "writer=" on, which is unique for each thread and sequence number. A
        // line written twice in place of another would leave the total at 3200 but make the set
        // smaller.
        unique.insert(line.substr(at));
    }
    EXPECT_EQ(unique.size(), got.size());
}

TEST_F(ScribaTest, CloseRacingWritersIsSafeAndFinal) {
    const std::string path = dir_.file("race.txt");
    const ScribaLogParam param{path.c_str(), 10240, 0, 3};
    const int32_t h = Scriba_StartLog(&param);
    ASSERT_GT(h, 0);
    std::atomic<int> written{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < 8; ++t) {
        writers.emplace_back([&] {
            for (int i = 0; i < 100000 && !stop.load(); ++i) {
                // Only calls that return 0 are counted. After the close the same call returns -1,
                // and the threads keep trying until stop is set.
                if (Scriba_Output(h, "M", 2, "f", "x.cpp", i, "racing line %d", i) == 0) {
                    written.fetch_add(1);
                }
            }
        });
    }
    // Waits for 200 written lines, so that the close meets writers in full swing and not threads
    // that have yet to start.
    while (written.load() < 200) {
        std::this_thread::yield();
    }
    ASSERT_EQ(Scriba_CloseLog(h), 0);
    // Taken as soon as the close has returned, while the writers are still calling. If a late line
    // got into the file, the size at the end would differ.
    const auto sizeAtClose = fs::file_size(path);
    for (int i = 0; i < 50; ++i) {
        std::this_thread::yield();
    }
    stop.store(true);
    for (auto& w : writers) {
        w.join();
    }
    EXPECT_EQ(fs::file_size(path), sizeAtClose);
    // Equal counts mean that each line in the file carries the message, so the close left no
    // fragment without it.
    EXPECT_EQ(count(path, "racing line"), lines(path).size());
}

TEST(ScribaDiagnostic, GoesToTheInstalledHook) {
    struct Seen {
        std::string func, module, text;
        int line = 0;
    } seen;
    ScribaSeam_SetDiagnosticHook([&seen](const char* func, int line, const char* module, const char* text) {
        // The hook gets the line number second, but Seen holds it last, so the values are
        // reordered here. It writes to a local variable by reference and must be removed before
        // that goes out of scope.
        seen = {func, module, text, line};
    });
    ScribaLog_Write("LogAssister::InitLog", 42, "video", "logHandle < 0");
    // The hook copies its arguments into std::string, which must not be given a null pointer. The
    // logger therefore has to replace nulls before it calls the hook.
    ScribaLog_Write(nullptr, 1, nullptr, nullptr);  // tolerated
    ScribaSeam_SetDiagnosticHook({});
    EXPECT_EQ(seen.func, "");
    // With the hook removed, this message must not touch seen; it takes the default way out.
    ScribaLog_Write("LogAssister::DoLog", 7, "audio", "to standard error");

    ScribaSeam_SetDiagnosticHook([&seen](const char* func, int line, const char* module, const char* text) {
        seen = {func, module, text, line};
    });
    // Repeats the first message with the hook installed again, so the checks below also show that
    // a hook can be set anew after removal.
    ScribaLog_Write("LogAssister::InitLog", 42, "video", "logHandle < 0");
    ScribaSeam_SetDiagnosticHook({});
    EXPECT_EQ(seen.func, "LogAssister::InitLog");
    EXPECT_EQ(seen.line, 42);
    EXPECT_EQ(seen.module, "video");
    EXPECT_EQ(seen.text, "logHandle < 0");
}

}  // namespace
