/*
 * Drives the module log exports and the LogStream class against files in a scratch directory, then
 * compares the written lines and the captured diagnostics. The fixture names the module after the
 * running test; a test starts its log itself, writes through a short helper and reads the file
 * back while the log may still be open. The tests cover how a line is formatted, filtered by
 * level, masked and cut, and how a log is started, replaced, updated and closed. Registered words
 * and the callback are shared by the modules of the process, so the callback is cleared after each
 * use.
 */
#include "zel/log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/module_log_fixture.h"

namespace {

class ModuleLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        module_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        path_ = dir_.file("module.log");
    }
    // Runs also after tests that never started the module or have already stopped it, so stopping
    // an unregistered module must be harmless.
    void TearDown() override { UnInitLog(module_.c_str()); }

    // The path is taken by value because InitLog wants a writable char pointer. An empty path
    // stands for the fixture's own file.
    void Start(tagLoggerLevel level = LOGGER_LEVEL_DEBUG, std::string path = "") {
        if (path.empty()) {
            path = path_;
        }
        InitLog(module_.c_str(), path.data(), 1024, 0, level);
    }
    // Level and check are plain ints so that tests can pass values outside the enums, such as 7 or
    // -1. The text goes in as a "%s" value and is not itself a format.
    void Log(const std::string& text, int level = 2, int check = 0) {
        DoLog(module_.c_str(), static_cast<tagLoggerLevel>(level), static_cast<tagCheckLevel>(check), "Host::Func",
              "host.cpp", 42, "%s", text.c_str());
    }
    std::vector<std::string> Texts() const { return FileTexts(path_); }
    std::vector<std::string> Lines() const { return FileLines(path_); }

    ScratchDir dir_;
    DiagnosticCapture diag_;
    std::string module_;
    std::string path_;
};

TEST_F(ModuleLogTest, LineCarriesFunctionFileLineAndFormattedText) {
    Start();
    DoLog(module_.c_str(), LOGGER_LEVEL_INFO, CHECK_LEVEL_NONE, "Host::Func", "host.cpp", 42, "n=%d s=%s", 7, "x");
    const std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[2] Host::Func(host.cpp:42) n=7 s=x"), std::string::npos) << lines[0];
    EXPECT_TRUE(diag_.seen().empty());
}

TEST_F(ModuleLogTest, LevelsReachTheLogConverted) {
    Start(LOGGER_LEVEL_DEBUG);
    // Levels 0 to 3 are shown as they are. The others, here 7, -1 and 4, are shown as 2.
    const struct {
        int level;
        const char* shown;
    } cases[] = {{0, "[0] "}, {1, "[1] "}, {2, "[2] "}, {3, "[3] "}, {7, "[2] "}, {-1, "[2] "}, {4, "[2] "}};
    for (const auto& c : cases) {
        Log("level " + std::to_string(c.level), c.level);
    }
    const std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), std::size(cases));
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_NE(lines[i].find(cases[i].shown), std::string::npos) << lines[i];
        EXPECT_EQ(LineText(lines[i]), "level " + std::to_string(cases[i].level));
    }
}

TEST_F(ModuleLogTest, PrintLevelOfTheLogFiltersLines) {
    // With print level 1, lines of level 0 and 1 pass. Level 7 is treated as 2 and is refused
    // along with 2 and 3.
    Start(static_cast<tagLoggerLevel>(1));
    for (int level : {0, 1, 2, 3, 7}) {
        Log("level " + std::to_string(level), level);
    }
    EXPECT_EQ(Texts(), (std::vector<std::string>{"level 0", "level 1"}));
}

TEST_F(ModuleLogTest, LinesAreCutTo16383Characters) {
    Start();
    // The longest text that is kept whole; the one of 20000 characters below loses everything
    // after its first 16383.
    const std::string exact(16383, 'e');
    const std::string longer(20000, 'l');
    Log(exact);
    Log(longer);
    const std::vector<std::string> texts = Texts();
    ASSERT_EQ(texts.size(), 2u);
    // Comparing inside EXPECT_TRUE keeps a failure from printing texts of thousands of characters.
    EXPECT_TRUE(texts[0] == exact);
    EXPECT_TRUE(texts[1] == longer.substr(0, 16383)) << texts[1].size();
}

