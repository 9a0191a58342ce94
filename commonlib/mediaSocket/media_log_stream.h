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
// Whether a line of this level would reach anybody; lets a statement skip
// building its text.
bool MediaLogWanted(const char* level);

namespace media {

// Count form of the hot-path throttles: the occurrence whose counter value
// before it is a multiple of 4096 is logged (the 1st, 4097th, 8193rd...).
inline bool CountFormPasses(uint32_t countBefore) {
    return countBefore % 4096U == 0;
}

// Time part of the count-and-time form: the sites differ in whether the
// 1000 ms must be exceeded or only reached. On a pass the stored time is
// set to now; of two threads passing at once only one wins.
enum class LogTimeRule { MoreThan1000, AtLeast1000 };
bool TimeFormPasses(std::atomic<uint64_t>& lastLogMs, LogTimeRule rule);
bool TimeFormPasses(std::atomic_ref<uint64_t> lastLogMs, LogTimeRule rule);

}  // namespace media

// Use: MEDIA_LOG("INFO", kLogFile, "MediaSocket::MediaStopThread") << "text";
// kLogFile is the module's source path as the log shows it, with
// backslashes, e.g. "commonlib\\mediaSocket\\MediaSocket". Nothing is
// formatted when the line would go nowhere.
#define MEDIA_LOG(level, file, function)                                                         \
    for (bool media_log_once_ = MediaLogWanted(level); media_log_once_; media_log_once_ = false) \
    MediaLogStream((level), (file), (function), __LINE__)
