// The process-wide facade of the module logs: module name -> log handle of
// the logging layer, the dot-data callback, and the line pipeline.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "zel/log.h"

inline constexpr size_t kMaxLogLineChars = 16383;

// Formats one line into a 16384-byte working buffer and copies out what it
// holds (at most kMaxLogLineChars characters, up to the first NUL). False
// when no buffer can be had; formatted is then the bounds-checked
// formatter's result, negative when the text was cut.
bool FormatLogLine(std::string& out, int& formatted, const char* fmt, va_list ap);

class LogAssister {
public:
    static LogAssister& Instance();

    // A module started again keeps only the new log; the one it replaces is
    // closed.
    void InitLog(const char* module, const char* path, int maxSizeKB, int extraParam, tagLoggerLevel level);
    void UpdateLogConfig(const char* module, const char* path, int maxSizeKB, int extraParam, tagLoggerLevel level);
    void UnInitLog(const char* module);
    void DoLogV(const char* module, tagLoggerLevel level, tagCheckLevel check, const char* func, const char* file, int line,
                const char* fmt, va_list ap);
    // The line pipeline after formatting: masking or the dot-data hook, then
    // the module's log. text holds at most kMaxLogLineChars characters.
    void WriteLine(const char* module, tagLoggerLevel level, tagCheckLevel check, const char* func, const char* file,
                   int line, std::string text);
    void SetDotdataCallback(DotdataFuncCallback callback);

    // 0, 1 and 3 pass, everything else is 2.
    static uint32_t ScribaLevel(tagLoggerLevel level);

    ~LogAssister();
    LogAssister(const LogAssister&) = delete;
    LogAssister& operator=(const LogAssister&) = delete;

private:
    LogAssister();

    // False, with the diagnostic, once the process is exiting. Tested before
    // a line is formatted and again before a formatted one is written.
    bool Alive(const char* module);
    struct ModuleLog {
        int32_t handle = -1;  // -1: not registered
        uint32_t level = 0;   // the print level the logging layer holds for it
    };
    ModuleLog Find(const char* module);
    // check 1: the registered words masked; check 2: the line handed to the
    // dot-data hook, unchanged.
    void Mask(tagCheckLevel check, const char* func, std::string& text);
    // The line to the module's log, or the diagnostic when it has none.
    void Emit(int32_t handle, const char* module, tagLoggerLevel level, const char* func, const char* file, int line,
              const std::string& text);

    std::mutex m_mutex;
    std::map<std::string, ModuleLog, std::less<>> m_modules;
    std::atomic<DotdataFuncCallback> m_dotdata{nullptr};
    std::atomic<bool> m_alive{true};
};