// The formatted text reaches the file as it stands: directives that a
// value carries are not formatted again, and a NUL from the format ends it.
TEST_F(ModuleLogTest, FormattedTextIsNotFormattedAgain) {
    Start();
    AddSensitiveWord("percentword", LOG_REGULATION_NAME);
    // If the finished text were used as a format a second time, "%s" and "%n" would read arguments
    // that do not exist.
    Log("100% %s %d %n %%");
    // The same check on the masking path, which handles the text once more before it is written.
    Log("100% %s percentword", 2, 1);
    // The "%c" with value 0 puts a NUL after "cut", so "here" does not reach the file.
    DoLog(module_.c_str(), LOGGER_LEVEL_INFO, CHECK_LEVEL_NONE, "Host::Func", "host.cpp", 42, "cut%chere", 0);
    // A NULL text is printed as the C library prints it (the variable keeps
    // the compiler from seeing the NULL).
    static const char* volatile none = nullptr;
    DoLog(module_.c_str(), LOGGER_LEVEL_INFO, CHECK_LEVEL_NONE, "Host::Func", "host.cpp", 42, "%s", none);
    EXPECT_EQ(Texts(), (std::vector<std::string>{"100% %s %d %n %%",
                                                 "100% %s " + LogStream::FilterWord("percentword", LOG_REGULATION_NAME),
                                                 "cut", "(null)"}));
}

TEST_F(ModuleLogTest, CheckLevelOneMasksRegisteredWords) {
    // Words are registered here before the module is started and still apply to it, so
    // registration does not depend on an open log.
    AddSensitiveWord("13812345678", LOG_REGULATION_PHONE);
    AddSensitiveWord("alice@example.com", LOG_REGULATION_EMAIL);
    Start();
    Log("call 13812345678 mail alice@example.com", 2, CHECK_LEVEL_FILTER);
    Log("call 13812345678", 2, CHECK_LEVEL_NONE);
    // Check level 9 is unknown and leaves the text unmasked, just as level 0 does.
    Log("call 13812345678", 2, 9);
    EXPECT_EQ(Texts(), (std::vector<std::string>{"call 138****5678 mail *****@*******.com", "call 13812345678",
                                                 "call 13812345678"}));
}

// A plain function pointer carries no state, so what the callback received is kept in globals. The
// tests read them straight after logging, which relies on the callback having run before DoLog
// returns.
std::atomic<int> g_dotCalls{0};
std::string g_dotText;
std::string g_dotFunc;

void RecordDot(const char* text, const char* func) {
    ++g_dotCalls;
    g_dotText = text;
    g_dotFunc = func;
}

TEST_F(ModuleLogTest, CheckLevelTwoHandsTheLineToTheCallback) {
    AddSensitiveWord("secretvalue", LOG_REGULATION_NAME);
    Start();
    // Without a callback, check level 2 simply writes the line. It is not masked, even though the
    // word is registered.
    Log("no callback secretvalue", 2, CHECK_LEVEL_DOTDATA);
    SetDotdataFuncCallback(&RecordDot);
    // The callback gets the formatted text and the function name without the line's prefix. The
    // line is still written to the file, and again unmasked.
    Log("with callback secretvalue", 2, CHECK_LEVEL_DOTDATA);
    EXPECT_EQ(g_dotCalls.load(), 1);
    EXPECT_EQ(g_dotText, "with callback secretvalue");
    EXPECT_EQ(g_dotFunc, "Host::Func");
    Log("check zero", 2, CHECK_LEVEL_NONE);
    Log("check one", 2, CHECK_LEVEL_FILTER);
    EXPECT_EQ(g_dotCalls.load(), 1);
    SetDotdataFuncCallback(nullptr);
    Log("cleared", 2, CHECK_LEVEL_DOTDATA);
    EXPECT_EQ(g_dotCalls.load(), 1);
    EXPECT_EQ(Texts(), (std::vector<std::string>{"no callback secretvalue", "with callback secretvalue", "check zero",
                                                 "check one", "cleared"}));
}

