#include "platform/scriba/scriba_line_formatter.h"

#include <fmt/format.h>

#include <ctime>

namespace scriba {

namespace {

void put2(char* at, int v) {
    at[0] = static_cast<char>('0' + v / 10 % 10);
    at[1] = static_cast<char>('0' + v % 10);
}

}  // namespace

void LineFormatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
    using std::chrono::duration_cast;
    const auto sinceEpoch = msg.time.time_since_epoch();
    const auto second = duration_cast<std::chrono::seconds>(sinceEpoch);
    if (second != second_) {
        const std::time_t t = static_cast<std::time_t>(second.count());
        std::tm tm{};
        localtime_r(&t, &tm);
        const int year = tm.tm_year + 1900;
        put2(secondText_, year / 100);
        put2(secondText_ + 2, year % 100);
        secondText_[4] = '-';
        put2(secondText_ + 5, tm.tm_mon + 1);
        secondText_[7] = '-';
        put2(secondText_ + 8, tm.tm_mday);
        secondText_[10] = ' ';
        put2(secondText_ + 11, tm.tm_hour);
        secondText_[13] = ':';
        put2(secondText_ + 14, tm.tm_min);
        secondText_[16] = ':';
        put2(secondText_ + 17, tm.tm_sec);
        secondText_[19] = '.';
        second_ = second;
    }
    dest.append(secondText_, secondText_ + sizeof secondText_);
    const int millis = static_cast<int>(duration_cast<std::chrono::milliseconds>(sinceEpoch - second).count());
    const char fraction[6] = {static_cast<char>('0' + millis / 100), static_cast<char>('0' + millis / 10 % 10),
                              static_cast<char>('0' + millis % 10), ' ', '['};
    dest.append(fraction, fraction + 5);
    const fmt::format_int thread(msg.thread_id);
    dest.append(thread.data(), thread.data() + thread.size());
    dest.push_back(']');
    dest.push_back(' ');
    dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
    dest.push_back('\n');
}

std::unique_ptr<spdlog::formatter> LineFormatter::clone() const {
    return std::make_unique<LineFormatter>(*this);
}

}  // namespace scriba
