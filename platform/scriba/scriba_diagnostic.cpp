// The process-wide diagnostic output of callers without a log of their
// own: standard error, or the hook a test installed.
#include "platform/os_adapter/no_destructor.h"
#include "platform/scriba/scriba.h"
#include "platform/scriba/scriba_seam.h"
#include "platform/scriba/scriba_util.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <utility>

namespace {

struct DiagnosticSink {
    std::mutex mutex;
    ScribaDiagnosticHook hook;
};

// Library code writes diagnostics from static destructors that may run
// after this one's would have.
DiagnosticSink& sink() {
    static drem_util::NoDestructor<DiagnosticSink> s;
    return s.get();
}

}  // namespace

void ScribaLog_Write(const char* func, int line, const char* module, const char* text) {
    DiagnosticSink& s = sink();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.hook) {
        try {
            s.hook(scriba::orEmpty(func), line, scriba::orEmpty(module), scriba::orEmpty(text));
        } catch (...) {
        }
        return;
    }
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    std::fprintf(stderr, "%s [diag] %s %s(%d) %s\n", stamp, scriba::orEmpty(module), scriba::orEmpty(func), line,
                 scriba::orEmpty(text));
}

void ScribaSeam_SetDiagnosticHook(ScribaDiagnosticHook hook) {
    DiagnosticSink& s = sink();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.hook = std::move(hook);
}