TEST_F(ModuleLogTest, CallbackSeesLinesAboveThePrintLevel) {
    Start(LOGGER_LEVEL_WARN);
    SetDotdataFuncCallback(&RecordDot);
    // The counter lives as long as the process and may already have been raised by another test,
    // so the check compares with its earlier value.
    const int before = g_dotCalls.load();
    // Level 3 is above the print level, so the file stays empty, yet the callback is called. The
    // level filter guards the file and not the callback.
    Log("debug detail", 3, CHECK_LEVEL_DOTDATA);
    Log("not for the hook", 3, CHECK_LEVEL_NONE);
    SetDotdataFuncCallback(nullptr);
    EXPECT_EQ(g_dotCalls.load(), before + 1);
    EXPECT_EQ(g_dotText, "debug detail");
    EXPECT_TRUE(Texts().empty());
}

TEST_F(ModuleLogTest, UnregisteredModuleWritesOnlyADiagnostic) {
    DoLog("never-started", LOGGER_LEVEL_INFO, CHECK_LEVEL_NONE, "Host::Func", "host.cpp", 1, "lost");
    const std::vector<FacadeDiagnostic> seen = diag_.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].func, "LogAssister::DoLog");
    EXPECT_EQ(seen[0].module, "never-started");
    EXPECT_EQ(seen[0].text, "log_assister not found module name.");

    Start();
    Log("one");
    UnInitLog(module_.c_str());
    Log("two");
    UnInitLog(module_.c_str());
    // Updating a stopped module does not start it again and adds no DoLog diagnostic. The two
    // counted below come from "never-started" and from the line "two".
    UpdateLogConfig(module_.c_str(), path_.data(), 10, 0, LOGGER_LEVEL_DEBUG);
    EXPECT_EQ(Texts(), (std::vector<std::string>{"one"}));
    EXPECT_EQ(diag_.count("LogAssister::DoLog", "log_assister not found module name."), 2u);
}

TEST_F(ModuleLogTest, SecondInitKeepsOnlyTheNewLogAndClosesTheOld) {
    const std::string second = dir_.file("second.log");
    Start();
    Log("first");
    // Starting a running module again replaces its log: the first file gets no more lines, and a
    // single UnInitLog is enough to stop the module.
    Start(LOGGER_LEVEL_DEBUG, second);
    Log("after second init");
    UnInitLog(module_.c_str());
    Log("after uninit");
    EXPECT_EQ(Texts(), (std::vector<std::string>{"first"}));
    EXPECT_EQ(FileTexts(second), (std::vector<std::string>{"after second init"}));

    // The same file started twice: the first log is closed, so each line is
    // written once.
    Start();
    Start();
    Log("once");
    const std::vector<std::string> texts = Texts();
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "once"), 1);
}

TEST_F(ModuleLogTest, UpdateChangesPathAndLevel) {
    const std::string moved = dir_.file("moved.log");
    Start();
    Log("before");
    // Path and level change together: the warning goes to the new file, the level 2 line is
    // refused, and the old file keeps just what it had.
    UpdateLogConfig(module_.c_str(), const_cast<char*>(moved.c_str()), 2048, 0, LOGGER_LEVEL_WARN);
    Log("warn", 1);
    Log("info", 2);
    EXPECT_EQ(Texts(), (std::vector<std::string>{"before"}));
    EXPECT_EQ(FileTexts(moved), (std::vector<std::string>{"warn"}));
}

TEST_F(ModuleLogTest, LinesFollowEveryLevelUpdate) {
    // Raising the level matters as much as lowering it: a line the old level
    // refused must be written under the new one, with or without masking.
    Start(LOGGER_LEVEL_WARN);
    // Each step sets a print level, then writes a line of the given level. After the change to
    // DEBUG a level 3 line is written, and after ERROR even a level 1 line is refused.
    const struct {
        tagLoggerLevel update;
        int line;
        bool written;
    } steps[] = {
        {LOGGER_LEVEL_WARN, 2, false}, {LOGGER_LEVEL_DEBUG, 3, true}, {LOGGER_LEVEL_ERROR, 1, false},
        {LOGGER_LEVEL_INFO, 2, true},  {LOGGER_LEVEL_INFO, 3, false},
    };
    std::vector<std::string> expected;
    for (size_t i = 0; i < std::size(steps); ++i) {
        UpdateLogConfig(module_.c_str(), path_.data(), 1024, 0, steps[i].update);
        // Each step writes once without and once with masking, so the five steps make ten calls.
        // Steps 1 and 3 are let through, which leaves four expected lines.
        for (int check : {CHECK_LEVEL_NONE, CHECK_LEVEL_FILTER}) {
            const std::string text = "step " + std::to_string(i) + " check " + std::to_string(check);
            Log(text, steps[i].line, check);
            if (steps[i].written) {
                expected.push_back(text);
            }
        }
    }
    EXPECT_EQ(Texts(), expected);
}

