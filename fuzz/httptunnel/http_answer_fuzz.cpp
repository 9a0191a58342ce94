// The tunnel's reading of proxy answers: headers, bodies announced by
// Content-Length or sent chunked, and the phrases searched in them, from
// arbitrary bytes handed out in arbitrary pieces.
//
// An input that starts with 0xC0 (no HTTP answer does) is not fed as it is:
// the rest of it shapes a well-formed chunked 407 page (sizes, extensions,
// data, trailer), followed by a 200 header and one byte for the target. The
// reader must then end the page exactly where it ends, and read the 200
// whole, whatever the data and the pieces.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "commonlib/nettools/httptunnel/http_answer_reader.h"

namespace {

const uint8_t* g_data = nullptr;
size_t g_size = 0;
size_t g_pos = 0;
uint32_t g_piece_seed = 0;  // 0: piece lengths come from the stream itself

// Each piece's length comes from its first byte, or in the shaped mode from
// a generator of its own.
int fuzz_recv(char* buffer, int length) {
    if (g_pos >= g_size || length <= 0) {
        return 0;
    }
    size_t piece = 0;
    if (g_piece_seed == 0) {
        piece = 1 + g_data[g_pos] % 64;
    } else {
        g_piece_seed ^= g_piece_seed << 13;
        g_piece_seed ^= g_piece_seed >> 17;
        g_piece_seed ^= g_piece_seed << 5;
        piece = 1 + g_piece_seed % 97;
    }
    piece = std::min({piece, g_size - g_pos, static_cast<size_t>(length)});
    std::memcpy(buffer, g_data + g_pos, piece);
    g_pos += piece;
    return static_cast<int>(piece);
}

void check_header(const char* header, size_t capacity, std::string_view text) {
    // The text stays inside the buffer and is terminated there.
    if (text.size() >= capacity || header[text.size()] != '\0') {
        __builtin_trap();
    }
}

void run_raw(const uint8_t* data, size_t size) {
    g_data = data;
    g_size = size;
    g_pos = 0;
    g_piece_seed = 0;
    char header[1200];
    std::memset(header, 0x55, sizeof(header));
    HttpAnswerReader reader(&fuzz_recv, -1, header, sizeof(header));
    for (int round = 0; round < 64 && g_pos < g_size; ++round) {
        if (reader.read_header()) {
            const std::string_view text = reader.header();
            check_header(header, sizeof(header), text);
            (void)http_contains_ci(text, "200 connection established");
            (void)http_contains_ci(text, "403 unauthorized");
            (void)text.find("Proxy-Authenticate: NTLM ");
            reader.skip_body();
            reader.next_answer();
        }
        if (reader.failed()) {
            // Nothing after a body without an end is read as an answer.
            if (reader.read_header() || reader.skip_body()) {
                __builtin_trap();
            }
            break;
        }
    }
}

// Takes the shaping bytes one by one; 0 once they run out.
class Shaper {
public:
    Shaper(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint8_t take() { return pos_ < size_ ? data_[pos_++] : 0; }
    bool flag() { return (take() & 1) != 0; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

std::string hex(uint32_t value, bool upper, int zeros) {
    static const char* const kLower = "0123456789abcdef";
    static const char* const kUpper = "0123456789ABCDEF";
    std::string digits;
    do {
        digits.insert(digits.begin(), (upper ? kUpper : kLower)[value & 0xF]);
        value >>= 4;
    } while (value != 0);
    return std::string(static_cast<size_t>(zeros), '0') + digits;
}

std::string extension(Shaper& s) {
    std::string ext;
    const int count = s.take() % 3;
    for (int i = 0; i < count; ++i) {
        ext += s.flag() ? " ;" : ";";
        ext += "n" + std::to_string(i);
        switch (s.take() % 3) {
            case 0:
                break;
            case 1:
                ext += "=v";
                break;
            default:
                ext += "=\"a;b c\"";
                break;
        }
    }
    return ext;
}

// Any byte but CR, LF and the other control characters.
char field_byte(uint8_t b) {
    return (b < 0x20 && b != '\t') || b == 0x7F ? 'x' : static_cast<char>(b);
}

void run_shaped(const uint8_t* data, size_t size) {
    static constexpr std::string_view kNext = "HTTP/1.1 200 Connection established\r\n\r\n";
    Shaper s(data, size);
    std::string stream = "HTTP/1.1 407 Proxy Authentication Required\r\n";
    if (s.flag()) {
        stream += "Content-Length: " + std::to_string(s.take()) + "\r\n";  // chunked wins
    }
    stream += s.flag() ? "transfer-encoding: gzip, CHUNKED\r\n\r\n" : "Transfer-Encoding: chunked\r\n\r\n";
    const int chunks = s.take() % 8;
    for (int c = 0; c < chunks; ++c) {
        const uint8_t kind = s.take();
        const uint32_t len = 1 + ((kind & 0x80) != 0 ? s.take() * 64U : s.take() % 200U);
        stream += hex(len, (kind & 1) != 0, (kind >> 1) % 3) + extension(s) + "\r\n";
        for (uint32_t i = 0; i < len; ++i) {
            stream += static_cast<char>(s.take());  // data may hold anything, CRLF and headers too
        }
        stream += "\r\n";
    }
    stream += std::string(s.take() % 3, '0') + "0" + extension(s) + "\r\n";
    const int trailers = s.take() % 3;
    for (int t = 0; t < trailers; ++t) {
        stream += "X-T" + std::to_string(t) + ":";
        const int n = s.take() % 16;
        for (int i = 0; i < n; ++i) {
            stream += field_byte(s.take());
        }
        stream += "\r\n";
    }
    stream += "\r\n";
    stream += kNext;
    stream += 'T';

    g_data = reinterpret_cast<const uint8_t*>(stream.data());
    g_size = stream.size();
    g_pos = 0;
    g_piece_seed = 0x9E3779B9U ^ static_cast<uint32_t>(size);
    char header[1200];
    HttpAnswerReader reader(&fuzz_recv, -1, header, sizeof(header));
    // Every call that is not done takes at least one byte, so the stream's
    // length bounds the calls.
    size_t calls = 0;
    while (!reader.read_header()) {
        if (++calls > stream.size()) {
            __builtin_trap();
        }
    }
    if (reader.header().substr(0, 12) != "HTTP/1.1 407") {
        __builtin_trap();
    }
    while (!reader.skip_body()) {
        if (reader.failed() || ++calls > stream.size()) {
            __builtin_trap();
        }
    }
    reader.next_answer();
    while (!reader.read_header()) {
        if (reader.failed() || ++calls > stream.size()) {
            __builtin_trap();
        }
    }
    check_header(header, sizeof(header), reader.header());
    if (reader.header() != kNext || g_size - g_pos != 1) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 0 && data[0] == 0xC0) {
        run_shaped(data + 1, size - 1);
    } else {
        run_raw(data, size);
    }
    return 0;
}
