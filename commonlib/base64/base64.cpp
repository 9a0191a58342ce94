/*
 * Converts between bytes and base64 text, each result in a fresh NUL-terminated buffer that the
 * caller owns and gives back through QEB_BASE64Free. Both directions return the length without the
 * NUL and set *out to null before any other check, so a failure reads as 0 with no buffer.
 * Decoding is driven by a 256-entry table built at compile time from the encoder's alphabet.
 */
#include "zel/base64.h"

#include <array>
#include <climits>
#include <cstdint>

#include "platform/os_adapter/drem_os.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr uint8_t kSkip = 0x40;     // carries no value: '=', CR, LF, NUL
constexpr uint8_t kInvalid = 0x80;  // fails the whole decode

// Values 0 to 63 leave the two flag bits clear, so one test in the decoder tells a value from a
// skipped or refused byte. '-' and '_' share 62 and 63 with '+' and '/', so URL-safe text decodes
// too, while the encoder writes only the standard alphabet.
constexpr std::array<uint8_t, 256> MakeDecodeTable() {
    std::array<uint8_t, 256> t{};
    for (auto& v : t) {
        v = kInvalid;
    }
    for (uint8_t i = 0; i < 64; ++i) {
        t[static_cast<unsigned char>(kAlphabet[i])] = i;
    }
    t['-'] = 62;
    t['_'] = 63;
    t['='] = kSkip;
    t['\r'] = kSkip;
    t['\n'] = kSkip;
    t[0] = kSkip;
    return t;
}

constexpr std::array<uint8_t, 256> kDecode = MakeDecodeTable();

}  // namespace

int QEB_BASE64Encode(const unsigned char* in, int len, char** out) {
    if (out == nullptr) {
        return 0;
    }
    *out = nullptr;
    // Every count is taken in 64 bits: the text of a long input would not fit
    // an int result, and such an input is refused like a NULL one.
    const int64_t chars = (static_cast<int64_t>(len) + 2) / 3 * 4;
    if (in == nullptr || len <= 0 || chars >= INT_MAX) {
        return 0;
    }
    // Rounding down is covered by the added 5: one byte needs 4 characters and a NUL, and gets 6.
    const size_t size = static_cast<size_t>(static_cast<int64_t>(len) * 4 / 3 + 5);
    auto* text = static_cast<char*>(DREM_MemMallocD(size, __LINE__, __FILE__));
    if (text == nullptr) {
        return 0;
    }
    char* o = text;
    const unsigned char* p = in;
    const unsigned char* end = in + len;
    for (; end - p >= 3; p += 3) {
        const uint32_t v = (static_cast<uint32_t>(p[0]) << 16) | (static_cast<uint32_t>(p[1]) << 8) | p[2];
        *o++ = kAlphabet[v >> 18];
        *o++ = kAlphabet[(v >> 12) & 63];
        *o++ = kAlphabet[(v >> 6) & 63];
        *o++ = kAlphabet[v & 63];
    }
    // The missing low bits are zero: the single byte 0x4D gives values 19 and 16, "TQ==".
    if (end - p == 1) {
        *o++ = kAlphabet[p[0] >> 2];
        *o++ = kAlphabet[(p[0] & 3) << 4];
        *o++ = '=';
        *o++ = '=';
    } else if (end - p == 2) {
        // Two bytes make 16 bits, split 6, 6 and 4: 0x4D 0x61 gives 19, 22 and 4, "TWE=".
        const uint32_t v = (static_cast<uint32_t>(p[0]) << 8) | p[1];
        *o++ = kAlphabet[v >> 10];
        *o++ = kAlphabet[(v >> 4) & 63];
        *o++ = kAlphabet[(v & 15) << 2];
        *o++ = '=';
    }
    *o = '\0';
    *out = text;
    return static_cast<int>(o - text);
}

int QEB_BASE64Decode(const char* in, int len, char** out) {
    if (out == nullptr) {
        return 0;
    }
    *out = nullptr;
    if (in == nullptr || len <= 0) {
        return 0;
    }
    // An upper bound that counts each input character as a value; skipped ones just leave room
    // unused.
    const size_t size = static_cast<size_t>(static_cast<int64_t>(len) * 3 / 4 + 4);
    auto* bytes = static_cast<unsigned char*>(DREM_MemMallocD(size, __LINE__, __FILE__));
    if (bytes == nullptr) {
        return 0;
    }
    unsigned char* o = bytes;
    uint32_t group = 0;
    int values = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(in);
    for (const auto* end = p + len; p != end; ++p) {
        const uint8_t v = kDecode[*p];
        if (v & (kSkip | kInvalid)) {
            if (v & kInvalid) {
                DREM_MemFreeD(bytes, __LINE__, __FILE__);
                return 0;
            }
            // Padding and line breaks are passed over wherever they stand, so '=' does not end the
            // text and the tail is sized by the values counted, not by the padding.
            continue;
        }
        group = (group << 6) | v;
        if (++values == 4) {
            *o++ = static_cast<unsigned char>(group >> 16);
            *o++ = static_cast<unsigned char>(group >> 8);
            *o++ = static_cast<unsigned char>(group);
            group = 0;
            values = 0;
        }
    }
    // A short last group gives one byte less than its values; a lone value
    // gives none.
    if (values == 3) {
        *o++ = static_cast<unsigned char>(group >> 10);
        *o++ = static_cast<unsigned char>(group >> 2);
    } else if (values == 2) {
        *o++ = static_cast<unsigned char>(group >> 4);
    }
    *o = '\0';
    *out = reinterpret_cast<char*>(bytes);
    return static_cast<int>(o - bytes);
}

// Matches the allocator used above, so results must come back here and not go to free(). A null p
// is accepted.
int QEB_BASE64Free(char** p) {
    if (p != nullptr) {
        DREM_MemFreeSetNullD(reinterpret_cast<void**>(p), __LINE__, __FILE__);
    }
    return 0;
}
