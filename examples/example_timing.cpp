// Operation timing: the host marks the start and the end of a named
// operation and of steps inside it. An operation that takes longer than its
// threshold is reported to the module's dot-data callback, on the thread
// that finished it, with the steps of 50 ms or more and their times.
#include "zel/timetaken.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace {

constexpr uint32_t kModule = 0;  // modules 0, 1 and 2 keep separate operations

struct Report {
    int calls = 0;
    uint64_t useTime = 0;
    int id = 0;
    std::string name;
    std::string text;
    std::thread::id thread;
};
Report g_report;

// The record is valid only during the call.
void on_slow_operation(TimeTakenDotData* data) {
    ++g_report.calls;
    g_report.useTime = data->useTime;
    g_report.id = data->id;
    g_report.name = data->name;
    g_report.text = data->text;
    g_report.thread = std::this_thread::get_id();
}

void sleep_ms(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

int main() {
    TimeTakenSetDotDataCallback(kModule, on_slow_operation);

    // Faster than its 1000 ms threshold: timed, not reported.
    TimeTakenStartEx(kModule, "open_settings", 1, "", 1000);
    sleep_ms(20);
    const uint64_t fast = TimeTakenFinish(kModule, "open_settings");
    std::printf("open_settings took %llu ms (threshold 1000 ms): %s\n", static_cast<unsigned long long>(fast),
                g_report.calls == 0 ? "not reported" : "reported");
    const bool fast_right = fast >= 20 && g_report.calls == 0;

    // Slower than its 100 ms threshold, with two steps. No detail is given,
    // so the report's text lists the steps; steps under 50 ms (the 10 ms
    // one, normally) are left out.
    TimeTakenStartEx(kModule, "join_meeting", 7, "", 100);
    TimeTakenStartSub(kModule, "join_meeting", "connect");
    sleep_ms(120);
    TimeTakenFinishSub(kModule, "join_meeting", "connect");
    TimeTakenStartSub(kModule, "join_meeting", "load_roster");
    sleep_ms(10);
    TimeTakenFinishSub(kModule, "join_meeting", "load_roster");
    const uint64_t slow = TimeTakenFinish(kModule, "join_meeting");
    std::printf("join_meeting took %llu ms (threshold 100 ms): %d report(s)\n", static_cast<unsigned long long>(slow),
                g_report.calls);
    std::printf("  report: name %s, id %d, %llu ms, steps %s, on the finishing thread: %s\n", g_report.name.c_str(),
                g_report.id, static_cast<unsigned long long>(g_report.useTime), g_report.text.c_str(),
                g_report.thread == std::this_thread::get_id() ? "yes" : "no");
    const bool slow_right = slow >= 130 && g_report.calls == 1 && g_report.name == "join_meeting" && g_report.id == 7 &&
                            g_report.useTime == slow && g_report.text.rfind("{\"connect\":", 0) == 0 &&
                            g_report.thread == std::this_thread::get_id();

    // Finishing an operation that is not pending on this thread gives 0.
    const uint64_t none = TimeTakenFinish(kModule, "never_started");
    std::printf("never_started: %llu ms\n", static_cast<unsigned long long>(none));

    const bool right = fast_right && slow_right && none == 0;
    std::printf("operation timing %s\n", right ? "right" : "WRONG");
    return right ? 0 : 1;
}
