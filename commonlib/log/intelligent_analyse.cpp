// The step-numbered analysis exports. They reach the module logs through
// LogAssister directly, so ReleaseLog does not stop them. The step is read
// under the registry lock but the line is written after it is left: a
// dot-data hook may call back into these exports.
#include "commonlib/log/intelligent_analyse.h"

#include <cstdarg>
#include <string>
#include <utility>

#include "commonlib/log/log_assister.h"
#include "commonlib/log/sensitive_word_filter.h"
#include "zel/log.h"

IntelligentAnalyse& IntelligentAnalyse::Instance() {
    static IntelligentAnalyse registry;
    return registry;
}

int32_t IntelligentAnalyse::Step(std::string_view key) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_steps.try_emplace(std::string(key), 1).first->second;
}

void IntelligentAnalyse::NextStep(std::string_view key) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto [it, added] = m_steps.try_emplace(std::string(key), 1);
    if (!added) {
        // Wraps past the largest step instead of overflowing.
        it->second = static_cast<int32_t>(static_cast<uint32_t>(it->second) + 1U);
    }
}

void IntelligentAnalyse::ResetStep(std::string_view key) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_steps.insert_or_assign(std::string(key), 1);
}

void InitIntelligentAnalyse(const char* module, char* path, int maxSizeKB, int extraParam, tagLoggerLevel level) {
    try {
        (void)IntelligentAnalyse::Instance();
        LogAssister::Instance().InitLog(module, path, maxSizeKB, extraParam, level);
    } catch (...) {
    }
}

int UnInitIntelligentAnalyse(const char* module) {
    try {
        (void)IntelligentAnalyse::Instance();
        LogAssister::Instance().UnInitLog(module);
    } catch (...) {
    }
    return 0;
}

void IntelligentAnalyseDoStub(const char* module, const char* key, tagLoggerLevel level, tagCheckLevel check,
                              const char* func, const char* file, int line, const char* fmt, ...) {
    if (key == nullptr || module == nullptr || func == nullptr || file == nullptr || fmt == nullptr) {
        return;
    }
    try {
        std::string message;
        int formatted = 0;
        va_list ap;
        va_start(ap, fmt);
        const bool ok = FormatLogLine(message, formatted, fmt, ap);
        va_end(ap);
        // Unlike a module-log line, a step message that had to be cut is
        // not written.
        if (!ok || formatted < 0) {
            return;
        }
        const int32_t step = IntelligentAnalyse::Instance().Step(key);
        std::string text = "[";
        text.append(key).append("][").append(std::to_string(step)).append("] ").append(message);
        SensitiveWordFilter::MaskIpInText(text);
        // The prefix may take a full-length message past what a line holds.
        if (text.size() > kMaxLogLineChars) {
            text.resize(kMaxLogLineChars);
        }
        LogAssister::Instance().WriteLine(module, level, check, func, file, line, std::move(text));
    } catch (...) {
    }
}

int IntelligentAnalyseNextStep(const char* key) {
    try {
        if (key != nullptr) {
            IntelligentAnalyse::Instance().NextStep(key);
        }
    } catch (...) {
    }
    return 0;
}

int IntelligentAnalyseResetStep(const char* key) {
    try {
        if (key != nullptr) {
            IntelligentAnalyse::Instance().ResetStep(key);
        }
    } catch (...) {
    }
    return 0;
}
