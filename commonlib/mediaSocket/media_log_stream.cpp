#include "commonlib/mediaSocket/media_log_stream.h"

#include <cstring>

#include "platform/os_adapter/drem_os.h"

namespace {
std::atomic<MediaLogCallback> g_logCallback{nullptr};
}

MediaLogCallback MediaGetLogCallback() {
    return g_logCallback.load(std::memory_order_acquire);
}

// DEBUG lines never reach the host, and without a callback there is nobody
// to format for.
bool MediaLogWanted(const char* level) {
    return MediaGetLogCallback() != nullptr && std::strcmp(level, "DEBUG") != 0;
}

// Returns the callback just set, not the one it replaced.
MediaLogCallback MediaSetLogCallback(MediaLogCallback cb) {
    g_logCallback.store(cb, std::memory_order_release);
    return cb;
}

ZEL_CAPI MediaLogCallback DREM_MediaSetLogCallback(MediaLogCallback cb) {
    return MediaSetLogCallback(cb);
}

MediaLogStream::MediaLogStream(const std::string& level, const std::string& file, const std::string& function, int line)
    : level(level), file(file), function(function), line(line), enabled_(MediaLogWanted(level.c_str())) {}

MediaLogStream::~MediaLogStream() {
    if (!enabled_) return;
    // Loaded again because the callback may have been cleared since the constructor looked; one
    // local copy serves both the null test and the call.
    MediaLogCallback cb = MediaGetLogCallback();
    if (cb == nullptr) return;
    try {
        const std::string text = FormatLine(level, file, function, line, stream_.str());
        cb(text.c_str());
    } catch (...) {
        // A log line is never worth an exception on a media thread.
    }
}

std::string MediaLogStream::FormatLine(const std::string& level, const std::string& file, const std::string& function,
                                       int line, const std::string& message) {
    const std::string::size_type cut = file.rfind('\\');
    const std::string name = (cut == std::string::npos) ? file : file.substr(cut + 1);
    std::string out;
    out.reserve(level.size() + name.size() + function.size() + message.size() + 20);
    out += '[';
    out += level;
    out += ']';
    out += name;
    out += '(';
    out += std::to_string(line);
    out += ")[";
    out += function;
    out += "]:";
    out += message;
    return out;
}

namespace media {

namespace {
template <typename AtomicTime>
bool TimePasses(AtomicTime& lastLogMs, LogTimeRule rule) {
    const uint64_t now = DREM_GetSystemTime();
    uint64_t last = lastLogMs.load(std::memory_order_relaxed);
    // With last at 5000, a now of 6000 passes AtLeast1000 but not MoreThan1000, which needs 6001.
    const bool due = (rule == LogTimeRule::MoreThan1000) ? (now > last + 1000) : (now >= last + 1000);
    if (!due) return false;
    return lastLogMs.compare_exchange_strong(last, now, std::memory_order_relaxed);
}
}  // namespace

bool TimeFormPasses(std::atomic<uint64_t>& lastLogMs, LogTimeRule rule) {
    return TimePasses(lastLogMs, rule);
}

bool TimeFormPasses(std::atomic_ref<uint64_t> lastLogMs, LogTimeRule rule) {
    return TimePasses(lastLogMs, rule);
}

}  // namespace media