TEST_F(ModuleLogTest, FailedStartLeavesTheModuleUnregistered) {
    // A directory cannot be opened as a log file.
    InitLog(module_.c_str(), const_cast<char*>(dir_.path().string().c_str()), 1024, 0, LOGGER_LEVEL_DEBUG);
    // The failed open is reported and nothing is registered, so the next line meets the diagnostic
    // for an unknown module.
    EXPECT_EQ(diag_.count("LogAssister::InitLog", "logHandle < 0"), 1u);
    Log("lost");
    EXPECT_EQ(diag_.count("LogAssister::DoLog", "log_assister not found module name."), 1u);
}

TEST_F(ModuleLogTest, NullArgumentsDoNothing) {
    Start();
    InitLog(nullptr, path_.data(), 1, 0, LOGGER_LEVEL_DEBUG);
    // A null path must neither replace nor close the log that is already running, which the last
    // line of the test proves.
    InitLog(module_.c_str(), nullptr, 1, 0, LOGGER_LEVEL_DEBUG);
    UpdateLogConfig(nullptr, path_.data(), 1, 0, LOGGER_LEVEL_DEBUG);
    UpdateLogConfig(module_.c_str(), nullptr, 1, 0, LOGGER_LEVEL_DEBUG);
    UnInitLog(nullptr);
    DoLog(nullptr, LOGGER_LEVEL_INFO, CHECK_LEVEL_NONE, "f", "file", 1, "x");
    DoLog(module_.c_str(), LOGGER_LEVEL_INFO, CHECK_LEVEL_NONE, nullptr, "file", 1, "x");
    DoLog(module_.c_str(), LOGGER_LEVEL_INFO, CHECK_LEVEL_NONE, "f", nullptr, 1, "x");
    DoLog(module_.c_str(), LOGGER_LEVEL_INFO, CHECK_LEVEL_NONE, "f", "file", 1, nullptr);
    AddSensitiveWord(nullptr, LOG_REGULATION_NAME);
    // The known content shows any write to the buffer. A null word or a size of 0 or -1 must leave
    // it as it is, without even storing a terminator.
    char out[8] = "keep";
    FilterWord(nullptr, LOG_REGULATION_NAME, out, sizeof out);
    EXPECT_STREQ(out, "keep");
    FilterWord("abcdef", LOG_REGULATION_NAME, nullptr, 8);
    FilterWord("abcdef", LOG_REGULATION_NAME, out, 0);
    FilterWord("abcdef", LOG_REGULATION_NAME, out, -1);
    EXPECT_STREQ(out, "keep");
    Log("still works");
    EXPECT_EQ(Texts(), (std::vector<std::string>{"still works"}));
}

TEST(FilterWordExport, CopiesTheMaskOrLeavesAnEmptyBuffer) {
    char out[16];
    std::memset(out, 'x', sizeof out);
    // The mask has 11 characters and needs 12 bytes with its terminator. With a size of 11 it is
    // not cut short: the buffer becomes an empty string instead.
    FilterWord("13812345678", LOG_REGULATION_PHONE, out, 12);
    EXPECT_STREQ(out, "138****5678");
    std::memset(out, 'x', sizeof out);
    FilterWord("13812345678", LOG_REGULATION_PHONE, out, 11);
    EXPECT_STREQ(out, "");
    FilterWord("abc", LOG_REGULATION_NAME, out, sizeof out);
    EXPECT_STREQ(out, "***");

    EXPECT_EQ(LogStream::FilterWord("abcd--", LOG_REGULATION_DASHED), "abcd-**-**");
    EXPECT_EQ(LogStream::FilterWord("1234", LOG_REGULATION_PHONE), "not regular phone number");
    const std::string big(5000, 'q');
    EXPECT_EQ(LogStream::FilterWord(big, LOG_REGULATION_NAME), "q" + std::string(4999, '*'));
    EXPECT_EQ(LogStream::FilterWord("", LOG_REGULATION_NAME), "");
}

