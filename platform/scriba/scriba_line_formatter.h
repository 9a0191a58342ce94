// The layout of a line in a log file, "YYYY-mm-dd HH:MM:SS.mmm [thread] "
// followed by the text and a line end, local time. Written without spdlog's
// pattern machinery: the date and time up to the second are kept from the
// previous line and the rest is appended directly, since every line of
// every log goes through here.
#pragma once

#include <spdlog/formatter.h>

#include <chrono>
#include <memory>

namespace scriba {

class LineFormatter final : public spdlog::formatter {
public:
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
    std::unique_ptr<spdlog::formatter> clone() const override;

private:
    std::chrono::seconds second_{-1};  // the second that secondText_ shows
    char secondText_[20] = {};         // "YYYY-mm-dd HH:MM:SS."
};

}  // namespace scriba
