// Handles of the logging layer. A writer takes a shared reference to its
// log under the registry lock and writes outside it, so closing a handle
// never frees a logger another thread is using; the file sink itself drops
// the lines that reach it after the close.
#include "platform/scriba/scriba.h"

#include "platform/os_adapter/no_destructor.h"
#include "platform/scriba/scriba_file_sink.h"
#include "platform/scriba/scriba_seam.h"
#include "platform/scriba/scriba_util.h"

#include <fmt/format.h>
#include <spdlog/logger.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <limits>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace {

constexpr int32_t kDefaultMaxSizeKB = 10240;
constexpr int32_t kDefaultFiles = 3;
constexpr int32_t kMaxFiles = 100;
constexpr uint32_t kMaxLevel = 3;

// Both separators name a directory; repeated ones collapse, so "a\b",
// "a/b" and "a//b" are one file and one configuration.
std::string normalisePath(const char* path) {
    std::string out;
    for (const char* p = path; *p != '\0'; ++p) {
        const char c = *p == '\\' ? '/' : *p;
        if (c == '/' && !out.empty() && out.back() == '/') {
            continue;
        }
        out += c;
    }
    return out;
}

std::size_t limitBytes(int32_t maxSizeKB) {
    return static_cast<std::size_t>(maxSizeKB > 0 ? maxSizeKB : kDefaultMaxSizeKB) * 1024U;
}

std::size_t rotatedFiles(int32_t extraParam) {
    return static_cast<std::size_t>(extraParam > 0 ? std::min(extraParam, kMaxFiles) : kDefaultFiles);
}

spdlog::level::level_enum lineLevel(int level) {
    switch (level) {
        case 0:
            return spdlog::level::err;
        case 1:
            return spdlog::level::warn;
        case 2:
            return spdlog::level::info;
        default:
            return spdlog::level::debug;
    }
}

class Log {
public:
    Log(const std::string& path, int32_t maxSizeKB, int32_t extraParam, uint32_t level)
        : sink_(std::make_shared<scriba::ReopenableFileSink>(path, limitBytes(maxSizeKB), rotatedFiles(extraParam))),
          logger_("scriba", sink_),
          path_(path),
          maxSizeKB_(maxSizeKB),
          files_(rotatedFiles(extraParam)),
          level_(std::min(level, kMaxLevel)) {
        logger_.set_level(spdlog::level::trace);  // the print level is tested before formatting
        logger_.flush_on(spdlog::level::off);     // the sink flushes each line itself
        logger_.set_error_handler([](const std::string&) {});
    }

    bool wants(int level) const {
        return static_cast<uint32_t>(std::max(level, 0)) <= level_.load(std::memory_order_relaxed);
    }
    void write(int level, std::string_view line) { logger_.log(lineLevel(level), line); }
    void setLevel(uint32_t level) { level_.store(std::min(level, kMaxLevel), std::memory_order_relaxed); }

    bool setMaxSizeKB(int32_t maxSizeKB) {
        std::lock_guard<std::mutex> lock(configMutex_);
        if (!sink_->reopen(path_, limitBytes(maxSizeKB), files_)) {
            return false;
        }
        maxSizeKB_ = maxSizeKB;
        return true;
    }

    bool setPath(const std::string& path) {
        std::lock_guard<std::mutex> lock(configMutex_);
        if (!sink_->reopen(path, limitBytes(maxSizeKB_), files_)) {
            return false;
        }
        path_ = path;
        return true;
    }

    void close() { sink_->close(); }

    void describe(ScribaSeamLogInfo& info) {
        std::lock_guard<std::mutex> lock(configMutex_);
        info.path = path_;
        info.maxSizeKB = maxSizeKB_;
        info.maxBytes = limitBytes(maxSizeKB_);
        info.files = static_cast<uint32_t>(files_);
        info.level = level_.load(std::memory_order_relaxed);
    }

private:
    // Must stay declared before logger_: members are initialised in declaration order, and logger_
    // is built from this pointer.
    std::shared_ptr<scriba::ReopenableFileSink> sink_;
    spdlog::logger logger_;
    std::mutex configMutex_;
    std::string path_;
    int32_t maxSizeKB_;
    std::size_t files_;
    std::atomic<uint32_t> level_;
};

class Registry {
public:
    int32_t add(std::shared_ptr<Log> log) {
        std::unique_lock<std::shared_mutex> lock(mutex_);
        if (next_ == std::numeric_limits<int32_t>::max()) {
            return -1;  // handles are never reused
        }
        const int32_t handle = next_++;
        logs_.emplace(handle, std::move(log));
        return handle;
    }

    std::shared_ptr<Log> find(int32_t handle) {
        if (handle <= 0) {
            return nullptr;
        }
        std::shared_lock<std::shared_mutex> lock(mutex_);
        const auto it = logs_.find(handle);
        return it == logs_.end() ? nullptr : it->second;
    }

    std::shared_ptr<Log> remove(int32_t handle) {
        std::unique_lock<std::shared_mutex> lock(mutex_);
        const auto it = logs_.find(handle);
        if (it == logs_.end()) {
            return nullptr;
        }
        std::shared_ptr<Log> log = std::move(it->second);
        logs_.erase(it);
        return log;
    }

private:
    std::shared_mutex mutex_;
    std::unordered_map<int32_t, std::shared_ptr<Log>> logs_;
    int32_t next_ = 1;
};

// Trace lines are written from static destructors that may run after this
// one's would have.
Registry& registry() {
    static drem_util::NoDestructor<Registry> r;
    return r.get();
}

