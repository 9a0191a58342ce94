// Logging library over spdlog: one file logger per handle, a print level
// filter (0 failures .. 3 per-packet detail), a size limit with rotation,
// safe for concurrent writers. Handle 0 is never valid and writes nothing;
// Scriba_StartLog returns a positive handle or a negative value on failure.
// Both '/' and '\\' count as path separators.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

struct ScribaLogParam {
    const char* path;    // full path of the log file
    int32_t maxSizeKB;   // size limit in KB (<= 0: the library's default)
    int32_t extraParam;  // number of rotated files kept (<= 0: the default)
    uint32_t level;      // print level 0..3
};

int32_t Scriba_StartLog(const ScribaLogParam* param);
// Writes one line "<time> [thread] [level] module func(file:line) text"
// when level is within the print level (a negative level counts as 0);
// lines above it are not formatted. Every line is flushed to the file.
int Scriba_Outputf(int32_t handle, const char* module, int level, const char* func, const char* file, int line,
                   const char* fmt, va_list ap);
int Scriba_Output(int32_t handle, const char* module, int level, const char* func, const char* file, int line,
                  const char* fmt, ...) __attribute__((format(printf, 7, 8)));
// The same line for a text that is already formatted: the length bytes of
// text are written as they stand ('%' is not special; the text need not end
// in a NUL). Same results as Scriba_Outputf.
int Scriba_OutputText(int32_t handle, const char* module, int level, const char* func, const char* file, int line,
                      const char* text, size_t length);
// The setters act on the lines written after them and return 0, or -1 for
// an unknown handle or a file that cannot be opened (the old one stays).
int Scriba_SetPrintLevel(int32_t handle, uint32_t level);
int Scriba_SetMaxSizeKB(int32_t handle, int32_t maxSizeKB);
int Scriba_SetLogPath(int32_t handle, const char* path);
// After it returns no line reaches the file; the handle is never reused.
int Scriba_CloseLog(int32_t handle);
// One diagnostic line of a caller that has no log of its own, to the
// process-wide diagnostic output (standard error).
void ScribaLog_Write(const char* func, int line, const char* module, const char* text);
