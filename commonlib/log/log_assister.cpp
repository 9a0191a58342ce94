#include "commonlib/log/log_assister.h"

#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <utility>

#include "commonlib/log/sensitive_word_filter.h"
#include "platform/os_adapter/drem_os.h"
#include "platform/scriba/scriba.h"
#include "platform/vardex/vardex.h"

namespace {

constexpr size_t kLineBufferSize = kMaxLogLineChars + 1;
constexpr uint32_t kExitGraceMs = 200;

}  // namespace

bool FormattedLine::Format(const char* fmt, va_list ap, int& formatted) {
    if (fmt[0] == '%' && fmt[1] == 's' && fmt[2] == '\0') {
        // What the formatter would copy, taken where it stands; a text too
        // long for a line is cut by the formatter below.
        va_list peek;
        va_copy(peek, ap);
        const char* arg = va_arg(peek, const char*);
        va_end(peek);
        if (arg == nullptr) {
            arg = "(null)";  // as the C library prints it
        }
        const size_t length = strnlen(arg, kMaxLogLineChars + 1);
        if (length <= kMaxLogLineChars) {
            m_text = std::string_view(arg, length);
            formatted = static_cast<int>(length);
            return true;
        }
    }
    // One pass into the full working buffer: a first try in a smaller one
    // would cost a long line more than it saves a short one, since the C
    // library formats what does not fit byte by byte into a scratch area.
    try {
        // Not zeroed: the formatter ends every result with a NUL.
        m_buffer = std::make_unique_for_overwrite<char[]>(kLineBufferSize);
    } catch (const std::bad_alloc&) {
        return false;
    }
    formatted = vsnprintf_s(m_buffer.get(), kLineBufferSize, kLineBufferSize - 1, fmt, ap);
    m_text = std::string_view(m_buffer.get(), std::strlen(m_buffer.get()));
    return true;
}

bool FormatLogLine(std::string& out, int& formatted, const char* fmt, va_list ap) {
    FormattedLine line;
    if (!line.Format(fmt, ap, formatted)) {
        return false;
    }
    out.assign(line.Text());
    return true;
}

LogAssister& LogAssister::Instance() {
    static LogAssister assister;
    return assister;
}

LogAssister::LogAssister() {
    // The destructor sleeps through the OS adapter: build its state first so
    // that it is still there when this object goes at exit.
    (void)DREM_GetSysRunTimeEx();
}

LogAssister::~LogAssister() {
    m_alive.store(false);
    DREM_SleepMs(kExitGraceMs);  // lets lines in flight finish
    std::lock_guard<std::mutex> lock(m_mutex);
    m_modules.ClearAll();
}

uint32_t LogAssister::ScribaLevel(tagLoggerLevel level) {
    const int32_t value = static_cast<int32_t>(level);
    return value == 0 || value == 1 || value == 3 ? static_cast<uint32_t>(value) : 2U;
}

void LogAssister::InitLog(const char* module, const char* path, int maxSizeKB, int extraParam, tagLoggerLevel level) {
    if (module == nullptr || path == nullptr) {
        return;
    }
    const ScribaLogParam param{path, maxSizeKB, extraParam, ScribaLevel(level)};
    const int32_t handle = Scriba_StartLog(&param);
    if (handle < 0) {
        ScribaLog_Write("LogAssister::InitLog", __LINE__, module, "logHandle < 0");
        return;
    }
    int32_t replaced = -1;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        replaced = m_modules.Set(module, ModuleLog{handle, param.level}).handle;
    }
    if (replaced >= 0) {
        Scriba_CloseLog(replaced);
    }
}

void LogAssister::UpdateLogConfig(const char* module, const char* path, int maxSizeKB, int /*extraParam*/,
                                  tagLoggerLevel level) {
    if (module == nullptr || path == nullptr) {
        return;
    }
    // The setters open files: lines of other modules do not wait for them.
    const int32_t handle = Find(module).handle;
    if (handle < 0) {
        return;
    }
    Scriba_SetLogPath(handle, path);
    Scriba_SetPrintLevel(handle, ScribaLevel(level));
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_modules.SetLevel(module, handle, ScribaLevel(level));
    }
    Scriba_SetMaxSizeKB(handle, maxSizeKB);
}

void LogAssister::UnInitLog(const char* module) {
    if (module == nullptr) {
        return;
    }
    int32_t handle = -1;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        handle = m_modules.Clear(module).handle;
    }
    if (handle < 0) {
        return;
    }
    // A line that read the handle just before reaches a closed log, which
    // the logging layer ignores.
    Scriba_CloseLog(handle);
}

void LogAssister::DoLogV(const char* module, tagLoggerLevel level, tagCheckLevel check, const char* func,
                         const char* file, int line, const char* fmt, va_list ap) {
    if (module == nullptr || func == nullptr || file == nullptr || fmt == nullptr) {
        return;
    }
    if (!Alive(module)) {
        return;
    }
    // The dot-data hook sees every line of check 2, and its call comes
    // before the module is looked up; any other line that the module's log
    // would drop is not even formatted.
    const ModuleLog log = check == CHECK_LEVEL_DOTDATA ? ModuleLog{} : Find(module);
    if (log.handle >= 0 && ScribaLevel(level) > log.level) {
        return;
    }
    FormattedLine formattedLine;
    int formatted = 0;  // a longer line is cut to what fits; that is not a failure
    if (!formattedLine.Format(fmt, ap, formatted)) {
        return;
    }
    std::string_view text = formattedLine.Text();
    std::string masked;
    Mask(check, func, text, masked);
    // Looked up only after the hook, which may start or stop the module.
    Emit(check == CHECK_LEVEL_DOTDATA ? Find(module).handle : log.handle, module, level, func, file, line, text);
}

void LogAssister::WriteLine(const char* module, tagLoggerLevel level, tagCheckLevel check, const char* func,
                            const char* file, int line, std::string text) {
    if (!Alive(module)) {
        return;
    }
    std::string_view view = text;
    std::string masked;
    Mask(check, func, view, masked);
    Emit(Find(module).handle, module, level, func, file, line, view);
}

void LogAssister::Mask(tagCheckLevel check, const char* func, std::string_view& text, std::string& storage) {
    if (check == CHECK_LEVEL_FILTER) {
        storage = SensitiveWordFilter::Instance().FilterText(text);
        text = storage;
    } else if (check == CHECK_LEVEL_DOTDATA) {
        const DotdataFuncCallback callback = m_dotdata.load();
        if (callback != nullptr) {
            callback(text.data(), func);
        }
    }
}

void LogAssister::Emit(int32_t handle, const char* module, tagLoggerLevel level, const char* func, const char* file,
                       int line, std::string_view text) {
    if (handle < 0) {
        ScribaLog_Write("LogAssister::DoLog", __LINE__, module, "log_assister not found module name.");
        return;
    }
    Scriba_OutputText(handle, "", static_cast<int>(ScribaLevel(level)), func, file, line, text.data(), text.size());
}

bool LogAssister::Alive(const char* module) {
    if (m_alive.load()) {
        return true;
    }
    ScribaLog_Write("LogAssister::DoLog", __LINE__, module, "log_assister m_isAlive == false");
    return false;
}

void LogAssister::SetDotdataCallback(DotdataFuncCallback callback) {
    m_dotdata.store(callback);
}
