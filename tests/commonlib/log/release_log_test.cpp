// ReleaseLog cannot be undone, so this binary holds only tests that run
// after it.
#include "zel/log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "support/module_log_fixture.h"

namespace {

// The callback is installed after the release, so this count must stay at 0.
std::atomic<int> g_calls{0};
void CountDot(const char*, const char*) {
    ++g_calls;
}

// The order matters: the module and one word are registered while logging still works, and
// everything after the release is measured against that state.
TEST(ReleaseLog, OnlyTheStepExportsKeepWriting) {
    ScratchDir dir;
    DiagnosticCapture diag;
    std::string path = dir.file("released.log");
    const std::string module = "released";

    InitLog(module.c_str(), path.data(), 1024, 0, LOGGER_LEVEL_DEBUG);
    AddSensitiveWord("beforeword", LOG_REGULATION_NAME);
    DoLog(module.c_str(), LOGGER_LEVEL_INFO, CHECK_LEVEL_FILTER, "F", "f.cpp", 1, "before beforeword");

    // Released through both entry points, so a second release must be harmless. Neither call adds
    // a diagnostic, as the total of three below shows.
    ReleaseLog();
    LogStream::ReleaseLog();

    DoLog(module.c_str(), LOGGER_LEVEL_INFO, CHECK_LEVEL_NONE, "F", "f.cpp", 2, "after release");
    // A refused call reports under the name of the export that was called.
    EXPECT_EQ(diag.count("DoLog", "log_helper isRelease == true"), 1u);
    std::string other = dir.file("other.log");
    InitLog("other", other.data(), 1024, 0, LOGGER_LEVEL_DEBUG);
    EXPECT_EQ(diag.count("InitLog", "isRelease is true"), 1u);
    UpdateLogConfig(module.c_str(), other.data(), 1024, 0, LOGGER_LEVEL_DEBUG);
    EXPECT_EQ(diag.count("UpdateLogConfig", "isRelease is true"), 1u);
    EXPECT_EQ(diag.seen().size(), 3u);
    EXPECT_EQ(diag.seen()[0].module, module);

    // Nothing of these takes effect: the module stays open, the word stays
    // unregistered, the callback unset.
    UnInitLog(module.c_str());
    AddSensitiveWord("afterword", LOG_REGULATION_NAME);
    SetDotdataFuncCallback(&CountDot);

    // The export leaves the caller's buffer alone after a release, while the LogStream version
    // returns an empty string.
    char out[16] = "untouched";
    FilterWord("abcdef", LOG_REGULATION_NAME, out, sizeof out);
    EXPECT_STREQ(out, "untouched");
    EXPECT_EQ(LogStream::FilterWord("abcdef", LOG_REGULATION_NAME), "");

    const char* key = "released-flow";
    // The step exports still mask. "beforeword" was registered in time and becomes b with nine
    // stars, "afterword" came too late and stays, and the address loses its last part.
    IntelligentAnalyseDoStub(module.c_str(), key, LOGGER_LEVEL_INFO, CHECK_LEVEL_FILTER, "F", "f.cpp", 3,
                             "step beforeword afterword 1.2.3.4");
    IntelligentAnalyseDoStub(module.c_str(), key, LOGGER_LEVEL_INFO, CHECK_LEVEL_DOTDATA, "F", "f.cpp", 4, "dot");
    EXPECT_EQ(g_calls.load(), 0);

    // The stream ends in the same refusal as DoLog, which raises that diagnostic's count to 2.
    LogStream(module.c_str(), LOGGER_LEVEL_INFO, CHECK_LEVEL_NONE, "f.cpp", "F", 5) << "stream after release";
    EXPECT_EQ(diag.count("DoLog", "log_helper isRelease == true"), 2u);

    EXPECT_EQ(FileTexts(path),
              (std::vector<std::string>{"before b*********", "[released-flow][1] step b********* afterword 1.2.3.***",
                                        "[released-flow][1] dot"}));

    // The step exports reach the facade directly, so they still close logs.
    EXPECT_EQ(UnInitIntelligentAnalyse(module.c_str()), 0);
    // The module is now closed, so this line is lost and the file keeps its three lines.
    IntelligentAnalyseDoStub(module.c_str(), key, LOGGER_LEVEL_INFO, CHECK_LEVEL_NONE, "F", "f.cpp", 6, "closed");
    EXPECT_EQ(FileTexts(path).size(), 3u);
}

}  // namespace
