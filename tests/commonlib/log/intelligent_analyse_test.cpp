/*
 * Runs the step exports of the log library against a real file and compares the lines that come
 * out. The fixture opens a log under the running test's name, writes through Stub with one flow
 * key and reads the lines back as plain texts. A line starts with its key and step number, and the
 * tests move that number with the next and reset exports between writes. Step counts, registered
 * words and the callback are set without naming a log, so the tests use keys of their own and
 * clear the callback after use.
 */
#include "zel/log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "support/module_log_fixture.h"

namespace {

class StepLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The name of the running test becomes the module and part of the key, so one test does
        // not meet a log or step count that another test left behind.
        module_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        key_ = module_ + "-flow";
        path_ = dir_.file("steps.log");
        InitIntelligentAnalyse(module_.c_str(), path_.data(), 1024, 0, LOGGER_LEVEL_DEBUG);
    }
    void TearDown() override { EXPECT_EQ(UnInitIntelligentAnalyse(module_.c_str()), 0); }

    // The message travels as the value of a "%s", so percent signs in it are not read as
    // directives. The check level is an int here and is cast for the export.
    void Stub(const std::string& message, int check = 0) {
        IntelligentAnalyseDoStub(module_.c_str(), key_.c_str(), LOGGER_LEVEL_INFO, static_cast<tagCheckLevel>(check),
                                 "Flow::Step", "flow.cpp", 5, "%s", message.c_str());
    }
    std::vector<std::string> Texts() const { return FileTexts(path_); }

    ScratchDir dir_;
    DiagnosticCapture diag_;
    std::string module_;
    std::string key_;
    std::string path_;
};

TEST_F(StepLogTest, StepsCountFromOneAndReset) {
    Stub("first");
    Stub("again");
    // Writing does not advance the step: both lines above carry [1]. The two calls take the key
    // from 1 to 3, and the reset below brings it back to 1.
    EXPECT_EQ(IntelligentAnalyseNextStep(key_.c_str()), 0);
    EXPECT_EQ(IntelligentAnalyseNextStep(key_.c_str()), 0);
    Stub("third");
    EXPECT_EQ(IntelligentAnalyseResetStep(key_.c_str()), 0);
    Stub("reset");
    const std::string k = "[" + key_ + "]";
    EXPECT_EQ(Texts(), (std::vector<std::string>{k + "[1] first", k + "[1] again", k + "[3] third", k + "[1] reset"}));
}

TEST_F(StepLogTest, NextStepOnANewKeyMakesItStepOne) {
    const std::string fresh = key_ + "-fresh";
    // The key is unknown at this point, so the first call creates it at step 1 instead of
    // advancing it to 2. Only the second call, on a key that now exists, gives [2].
    EXPECT_EQ(IntelligentAnalyseNextStep(fresh.c_str()), 0);
    IntelligentAnalyseDoStub(module_.c_str(), fresh.c_str(), LOGGER_LEVEL_INFO, CHECK_LEVEL_NONE, "F", "f.cpp", 1,
                             "go");
    EXPECT_EQ(IntelligentAnalyseNextStep(fresh.c_str()), 0);
    IntelligentAnalyseDoStub(module_.c_str(), fresh.c_str(), LOGGER_LEVEL_INFO, CHECK_LEVEL_NONE, "F", "f.cpp", 1,
                             "go");
    EXPECT_EQ(Texts(), (std::vector<std::string>{"[" + fresh + "][1] go", "[" + fresh + "][2] go"}));
}

TEST_F(StepLogTest, KeysCountSeparately) {
    const std::string other = key_ + "-other";
    // On a new key the first call gives 1 and the second 2. The other key was not advanced, so its
    // line still shows [1].
    IntelligentAnalyseNextStep(key_.c_str());
    IntelligentAnalyseNextStep(key_.c_str());
    Stub("mine");
    IntelligentAnalyseDoStub(module_.c_str(), other.c_str(), LOGGER_LEVEL_INFO, CHECK_LEVEL_NONE, "F", "f.cpp", 1,
                             "theirs");
    EXPECT_EQ(Texts(), (std::vector<std::string>{"[" + key_ + "][2] mine", "[" + other + "][1] theirs"}));
}

TEST_F(StepLogTest, AddressIsMaskedAndQueryCut) {
    Stub("connect 192.168.10.20 then 10.0.0.1");
    Stub("get /api/v1?token=abc");
    Stub("plain text");
    const std::string k = "[" + key_ + "][1] ";
    EXPECT_EQ(Texts(), (std::vector<std::string>{k + "connect 192.168.10.*** then 10.0.0.1", k + "get /api/v1",
                                                 k + "plain text"}));
}

