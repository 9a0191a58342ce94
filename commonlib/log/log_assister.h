// The process-wide facade of the module logs: module name -> log handle of
// the logging layer, the dot-data callback, and the line pipeline.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "commonlib/log/module_table.h"
#include "zel/log.h"

inline constexpr size_t kMaxLogLineChars = 16383;

// One line formatted once: at most kMaxLogLineChars characters, up to the
// first NUL, written from where they stand. The usual "%s" line is the
// caller's own text and needs neither a working buffer nor a copy; any
// other format goes through the bounds-checked formatter into a
// 16384-byte working buffer.
class FormattedLine {
public:
    // False when no buffer can be had; otherwise formatted holds the
    // bounds-checked formatter's result, negative when the text was cut.
    bool Format(const char* fmt, va_list ap, int& formatted);
    // NUL-terminated at its size; valid while this object and the
    // arguments it was formatted from are.
    std::string_view Text() const { return m_text; }

private:
    std::unique_ptr<char[]> m_buffer;
    std::string_view m_text;
};

// The same, copied out into out.
bool FormatLogLine(std::string& out, int& formatted, const char* fmt, va_list ap);

class LogAssister {
public:
    static LogAssister& Instance();

    // A module started again keeps only the new log; the one it replaces is
    // closed.
    void InitLog(const char* module, const char* path, int maxSizeKB, int extraParam, tagLoggerLevel level);
    void UpdateLogConfig(const char* module, const char* path, int maxSizeKB, int extraParam, tagLoggerLevel level);
    void UnInitLog(const char* module);
    void DoLogV(const char* module, tagLoggerLevel level, tagCheckLevel check, const char* func, const char* file,
                int line, const char* fmt, va_list ap);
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
    using ModuleLog = ModuleTable::Log;
    ModuleLog Find(const char* module) const { return m_modules.Find(module); }
    // check 1: the registered words masked, into storage, and text pointed at
    // it; check 2: the line handed to the dot-data hook, unchanged. text
    // ends in a NUL.
    void Mask(tagCheckLevel check, const char* func, std::string_view& text, std::string& storage);
    // The line to the module's log, or the diagnostic when it has none.
    void Emit(int32_t handle, const char* module, tagLoggerLevel level, const char* func, const char* file, int line,
              std::string_view text);

    // Serialises the changes of the module table; lines never take it.
    std::mutex m_mutex;
    ModuleTable m_modules;
    std::atomic<DotdataFuncCallback> m_dotdata{nullptr};
    std::atomic<bool> m_alive{true};
};
