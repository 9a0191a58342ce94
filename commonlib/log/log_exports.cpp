// The module-log exports. Each tests the released latch first; no
// exception leaves them.
#include "zel/log.h"

#include <atomic>
#include <cstdarg>
#include <string>

#include "commonlib/log/log_assister.h"
#include "commonlib/log/sensitive_word_filter.h"
#include "platform/scriba/scriba.h"
#include "platform/vardex/vardex.h"

namespace {

// Set by ReleaseLog, never cleared.
std::atomic<bool> g_released{false};

bool Released() {
    return g_released.load();
}

}  // namespace

void InitLog(const char* module, char* path, int maxSizeKB, int extraParam, tagLoggerLevel level) {
    try {
        if (Released()) {
            ScribaLog_Write("InitLog", __LINE__, module, "isRelease is true");
            return;
        }
        LogAssister::Instance().InitLog(module, path, maxSizeKB, extraParam, level);
    } catch (...) {
    }
}

void UpdateLogConfig(const char* module, char* path, int maxSizeKB, int extraParam, tagLoggerLevel level) {
    try {
        if (Released()) {
            ScribaLog_Write("UpdateLogConfig", __LINE__, module, "isRelease is true");
            return;
        }
        LogAssister::Instance().UpdateLogConfig(module, path, maxSizeKB, extraParam, level);
    } catch (...) {
    }
}

void UnInitLog(const char* module) {
    try {
        if (!Released()) {
            LogAssister::Instance().UnInitLog(module);
        }
    } catch (...) {
    }
}

void DoLog(const char* module, tagLoggerLevel level, tagCheckLevel check, const char* func, const char* file, int line,
           const char* fmt, ...) {
    try {
        if (Released()) {
            ScribaLog_Write("DoLog", __LINE__, module, "log_helper isRelease == true");
            return;
        }
        va_list ap;
        va_start(ap, fmt);
        try {
            LogAssister::Instance().DoLogV(module, level, check, func, file, line, fmt, ap);
        } catch (...) {
        }
        va_end(ap);
    } catch (...) {
    }
}

void ReleaseLog(void) {
    g_released.store(true);
}

void SetDotdataFuncCallback(DotdataFuncCallback callback) {
    try {
        if (!Released()) {
            LogAssister::Instance().SetDotdataCallback(callback);
        }
    } catch (...) {
    }
}

void AddSensitiveWord(const char* word, tagLogRegulation rule) {
    try {
        if (!Released() && word != nullptr) {
            SensitiveWordFilter::Instance().AddWord(word, rule);
        }
    } catch (...) {
    }
}

void FilterWord(const char* text, tagLogRegulation rule, char* out, int outSize) {
    try {
        if (Released() || text == nullptr || out == nullptr || outSize <= 0) {
            return;
        }
        const std::string masked = SensitiveWordFilter::MaskByRegulation(text, rule);
        // Too small a buffer is emptied by the copy itself.
        (void)strcpy_s(out, static_cast<rsize_t>(outSize), masked.c_str());
    } catch (...) {
    }
}
