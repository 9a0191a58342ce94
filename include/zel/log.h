// Module logs of zel_commonlib: one log file per named module of the host,
// with sensitive words masked or lines copied to a dot-data hook on their
// way, and step-numbered analysis lines.
#pragma once

#include "zel/export.h"

#ifdef __cplusplus
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#else
#include <stdint.h>
#endif

// Level of a line or of a log: 0, 1 and 3 are kept, every other value
// counts as 2.
#ifdef __cplusplus
enum tagLoggerLevel : int32_t {
#else
enum tagLoggerLevel {
#endif
    LOGGER_LEVEL_ERROR = 0,
    LOGGER_LEVEL_WARN = 1,
    LOGGER_LEVEL_INFO = 2,
    LOGGER_LEVEL_DEBUG = 3,
};

// What happens to a line before it is written; other values count as 0.
#ifdef __cplusplus
enum tagCheckLevel : int32_t {
#else
enum tagCheckLevel {
#endif
    CHECK_LEVEL_NONE = 0,     // written as it is
    CHECK_LEVEL_FILTER = 1,   // registered sensitive words replaced by their masks
    CHECK_LEVEL_DOTDATA = 2,  // handed to the dot-data callback, written as it is
};

// Masking rule of FilterWord and AddSensitiveWord. 4, 5, 9, 10 and every
// value not listed use the generic mask.
#ifdef __cplusplus
enum tagLogRegulation : int32_t {
#else
enum tagLogRegulation {
#endif
    LOG_REGULATION_GENERIC = 0,
    LOG_REGULATION_ID = 1,              // a 32-byte id without '@' stays, else as 2
    LOG_REGULATION_NAME = 2,            // first character kept
    LOG_REGULATION_IP_LIST = 3,         // ';'-separated addresses end in ".*"
    LOG_REGULATION_PATH = 6,            // '/'-separated, first three items kept
    LOG_REGULATION_DOMAIN = 7,          // two bytes around the first '.' and the last three kept
    LOG_REGULATION_TOKEN = 8,           // bytes 0, 1 and 37 to 39 kept
    LOG_REGULATION_PHONE = 11,          // 11 bytes: characters 3 to 6 masked
    LOG_REGULATION_DASHED = 12,         // the last two '-' groups become "-**-**"
    LOG_REGULATION_EMAIL = 13,          // the name and the first label after '@' masked
    LOG_REGULATION_URL_SIGNATURE = 14,  // the value of "Signature=" masked
};

#ifndef __cplusplus
typedef enum tagLoggerLevel tagLoggerLevel;
typedef enum tagCheckLevel tagCheckLevel;
typedef enum tagLogRegulation tagLogRegulation;
#endif

// Receives the text and the function name of a line written with check
// level 2, on the writing thread.
typedef void (*DotdataFuncCallback)(const char* text, const char* func);

// After ReleaseLog, InitLog, UpdateLogConfig and DoLog only write a
// diagnostic and the other exports here do nothing; nothing undoes it.
ZEL_CAPI void InitLog(const char* module, char* path, int maxSizeKB, int extraParam, tagLoggerLevel level);
ZEL_CAPI void UpdateLogConfig(const char* module, char* path, int maxSizeKB, int extraParam, tagLoggerLevel level);
ZEL_CAPI void UnInitLog(const char* module);
// One line of at most 16383 characters into the module's log.
ZEL_CAPI void DoLog(const char* module, tagLoggerLevel level, tagCheckLevel check, const char* func, const char* file,
                    int line, const char* fmt, ...) __attribute__((format(printf, 7, 8)));
ZEL_CAPI void ReleaseLog(void);
ZEL_CAPI void SetDotdataFuncCallback(DotdataFuncCallback callback);
// The first registration of a word fixes its mask.
ZEL_CAPI void AddSensitiveWord(const char* word, tagLogRegulation rule);
// The text masked by the rule, into out; a result that does not fit leaves
// out empty.
ZEL_CAPI void FilterWord(const char* text, tagLogRegulation rule, char* out, int outSize);

// Step-numbered analysis lines "[key][step] message" with the first dotted
// address masked and any query part cut; they keep working after ReleaseLog.
ZEL_CAPI void InitIntelligentAnalyse(const char* module, char* path, int maxSizeKB, int extraParam,
                                     tagLoggerLevel level);
ZEL_CAPI int UnInitIntelligentAnalyse(const char* module);
ZEL_CAPI void IntelligentAnalyseDoStub(const char* module, const char* key, tagLoggerLevel level, tagCheckLevel check,
                                       const char* func, const char* file, int line, const char* fmt, ...)
    __attribute__((format(printf, 8, 9)));
ZEL_CAPI int IntelligentAnalyseNextStep(const char* key);
ZEL_CAPI int IntelligentAnalyseResetStep(const char* key);

#ifdef __cplusplus

// Collects one line with stream insertions and writes it through DoLog when
// flushed or destroyed. Belongs to one thread; moving hands the text over.
class ZEL_API LogStream {
public:
    LogStream(const char* module, tagLoggerLevel level, tagCheckLevel check, const char* file, const char* func,
              int line);
    LogStream(LogStream&& other) noexcept;
    LogStream(const LogStream&) = delete;
    LogStream& operator=(const LogStream&) = delete;
    LogStream& operator=(LogStream&&) = delete;
    ~LogStream();

    static LogStream GetLogStream(const char* module, tagLoggerLevel level, tagCheckLevel check, const char* file,
                                  const char* func, int line);

    // Writes the collected text once; nothing when nothing was inserted.
    void flush();

    LogStream& operator<<(LogStream& (*manipulator)(LogStream&));

    template <typename T>
    LogStream& operator<<(const T& value) {
        if (!m_stream) {
            m_stream = std::make_unique<std::ostringstream>();
        }
        *m_stream << value;
        return *this;
    }

    static std::string FilterWord(const std::string text, tagLogRegulation rule);
    static void AddSensitiveWord(const char* word, tagLogRegulation rule);
    static void InitLog(const char* module, char* path, int maxSizeKB, int extraParam, tagLoggerLevel level);
    static void UpdateLogConfig(const char* module, char* path, int maxSizeKB, int extraParam, tagLoggerLevel level);
    static void UnInitLog(const char* module);
    static void ReleaseLog();
    static void SetDotdataFuncCallback(DotdataFuncCallback callback);

private:
    std::unique_ptr<std::ostringstream> m_stream;
    char m_module[256];
    tagLoggerLevel m_level;
    tagCheckLevel m_check;
    int m_line;
    char m_file[256];
    char m_func[256];
};

#endif
