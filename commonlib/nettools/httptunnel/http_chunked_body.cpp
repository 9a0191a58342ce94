#include "commonlib/nettools/httptunnel/http_chunked_body.h"

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// Control characters other than HTAB have no place in a size line or a
// trailer line (CR and LF are handled before this is asked).
bool is_control(char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t') || u == 0x7F;
}

}  // namespace

HttpChunkedBody::Want HttpChunkedBody::want() const {
    switch (m_state) {
        case State::Data:
            return Want::Data;
        case State::Done:
            return Want::Done;
        case State::Malformed:
            return Want::Malformed;
        default:
            return Want::FramingByte;
    }
}

void HttpChunkedBody::size_line_byte() {
    if (++m_line > kMaxSizeLine) {
        m_state = State::Malformed;
    }
}

void HttpChunkedBody::take_byte(char byte) {
    switch (m_state) {
        case State::Size: {
            const int digit = hex_value(byte);
            if (digit >= 0) {
                if (m_size > (UINT64_MAX >> 4)) {
                    m_state = State::Malformed;
                    return;
                }
                m_size = (m_size << 4) | static_cast<uint64_t>(digit);
                ++m_digits;
                size_line_byte();
                return;
            }
            if (m_digits == 0) {
                m_state = State::Malformed;
                return;
            }
            m_state = State::AfterSize;
            take_byte(byte);
            return;
        }
        case State::AfterSize:
            if (byte == '\r') {
                m_state = State::SizeLineEnd;
            } else if (byte == ';') {
                m_state = State::Extension;
                size_line_byte();
            } else if (is_blank(byte)) {
                size_line_byte();
            } else {
                m_state = State::Malformed;
            }
            return;
        case State::Extension:
            if (byte == '\r') {
                m_state = State::SizeLineEnd;
            } else if (is_control(byte)) {
                m_state = State::Malformed;
            } else {
                size_line_byte();
            }
            return;
        case State::SizeLineEnd:
            if (byte != '\n') {
                m_state = State::Malformed;
            } else if (m_size == 0) {
                m_state = State::TrailerStart;
            } else {
                m_data_left = m_size;
                m_state = State::Data;
            }
            return;
        case State::DataCr:
            m_state = byte == '\r' ? State::DataLf : State::Malformed;
            return;
        case State::DataLf:
            if (byte == '\n') {
                m_state = State::Size;
                m_size = 0;
                m_digits = 0;
                m_line = 0;
            } else {
                m_state = State::Malformed;
            }
            return;
        case State::TrailerStart:
        case State::Trailer:
            if (byte == '\r') {
                m_state = m_state == State::TrailerStart ? State::EndLf : State::TrailerLf;
            } else if (is_control(byte) || ++m_trailer > kMaxTrailer) {
                m_state = State::Malformed;
            } else {
                m_state = State::Trailer;
            }
            return;
        case State::TrailerLf:
            m_state = byte == '\n' ? State::TrailerStart : State::Malformed;
            return;
        case State::EndLf:
            m_state = byte == '\n' ? State::Done : State::Malformed;
            return;
        case State::Data:
        case State::Done:
        case State::Malformed:
            // Not asked for a framing byte: a caller's fault, never the peer's.
            m_state = State::Malformed;
            return;
    }
}

void HttpChunkedBody::take_data(uint64_t n) {
    if (m_state != State::Data || n > m_data_left) {
        m_state = State::Malformed;
        return;
    }
    m_data_left -= n;
    if (m_data_left == 0) {
        m_state = State::DataCr;
    }
}
