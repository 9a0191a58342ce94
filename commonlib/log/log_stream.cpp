#include "zel/log.h"

#include <climits>
#include <string>
#include <vector>

#include "platform/vardex/vardex.h"

namespace {

constexpr size_t kFieldSize = 256;
// Room for the longest mask a text can get: rule 12 adds four bytes, the
// phone rule's refusal text has 24.
constexpr size_t kMaskSlack = 32;

void CopyField(char (&field)[kFieldSize], const char* text) {
    // A NULL or too long text leaves the field empty.
    field[0] = '\0';
    (void)strcpy_s(field, kFieldSize, text);
}

}  // namespace

LogStream::LogStream(const char* module, tagLoggerLevel level, tagCheckLevel check, const char* file, const char* func,
                     int line)
    : m_level(level), m_check(check), m_line(line) {
    CopyField(m_module, module);
    CopyField(m_file, file);
    CopyField(m_func, func);
}

LogStream::LogStream(LogStream&& other) noexcept
    : m_stream(std::move(other.m_stream)), m_level(other.m_level), m_check(other.m_check), m_line(other.m_line) {
    (void)strcpy_s(m_module, kFieldSize, other.m_module);
    (void)strcpy_s(m_file, kFieldSize, other.m_file);
    (void)strcpy_s(m_func, kFieldSize, other.m_func);
}

LogStream::~LogStream() {
    flush();
}

LogStream LogStream::GetLogStream(const char* module, tagLoggerLevel level, tagCheckLevel check, const char* file,
                                  const char* func, int line) {
    return LogStream(module, level, check, file, func, line);
}

void LogStream::flush() {
    if (!m_stream) {
        return;
    }
    try {
        const std::string text = m_stream->str();
        ::DoLog(m_module, m_level, m_check, m_func, m_file, m_line, "%s", text.c_str());
    } catch (...) {
    }
    m_stream.reset();
}

LogStream& LogStream::operator<<(LogStream& (*manipulator)(LogStream&)) {
    return manipulator == nullptr ? *this : manipulator(*this);
}

std::string LogStream::FilterWord(const std::string text, tagLogRegulation rule) {
    if (text.size() > static_cast<size_t>(INT_MAX) - kMaskSlack) {
        return std::string();
    }
    try {
        std::vector<char> out(text.size() + kMaskSlack, '\0');
        ::FilterWord(text.c_str(), rule, out.data(), static_cast<int>(out.size()));
        return std::string(out.data());
    } catch (...) {
        return std::string();
    }
}

void LogStream::AddSensitiveWord(const char* word, tagLogRegulation rule) {
    ::AddSensitiveWord(word, rule);
}

void LogStream::InitLog(const char* module, char* path, int maxSizeKB, int extraParam, tagLoggerLevel level) {
    ::InitLog(module, path, maxSizeKB, extraParam, level);
}

void LogStream::UpdateLogConfig(const char* module, char* path, int maxSizeKB, int extraParam, tagLoggerLevel level) {
    ::UpdateLogConfig(module, path, maxSizeKB, extraParam, level);
}

void LogStream::UnInitLog(const char* module) {
    ::UnInitLog(module);
}

void LogStream::ReleaseLog() {
    ::ReleaseLog();
}

void LogStream::SetDotdataFuncCallback(DotdataFuncCallback callback) {
    ::SetDotdataFuncCallback(callback);
}
