// A file sink whose file, size limit and rotation can be changed while
// other threads write through it, and which can be closed for good. Every
// write, change and close is serialised by one mutex, so a line is either
// fully in the old file, fully in the new one, or (after close) dropped.
// Each line is flushed to the file under the same lock that wrote it, so a
// reader of the file sees every line at once.
#pragma once

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/sink.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

namespace scriba {

class ReopenableFileSink final : public spdlog::sinks::sink {
public:
    ReopenableFileSink(const std::string& path, std::size_t maxBytes, std::size_t files);

    void log(const spdlog::details::log_msg& msg) override;
    void flush() override;
    void set_pattern(const std::string& pattern) override;
    void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override;

    // Switches to the new file and limits; on failure the old file stays
    // in use and false is returned.
    bool reopen(const std::string& path, std::size_t maxBytes, std::size_t files);
    void close();

private:
    using FileSink = spdlog::sinks::rotating_file_sink_st;
    std::unique_ptr<FileSink> open(const std::string& path, std::size_t maxBytes, std::size_t files) const;

    std::mutex mutex_;
    std::unique_ptr<spdlog::formatter> formatter_;
    std::unique_ptr<FileSink> file_;
    std::string path_;
    std::size_t maxBytes_ = 0;
    std::size_t files_ = 0;
};

}  // namespace scriba