// One line as it goes to the file; the usual line needs no heap block.
using Entry = fmt::basic_memory_buffer<char, 640>;

// Appends the formatted text to out, formatting straight into its free room
// and a second time only when the text is longer than that room.
void appendFormatted(Entry& out, const char* fmt, va_list ap) {
    const std::size_t at = out.size();
    out.reserve(at + 512);
    va_list again;
    va_copy(again, ap);
    const std::size_t room = out.capacity() - at;
    out.resize(out.capacity());
    const int n = std::vsnprintf(out.data() + at, room, fmt, ap);
    if (n < 0) {
        out.resize(at);
    } else if (static_cast<std::size_t>(n) < room) {
        out.resize(at + static_cast<std::size_t>(n));
    } else {
        out.resize(at + static_cast<std::size_t>(n) + 1);
        std::vsnprintf(out.data() + at, static_cast<std::size_t>(n) + 1, fmt, again);
        out.resize(at + static_cast<std::size_t>(n));
    }
    va_end(again);
}

// "[level] module func(file:line) " in front of the text of every line.
void appendPrefix(Entry& entry, const char* module, int level, const char* func, const char* file, int line) {
    const auto append = [&entry](std::string_view text) { entry.append(text.data(), text.data() + text.size()); };
    // the levels carry no names: the line shows the number
    append("[");
    append(fmt::format_int(std::max(level, 0)).c_str());
    append("] ");
    const std::string_view mod = scriba::orEmpty(module);
    if (!mod.empty()) {
        append(mod);
        append(" ");
    }
    append(scriba::orEmpty(func));
    append("(");
    append(scriba::orEmpty(file));
    append(":");
    append(fmt::format_int(line).c_str());
    append(") ");
}

// The open log of handle when it keeps lines of level; null otherwise, with
// rc telling a dropped line (0) from an unknown handle (-1).
std::shared_ptr<Log> writerFor(int32_t handle, int level, int& rc) {
    std::shared_ptr<Log> log = registry().find(handle);
    rc = log ? 0 : -1;
    if (log && !log->wants(level)) {
        log.reset();
    }
    return log;
}

// One line of the log behind handle: the prefix, then what fill appends.
template <typename Fill>
int writeLine(int32_t handle, const char* module, int level, const char* func, const char* file, int line,
              Fill&& fill) {
    try {
        int rc = 0;
        const std::shared_ptr<Log> log = writerFor(handle, level, rc);
        if (!log) {
            return rc;
        }
        Entry entry;
        appendPrefix(entry, module, level, func, file, line);
        fill(entry);
        log->write(level, std::string_view(entry.data(), entry.size()));
        return 0;
    } catch (const std::exception&) {
        return -1;
    }
}

}  // namespace

int32_t Scriba_StartLog(const ScribaLogParam* param) {
    if (param == nullptr || param->path == nullptr || param->path[0] == '\0') {
        return -1;
    }
    try {
        auto log = std::make_shared<Log>(normalisePath(param->path), param->maxSizeKB, param->extraParam, param->level);
        const int32_t handle = registry().add(log);
        if (handle < 0) {
            log->close();
        }
        return handle;
    } catch (const std::exception&) {
        return -1;  // the file could not be opened, or no memory
    }
}

int Scriba_Outputf(int32_t handle, const char* module, int level, const char* func, const char* file, int line,
                   const char* fmt, va_list ap) {
    if (handle <= 0 || fmt == nullptr) {
        return -1;
    }
    return writeLine(handle, module, level, func, file, line, [&](Entry& entry) { appendFormatted(entry, fmt, ap); });
}

int Scriba_OutputText(int32_t handle, const char* module, int level, const char* func, const char* file, int line,
                      const char* text, size_t length) {
    if (handle <= 0 || (text == nullptr && length != 0)) {
        return -1;
    }
    return writeLine(handle, module, level, func, file, line, [&](Entry& entry) { entry.append(text, text + length); });
}

int Scriba_Output(int32_t handle, const char* module, int level, const char* func, const char* file, int line,
                  const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int rc = Scriba_Outputf(handle, module, level, func, file, line, fmt, ap);
    va_end(ap);
    return rc;
}

int Scriba_SetPrintLevel(int32_t handle, uint32_t level) {
    const std::shared_ptr<Log> log = registry().find(handle);
    if (!log) {
        return -1;
    }
    log->setLevel(level);
    return 0;
}

int Scriba_SetMaxSizeKB(int32_t handle, int32_t maxSizeKB) {
    try {
        const std::shared_ptr<Log> log = registry().find(handle);
        return log && log->setMaxSizeKB(maxSizeKB) ? 0 : -1;
    } catch (const std::exception&) {
        return -1;
    }
}

int Scriba_SetLogPath(int32_t handle, const char* path) {
    if (path == nullptr || path[0] == '\0') {
        return -1;
    }
    try {
        const std::shared_ptr<Log> log = registry().find(handle);
        return log && log->setPath(normalisePath(path)) ? 0 : -1;
    } catch (const std::exception&) {
        return -1;
    }
}

int Scriba_CloseLog(int32_t handle) {
    const std::shared_ptr<Log> log = registry().remove(handle);
    if (!log) {
        return -1;
    }
    log->close();
    return 0;
}

bool ScribaSeam_Describe(int32_t handle, ScribaSeamLogInfo& info) {
    const std::shared_ptr<Log> log = registry().find(handle);
    if (!log) {
        return false;
    }
    log->describe(info);
    return true;
}
