#include "commonlib/nettools/httptunnel/http_answer_reader.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>

#include "platform/os_adapter/drem_os.h"
#include "platform/vardex/vardex.h"

namespace {

// Bytes one read_header or skip_body call takes at most, so that a peer that
// never stops sending cannot hold the caller.
constexpr size_t kReadBudget = 64 * 1024;
constexpr uint32_t kBlankLine = 0x0D0A0D0A;  // "\r\n\r\n"

bool equal_ci(char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
}

}  // namespace

bool http_contains_ci(std::string_view text, std::string_view needle) {
    return std::search(text.begin(), text.end(), needle.begin(), needle.end(), equal_ci) != text.end();
}

std::string_view http_answer_for_log(std::string_view answer, size_t max_len) {
    static constexpr std::string_view kField = "proxy-authenticate:";
    const auto field = std::search(answer.begin(), answer.end(), kField.begin(), kField.end(), equal_ci);
    size_t cut = answer.size();
    if (field != answer.end()) {
        size_t i = static_cast<size_t>(field - answer.begin()) + kField.size();
        while (i < answer.size() && (answer[i] == ' ' || answer[i] == '\t')) {
            ++i;
        }
        while (i < answer.size() && answer[i] != ' ' && answer[i] != '\t' && answer[i] != '\r' && answer[i] != '\n') {
            ++i;
        }
        cut = i;
    }
    return answer.substr(0, std::min(cut, max_len));
}

HttpAnswerReader::HttpAnswerReader(HttpTunnelRecvFunc recv_fn, int fd, char* header, size_t capacity)
    : m_recv_fn(recv_fn), m_fd(fd), m_header(header), m_capacity(capacity) {}

int HttpAnswerReader::read_some(char* buf, int len) {
    if (m_closed) {
        return 0;
    }
    const int n = m_recv_fn != nullptr ? m_recv_fn(buf, len) : DREM_Recv(m_fd, buf, len, 0);
    if (n == 0) {
        m_closed = true;
    } else if (n < 0 && m_recv_fn == nullptr) {
        const int err = DREM_GetLastSocketErr();
        m_closed = err == DREM_WSAECONNRESET || err == DREM_WSAECONNABORTED || err == DREM_WSAENOTCONN ||
                   err == DREM_WSAENOTSOCK || err == DREM_WSAESHUTDOWN;
    }
    return n;
}

bool HttpAnswerReader::read_header() {
    if (m_complete) {
        return true;
    }
    if (!skip_body()) {
        return false;
    }
    // One byte at a time: nothing past the blank line may be taken from the
    // connection.
    for (size_t taken = 0; taken < kReadBudget; ++taken) {
        char byte = 0;
        if (read_some(&byte, 1) != 1) {
            return false;
        }
        if (m_len + 1 < m_capacity) {
            m_header[m_len++] = byte;
            m_header[m_len] = '\0';
        }
        header_byte(byte);
        m_tail = (m_tail << 8) | static_cast<unsigned char>(byte);
        if (m_tail == kBlankLine) {
            m_complete = true;
            start_body();
            return true;
        }
    }
    return false;
}

std::string_view HttpAnswerReader::header() const {
    return std::string_view(m_header, strnlen(m_header, m_len));
}

void HttpAnswerReader::header_byte(char byte) {
    // m_tail still ends with the byte before this one.
    if (byte == '\n' && m_line_len > 0 && (m_tail & 0xFF) == '\r') {
        --m_line_len;  // the CR
        header_line();
        m_line_len = 0;
        return;
    }
    if (m_line_len < kLineKeep) {
        m_line[m_line_len] = byte;
    }
    ++m_line_len;
}

