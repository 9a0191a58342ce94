#include "commonlib/log/log_assister.h"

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

bool FormatLogLine(std::string& out, int& formatted, const char* fmt, va_list ap)
{
    // One pass into the full working buffer: a first try in a smaller one
    // would cost a long line more than it saves a short one, since the C
    // library formats what does not fit byte by byte into a scratch area.
    std::unique_ptr<char[]> buffer;
    try {
        // Not zeroed: the formatter ends every result with a NUL.
        buffer = std::make_unique_for_overwrite<char[]>(kLineBufferSize);
    } catch (const std::bad_alloc&) {
        return false;
    }
    formatted = vsnprintf_s(buffer.get(), kLineBufferSize, kLineBufferSize - 1, fmt, ap);
    out.assign(buffer.get());
    return true;
}

LogAssister& LogAssister::Instance()
{
    static LogAssister assister;
    return assister;
}

LogAssister::LogAssister()
{
    // The destructor sleeps through the OS adapter: build its state first so
    // that it is still there when this object goes at exit.
    (void)DREM_GetSysRunTimeEx();
}

LogAssister::~LogAssister()
{
    m_alive.store(false);
    DREM_SleepMs(kExitGraceMs);  // lets lines in flight finish
    std::lock_guard<std::mutex> lock(m_mutex);
    m_modules.clear();
}

uint32_t LogAssister::ScribaLevel(tagLoggerLevel level)
{
    const int32_t value = static_cast<int32_t>(level);
    return value == 0 || value == 1 || value == 3 ? static_cast<uint32_t>(value) : 2U;
}

void LogAssister::InitLog(const char* module, const char* path, int maxSizeKB, int extraParam, tagLoggerLevel level)
{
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
        const ModuleLog log{handle, param.level};
        const auto it = m_modules.find(std::string_view(module));
        if (it == m_modules.end()) {
            m_modules.emplace(module, log);
        } else {
            replaced = it->second.handle;
            it->second = log;
        }
    }
    if (replaced >= 0) {
        Scriba_CloseLog(replaced);
    }
}

void LogAssister::UpdateLogConfig(const char* module, const char* path, int maxSizeKB, int /*extraParam*/,
                                  tagLoggerLevel level)
{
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
        const auto it = m_modules.find(std::string_view(module));
        if (it != m_modules.end() && it->second.handle == handle) {
            it->second.level = ScribaLevel(level);
        }
    }
    Scriba_SetMaxSizeKB(handle, maxSizeKB);
}

void LogAssister::UnInitLog(const char* module)
{
    if (module == nullptr) {
        return;
    }
    int32_t handle = -1;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_modules.find(std::string_view(module));
        if (it == m_modules.end()) {
            return;
        }
        handle = it->second.handle;
        m_modules.erase(it);
    }
    // A line that read the handle just before reaches a closed log, which
    // the logging layer ignores.
    Scriba_CloseLog(handle);
}

void LogAssister::DoLogV(const char* module, tagLoggerLevel level, tagCheckLevel check, const char* func, const char* file,
                         int line, const char* fmt, va_list ap)
{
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
    std::string text;
    int formatted = 0;  // a longer line is cut to what fits; that is not a failure
    if (!FormatLogLine(text, formatted, fmt, ap)) {
        return;
    }
    Mask(check, func, text);
    // Looked up only after the hook, which may start or stop the module.
    Emit(check == CHECK_LEVEL_DOTDATA ? Find(module).handle : log.handle, module, level, func, file, line, text);
}

void LogAssister::WriteLine(const char* module, tagLoggerLevel level, tagCheckLevel check, const char* func,
                            const char* file, int line, std::string text)
{
    if (!Alive(module)) {
        return;
    }
    Mask(check, func, text);
    Emit(Find(module).handle, module, level, func, file, line, text);
}

void LogAssister::Mask(tagCheckLevel check, const char* func, std::string& text)
{
    if (check == CHECK_LEVEL_FILTER) {
        text = SensitiveWordFilter::Instance().FilterText(text);
    } else if (check == CHECK_LEVEL_DOTDATA) {
        const DotdataFuncCallback callback = m_dotdata.load();
        if (callback != nullptr) {
            callback(text.c_str(), func);
        }
    }
}

void LogAssister::Emit(int32_t handle, const char* module, tagLoggerLevel level, const char* func, const char* file,
                       int line, const std::string& text)
{
    if (handle < 0) {
        ScribaLog_Write("LogAssister::DoLog", __LINE__, module, "log_assister not found module name.");
        return;
    }
    Scriba_Output(handle, "", static_cast<int>(ScribaLevel(level)), func, file, line, "%s", text.c_str());
}

bool LogAssister::Alive(const char* module)
{
    if (m_alive.load()) {
        return true;
    }
    ScribaLog_Write("LogAssister::DoLog", __LINE__, module, "log_assister m_isAlive == false");
    return false;
}

LogAssister::ModuleLog LogAssister::Find(const char* module)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_modules.find(std::string_view(module));
    return it == m_modules.end() ? ModuleLog{} : it->second;
}

void LogAssister::SetDotdataCallback(DotdataFuncCallback callback)
{
    m_dotdata.store(callback);
}