// Matches the shape of a stream manipulator, a function that takes and returns the stream, so that
// the chain below can accept it by name.
LogStream& Tag(LogStream& s) {
    return s << "[tag]";
}

TEST_F(ModuleLogTest, LogStreamWritesItsTextOnce) {
    Start();
    {
        LogStream s(module_.c_str(), LOGGER_LEVEL_INFO, CHECK_LEVEL_NONE, "stream.cpp", "Stream::Func", 9);
        s << "a=" << 1 << ' ' << 2.5 << ' ' << std::string("str") << Tag;
        // The first flush writes the collected text. The second finds nothing new and writes no
        // line, and "second" goes out when the stream is destroyed at the end of the block.
        s.flush();
        s.flush();
        s << "second";
    }
    { LogStream untouched(module_.c_str(), LOGGER_LEVEL_INFO, CHECK_LEVEL_NONE, "stream.cpp", "Stream::Func", 9); }
    // The temporary writes at the end of the statement. The stream just above received no text and
    // leaves no line, so this one is the third in the file.
    LogStream::GetLogStream(module_.c_str(), LOGGER_LEVEL_WARN, CHECK_LEVEL_NONE, "stream.cpp", "Stream::Get", 10)
        << "built by GetLogStream";
    {
        LogStream from(module_.c_str(), LOGGER_LEVEL_INFO, CHECK_LEVEL_NONE, "stream.cpp", "Stream::Func", 11);
        from << "moved";
        // The text moves to the new object, which writes it when destroyed. The emptied one writes
        // nothing, so the file ends with four lines and not five.
        LogStream to(std::move(from));
    }
    const std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_NE(lines[0].find("[2] Stream::Func(stream.cpp:9) a=1 2.5 str[tag]"), std::string::npos) << lines[0];
    EXPECT_EQ(LineText(lines[1]), "second");
    EXPECT_NE(lines[2].find("[1] Stream::Get(stream.cpp:10) built by GetLogStream"), std::string::npos) << lines[2];
    EXPECT_EQ(LineText(lines[3]), "moved");
}

TEST_F(ModuleLogTest, LogStreamWithCheckLevelOneMasks) {
    // The static functions of LogStream work on the same words and modules as the exports: the log
    // started here is stopped by the fixture through UnInitLog.
    LogStream::AddSensitiveWord("streamsecret", LOG_REGULATION_NAME);
    LogStream::InitLog(module_.c_str(), path_.data(), 1024, 0, LOGGER_LEVEL_DEBUG);
    LogStream(module_.c_str(), LOGGER_LEVEL_INFO, CHECK_LEVEL_FILTER, "f.cpp", "F", 1) << "x streamsecret y";
    EXPECT_EQ(Texts(), (std::vector<std::string>{"x s*********** y"}));
}

TEST_F(ModuleLogTest, LogStreamTooLongFieldsAreStoredEmpty) {
    Start();
    // 255 characters are the longest function name that is kept. A name of 256 is replaced by an
    // empty one and not cut, so the first line reads "(f.cpp:1)" with nothing in front.
    const std::string longFunc(256, 'f');
    const std::string okFunc(255, 'g');
    LogStream(module_.c_str(), LOGGER_LEVEL_INFO, CHECK_LEVEL_NONE, "f.cpp", longFunc.c_str(), 1) << "long";
    LogStream(module_.c_str(), LOGGER_LEVEL_INFO, CHECK_LEVEL_NONE, "f.cpp", okFunc.c_str(), 2) << "ok";
    // A stream without a module can be filled like the others. Its line ends in the diagnostic for
    // an unknown module and not in the file.
    LogStream(nullptr, LOGGER_LEVEL_INFO, CHECK_LEVEL_NONE, "f.cpp", "F", 3) << "no module";
    const std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("] (f.cpp:1) long"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(okFunc + "(f.cpp:2) ok"), std::string::npos);
    EXPECT_EQ(diag_.count("LogAssister::DoLog", "log_assister not found module name."), 1u);
}

}  // namespace
