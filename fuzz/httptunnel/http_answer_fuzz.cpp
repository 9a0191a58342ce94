// The tunnel's reading of proxy answers: headers, bodies announced by
// Content-Length and the phrases searched in them, from arbitrary bytes
// handed out in arbitrary pieces.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>

#include "commonlib/nettools/httptunnel/http_answer_reader.h"

namespace {

const uint8_t* g_data = nullptr;
size_t g_size = 0;
size_t g_pos = 0;

// The first byte of each piece says how long the piece is.
int fuzz_recv(char* buffer, int length)
{
    if (g_pos >= g_size || length <= 0) {
        return 0;
    }
    size_t piece = 1 + g_data[g_pos] % 64;
    piece = std::min({piece, g_size - g_pos, static_cast<size_t>(length)});
    std::memcpy(buffer, g_data + g_pos, piece);
    g_pos += piece;
    return static_cast<int>(piece);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    g_data = data;
    g_size = size;
    g_pos = 0;
    char header[1200];
    std::memset(header, 0x55, sizeof(header));
    HttpAnswerReader reader(&fuzz_recv, -1, header, sizeof(header));
    for (int round = 0; round < 64 && g_pos < g_size; ++round) {
        if (reader.read_header()) {
            const std::string_view text = reader.header();
            // The text stays inside the buffer and is terminated there.
            if (text.size() >= sizeof(header) || header[text.size()] != '\0') {
                __builtin_trap();
            }
            (void)http_contains_ci(text, "200 connection established");
            (void)http_contains_ci(text, "403 unauthorized");
            (void)text.find("Proxy-Authenticate: NTLM ");
            reader.skip_body();
            reader.next_answer();
        }
    }
    return 0;
}
