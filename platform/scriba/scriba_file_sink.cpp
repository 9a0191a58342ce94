#include "platform/scriba/scriba_file_sink.h"

#include "platform/scriba/scriba_line_formatter.h"

#include <spdlog/pattern_formatter.h>

#include <filesystem>
#include <system_error>

namespace scriba {

ReopenableFileSink::ReopenableFileSink(const std::string& path, std::size_t maxBytes, std::size_t files)
    : formatter_(std::make_unique<LineFormatter>()),
      file_(open(path, maxBytes, files)),
      path_(path),
      maxBytes_(maxBytes),
      files_(files) {}

std::unique_ptr<ReopenableFileSink::FileSink> ReopenableFileSink::open(const std::string& path, std::size_t maxBytes,
                                                                       std::size_t files) const {
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);  // a failure shows when the file is opened
    }
    auto file = std::make_unique<FileSink>(path, maxBytes, files);
    file->set_formatter(formatter_->clone());
    return file;
}

void ReopenableFileSink::log(const spdlog::details::log_msg& msg) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (file_) {
        file_->log(msg);
        file_->flush();
    }
}

void ReopenableFileSink::flush() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (file_) {
        file_->flush();
    }
}

void ReopenableFileSink::set_pattern(const std::string& pattern) {
    set_formatter(std::make_unique<spdlog::pattern_formatter>(pattern));
}

void ReopenableFileSink::set_formatter(std::unique_ptr<spdlog::formatter> formatter) {
    std::lock_guard<std::mutex> lock(mutex_);
    formatter_ = std::move(formatter);
    if (file_) {
        file_->set_formatter(formatter_->clone());
    }
}

bool ReopenableFileSink::reopen(const std::string& path, std::size_t maxBytes, std::size_t files) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!file_) {
        return false;
    }
    if (path == path_ && maxBytes == maxBytes_ && files == files_) {
        return true;
    }
    file_->flush();
    try {
        file_ = open(path, maxBytes, files);
    } catch (const std::exception&) {
        return false;
    }
    path_ = path;
    maxBytes_ = maxBytes;
    files_ = files;
    return true;
}

void ReopenableFileSink::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (file_) {
        file_->flush();
        file_.reset();
    }
}

}  // namespace scriba
