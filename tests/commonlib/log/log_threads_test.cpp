// Many host threads on the module logs at once; built also with the thread
// sanitizer.
#include "zel/log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/module_log_fixture.h"

namespace {

constexpr int kWriters = 8;
// A multiple of three, so exactly a third of each writer's DoLog lines, 100 of 300, go to the
// callback.
constexpr int kLinesPerWriter = 300;

// Atomic because the callback can run on several writer threads at once.
std::atomic<int> g_dots{0};
void CountDot(const char*, const char*) {
    ++g_dots;
}

// Checks by counting that no line is lost, doubled or left unmasked while words are registered and
// another module comes and goes. The order of lines is not checked, since it depends on
// scheduling.
TEST(ModuleLogThreads, EightWritersWhileWordsAreAdded) {
    ScratchDir dir;
    DiagnosticCapture diag;
    std::string pathA = dir.file("a.log");
    std::string pathB = dir.file("b.log");
    std::string pathC = dir.file("c.log");
    InitLog("threads-a", pathA.data(), 10240, 0, LOGGER_LEVEL_DEBUG);
    InitLog("threads-b", pathB.data(), 10240, 0, LOGGER_LEVEL_DEBUG);
    AddSensitiveWord("fixedsecret", LOG_REGULATION_NAME);
    SetDotdataFuncCallback(&CountDot);

    std::atomic<bool> stop{false};
    std::thread adder([&] {
        for (int i = 0; !stop.load(); ++i) {
            // The remainder walks through the rules 0 to 14. These words also occur in the
            // writers' lines, so whether "word7" is masked there depends on timing, and the checks
            // below leave that part alone.
            AddSensitiveWord(("word" + std::to_string(i)).c_str(), static_cast<tagLogRegulation>(i % 15));
            char out[64];
            FilterWord("13812345678", LOG_REGULATION_PHONE, out, sizeof out);
        }
    });
    std::thread churn([&] {
        // A third module started and stopped over and over beside the writers.
        for (int i = 0; !stop.load(); ++i) {
            InitLog("threads-c", pathC.data(), 10240, 0, LOGGER_LEVEL_DEBUG);
            DoLog("threads-c", LOGGER_LEVEL_INFO, CHECK_LEVEL_FILTER, "C", "c.cpp", i, "churn fixedsecret");
            UpdateLogConfig("threads-c", pathC.data(), 10240, 0, LOGGER_LEVEL_INFO);
            UnInitLog("threads-c");
        }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([w] {
            // Even writers share one module and odd ones the other, so each file has four threads
            // writing to it.
            const char* module = w % 2 == 0 ? "threads-a" : "threads-b";
            const std::string key = "flow" + std::to_string(w);
            for (int i = 0; i < kLinesPerWriter; ++i) {
                // Check level 2 falls on i = 2, 5, up to 299; the other lines use level 1 and must
                // come out masked.
                const tagCheckLevel check = static_cast<tagCheckLevel>(i % 3 == 2 ? 2 : 1);
                DoLog(module, LOGGER_LEVEL_INFO, check, "W", "w.cpp", w, "w%d i%d fixedsecret word%d", w, i, i);
                // True for i = 0, 10, up to 290, which gives 30 step lines per writer. Each writer
                // has its own key.
                if (i % 10 == 0) {
                    IntelligentAnalyseDoStub(module, key.c_str(), LOGGER_LEVEL_INFO, CHECK_LEVEL_FILTER, "S", "s.cpp",
                                             i, "from 10.1.2.3 fixedsecret");
                    IntelligentAnalyseNextStep(key.c_str());
                }
                // The temporary writes its line when it is destroyed at the end of the statement,
                // so this adds one line per round.
                LogStream(module, LOGGER_LEVEL_INFO, CHECK_LEVEL_FILTER, "l.cpp", "L", i)
                    << "stream " << w << " fixedsecret";
            }
        });
    }
    for (std::thread& t : writers) {
        t.join();
    }
    // The stop flag is set after the writers have been joined, so the other two threads keep
    // running for as long as lines are being written.
    stop.store(true);
    adder.join();
    churn.join();
    SetDotdataFuncCallback(nullptr);

    std::vector<std::string> texts = FileTexts(pathA);
    const std::vector<std::string> textsB = FileTexts(pathB);
    texts.insert(texts.end(), textsB.begin(), textsB.end());
    // Rounded up division: (300 + 9) / 10 = 30 step lines per writer, 240 in all. With 8 * 300 * 2
    // = 4800 lines from DoLog and the streams, the two files hold 5040.
    const size_t steps = kWriters * ((kLinesPerWriter + 9) / 10);
    EXPECT_EQ(texts.size(), static_cast<size_t>(kWriters * kLinesPerWriter * 2) + steps);
    size_t dotLines = 0;
    for (const std::string& t : texts) {
        if (t.find("fixedsecret") != std::string::npos) {
            ++dotLines;  // only the lines handed to the callback are written as they are
        }
        EXPECT_EQ(t.find("10.1.2.3"), std::string::npos) << t;
    }
    // 8 writers with 100 callback lines each make 800, and the callback must have counted the same
    // number.
    EXPECT_EQ(dotLines, static_cast<size_t>(kWriters * (kLinesPerWriter / 3)));
    EXPECT_EQ(g_dots.load(), kWriters * (kLinesPerWriter / 3));

    UnInitLog("threads-a");
    UnInitLog("threads-b");
}

}  // namespace