TEST_F(StepLogTest, CheckLevelAndLevelApplyAsForModuleLogs) {
    AddSensitiveWord("flowsecret", LOG_REGULATION_NAME);
    Stub("a flowsecret", CHECK_LEVEL_FILTER);
    Stub("b flowsecret", CHECK_LEVEL_NONE);
    // Level 9 is outside the known levels and is written as level 2, which the search for "[2]" in
    // the raw line below confirms. LineText would have removed that part.
    IntelligentAnalyseDoStub(module_.c_str(), key_.c_str(), static_cast<tagLoggerLevel>(9), CHECK_LEVEL_NONE, "F",
                             "f.cpp", 1, "odd level");
    const std::vector<std::string> lines = FileLines(path_);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(LineText(lines[0]), "[" + key_ + "][1] a f*********");
    EXPECT_EQ(LineText(lines[1]), "[" + key_ + "][1] b flowsecret");
    EXPECT_NE(lines[2].find("[2] F(f.cpp:1)"), std::string::npos) << lines[2];
}

TEST_F(StepLogTest, NullArgumentsWriteNothing) {
    IntelligentAnalyseDoStub(module_.c_str(), nullptr, LOGGER_LEVEL_INFO, CHECK_LEVEL_NONE, "F", "f.cpp", 1, "x");
    IntelligentAnalyseDoStub(nullptr, key_.c_str(), LOGGER_LEVEL_INFO, CHECK_LEVEL_NONE, "F", "f.cpp", 1, "x");
    IntelligentAnalyseDoStub(module_.c_str(), key_.c_str(), LOGGER_LEVEL_INFO, CHECK_LEVEL_NONE, "F", "f.cpp", 1,
                             nullptr);
    // A null key or module still returns 0, so a caller cannot tell from the result that nothing
    // was done.
    EXPECT_EQ(IntelligentAnalyseNextStep(nullptr), 0);
    EXPECT_EQ(IntelligentAnalyseResetStep(nullptr), 0);
    EXPECT_EQ(UnInitIntelligentAnalyse(nullptr), 0);
    // A null module name must not disturb the log that SetUp opened on the same path; the line
    // written afterwards shows that it still works.
    InitIntelligentAnalyse(nullptr, path_.data(), 1, 0, LOGGER_LEVEL_INFO);
    EXPECT_TRUE(Texts().empty());
    Stub("after");
    EXPECT_EQ(Texts(), (std::vector<std::string>{"[" + key_ + "][1] after"}));
}

TEST_F(StepLogTest, UnstartedModuleGivesTheDiagnostic) {
    IntelligentAnalyseDoStub("not-started", key_.c_str(), LOGGER_LEVEL_INFO, CHECK_LEVEL_NONE, "F", "f.cpp", 1, "x");
    EXPECT_EQ(diag_.count("LogAssister::DoLog", "log_assister not found module name."), 1u);
}

TEST_F(StepLogTest, MessageLongerThanTheBufferIsNotWritten) {
    // This message of 16382 characters is accepted, but with its prefix the line passes the limit
    // and loses its end. The one of 20000 is dropped whole, unlike a DoLog text of that length,
    // which is cut and written.
    Stub(std::string(16383 - 1, 'm'));
    Stub(std::string(20000, 'n'));
    const std::vector<std::string> texts = Texts();
    ASSERT_EQ(texts.size(), 1u);
    // The prefix makes the built line longer than a module-log line can be.
    EXPECT_EQ(texts[0].size(), 16383u);
    // The prefix is the key plus six characters: the brackets around the key, "[1]" and a space.
    EXPECT_EQ(texts[0].substr(0, key_.size() + 6), "[" + key_ + "][1] ");
}

// The callback is a plain function pointer and cannot carry state, so the key reaches it through a
// global that must be set before the callback is installed.
std::string g_reentryKey;
std::atomic<int> g_reentries{0};

// A hook that steps the flow it was called for: the step lock must not be
// held while the line is written.
void StepFromHook(const char*, const char*) {
    ++g_reentries;
    IntelligentAnalyseNextStep(g_reentryKey.c_str());
}

TEST_F(StepLogTest, DotDataHookMayCallBackIntoTheStepExports) {
    g_reentryKey = key_;
    SetDotdataFuncCallback(&StepFromHook);
    // The line shows [1] and the next one [2], so the key already stood at step 1 when the
    // callback advanced it. Had the callback met an unknown key, it would have created it at 1 and
    // the second line would show [1] too.
    Stub("hooked", CHECK_LEVEL_DOTDATA);
    Stub("next", CHECK_LEVEL_NONE);
    // The callback belongs to no module and would outlast this test, so it is cleared before the
    // checks.
    SetDotdataFuncCallback(nullptr);
    EXPECT_EQ(g_reentries.load(), 1);
    EXPECT_EQ(Texts(), (std::vector<std::string>{"[" + key_ + "][1] hooked", "[" + key_ + "][2] next"}));
}

}  // namespace