void HttpAnswerReader::header_line() {
    const bool whole = m_line_len <= kLineKeep;
    const std::string_view line(m_line, std::min(m_line_len, kLineKeep));
    if (line.empty()) {
        return;
    }
    Framing& f = m_framing;
    if (!f.status_seen) {
        f.status_seen = true;
        // The version is case-sensitive; the code follows the first space.
        f.http10 = line.substr(0, 9) == "HTTP/1.0 ";
        const size_t space = line.find(' ');
        f.success = space != std::string_view::npos && space + 1 < line.size() && line[space + 1] == '2';
        return;
    }
    static constexpr std::string_view kLength = "content-length:";
    static constexpr std::string_view kCoding = "transfer-encoding:";
    auto starts_with_ci = [&line](std::string_view name) {
        return line.size() >= name.size() && std::equal(name.begin(), name.end(), line.begin(), equal_ci);
    };
    if (starts_with_ci(kLength)) {
        if (!whole) {
            f.broken = true;
            return;
        }
        if (f.has_length) {
            return;  // the first one counts
        }
        f.has_length = true;
        size_t i = kLength.size();
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) {
            ++i;
        }
        uint64_t value = 0;
        for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
            const uint64_t digit = static_cast<uint64_t>(line[i] - '0');
            if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
                value = std::numeric_limits<uint64_t>::max();
                break;
            }
            value = value * 10 + digit;
        }
        f.length = value;
    } else if (starts_with_ci(kCoding)) {
        f.has_coding = true;
        if (!whole) {
            f.broken = true;
            return;
        }
        // Codings apply in the order listed: only the last one says how the
        // body ends. Several fields form one list.
        std::string_view codings = line.substr(kCoding.size());
        const size_t comma = codings.rfind(',');
        std::string_view last = comma == std::string_view::npos ? codings : codings.substr(comma + 1);
        while (!last.empty() && (last.front() == ' ' || last.front() == '\t')) {
            last.remove_prefix(1);
        }
        while (!last.empty() && (last.back() == ' ' || last.back() == '\t')) {
            last.remove_suffix(1);
        }
        static constexpr std::string_view kChunked = "chunked";
        f.chunked_last =
            last.size() == kChunked.size() && std::equal(kChunked.begin(), kChunked.end(), last.begin(), equal_ci);
    }
}

void HttpAnswerReader::start_body() {
    const Framing f = m_framing;
    m_framing = Framing();
    m_line_len = 0;
    m_body = Body::None;
    m_body_left = 0;
    // A 2xx answer to CONNECT has no body: what follows is the target's.
    if (f.success) {
        return;
    }
    if (f.broken) {
        m_failed = true;
    } else if (f.has_coding) {
        // A transfer coding wins over Content-Length. In HTTP/1.0 it means
        // the framing cannot be trusted; a final coding other than chunked
        // ends only with the connection.
        if (f.http10 || !f.chunked_last) {
            m_failed = true;
        } else {
            m_body = Body::Chunked;
            m_chunked.reset();
        }
    } else if (f.has_length) {
        m_body = Body::Length;
        m_body_left = f.length;
    }
}

bool HttpAnswerReader::skip_body() {
    size_t taken = 0;
    if (m_failed) {
        return false;
    }
    switch (m_body) {
        case Body::None:
            return true;
        case Body::Length:
            return skip_length(taken);
        case Body::Chunked:
            return skip_chunked(taken);
    }
    return false;
}

bool HttpAnswerReader::skip_length(size_t& taken) {
    char scratch[1024];
    while (m_body_left != 0 && taken < kReadBudget) {
        const int want = static_cast<int>(std::min<uint64_t>(m_body_left, sizeof(scratch)));
        const int n = read_some(scratch, want);
        if (n <= 0) {
            break;
        }
        const size_t got = std::min<size_t>(static_cast<size_t>(n), static_cast<size_t>(want));
        m_body_left -= got;
        taken += got;
    }
    if (m_body_left != 0) {
        return false;
    }
    m_body = Body::None;
    return true;
}

bool HttpAnswerReader::skip_chunked(size_t& taken) {
    char scratch[1024];
    while (taken < kReadBudget) {
        switch (m_chunked.want()) {
            case HttpChunkedBody::Want::Done:
                m_body = Body::None;
                return true;
            case HttpChunkedBody::Want::Malformed:
                m_failed = true;
                return false;
            case HttpChunkedBody::Want::Data: {
                const int want = static_cast<int>(std::min<uint64_t>(m_chunked.data_left(), sizeof(scratch)));
                const int n = read_some(scratch, want);
                if (n <= 0) {
                    return false;
                }
                const size_t got = std::min<size_t>(static_cast<size_t>(n), static_cast<size_t>(want));
                m_chunked.take_data(got);
                taken += got;
                break;
            }
            case HttpChunkedBody::Want::FramingByte: {
                // One byte at a time: the body's end must not be overrun.
                char byte = 0;
                if (read_some(&byte, 1) != 1) {
                    return false;
                }
                m_chunked.take_byte(byte);
                ++taken;
                break;
            }
        }
    }
    return false;
}

void HttpAnswerReader::next_answer() {
    memset_s(m_header, m_capacity, 0, m_capacity);
    m_len = 0;
    m_tail = 0;
    m_complete = false;
    m_line_len = 0;
    m_framing = Framing();
}
