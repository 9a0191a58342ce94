// Log lines of the media transport: one text line per statement, handed to
// the host's media log callback. Nothing goes to the library trace file.
#pragma once

#include <atomic>
#include <cstdint>
#include <sstream>
#include <string>

#include "zel/media.h"

class MediaLogStream {
public:
    MediaLogStream(const std::string& level, const std::string& file, const std::string& function, int line);
    ~MediaLogStream();
    MediaLogStream(const MediaLogStream&) = delete;
    MediaLogStream& operator=(const MediaLogStream&) = delete;

    template <typename T>
    MediaLogStream& operator<<(const T& value) {
        if (enabled_) stream_ << value;
        return *this;
    }

    // "[" level "]" file-name "(" line ")[" function "]:" message, where the
    // file name is what follows the last backslash of file.
    static std::string FormatLine(const std::string& level, const std::string& file, const std::string& function,
                                  int line, const std::string& message);

private:
    std::ostringstream stream_;
    std::string level;
    std::string file;
    std::string function;
    int line;
    bool enabled_;
};

// Process-wide log callback.
MediaLogCallback MediaGetLogCallback();
MediaLogCallback MediaSetLogCallback(MediaLogCallback cb);

// Throttle of the hot paths: the 1st, 4097th, 8193rd... occurrence passes.
class MediaLogCountThrottle {
public:
    bool Pass() { return (count_.fetch_add(1, std::memory_order_relaxed) % 4096U) == 0; }
    void Reset() { count_.store(0, std::memory_order_relaxed); }

private:
    std::atomic<uint32_t> count_{0};
};

// As the count form, and at most one line per 1000 ms of DREM_GetSystemTime.
class MediaLogCountTimeThrottle {
public:
    bool Pass();
    void Reset();

private:
    std::atomic<uint32_t> count_{0};
    std::atomic<uint64_t> lastMs_{0};
};

// Use: MEDIA_LOG("INFO", kLogFile, "MediaSocket::MediaStopThread") << "text";
// kLogFile is the module's source path as the log shows it, with
// backslashes, e.g. "commonlib\\mediaSocket\\MediaSocket".
#define MEDIA_LOG(level, file, function) MediaLogStream((level), (file), (function), __LINE__)
