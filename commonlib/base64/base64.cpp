#include "zel/base64.h"

#include <array>
#include <bit>
#include <climits>
#include <cstdint>
#include <cstring>

#include "platform/os_adapter/drem_os.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr bool kLittleEndian = std::endian::native == std::endian::little;
static_assert(kLittleEndian || std::endian::native == std::endian::big, "mixed-endian targets are not supported");

// ---- encoding ----

// Two output characters for every 12-bit value, in text order: three input
// bytes are two lookups.
using CharPair = std::array<char, 2>;

constexpr std::array<CharPair, 4096> MakePairTable() {
    std::array<CharPair, 4096> t{};
    for (unsigned v = 0; v < 4096; ++v) {
        t[v] = CharPair{kAlphabet[v >> 6], kAlphabet[v & 63]};
    }
    return t;
}

constexpr std::array<CharPair, 4096> kPairs = MakePairTable();

uint64_t LoadBigEndian64(const unsigned char* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (kLittleEndian) {
        v = __builtin_bswap64(v);
    }
    return v;
}

// The eight characters of a 48-bit value, as the bytes of one word in text
// order.
uint64_t JoinPairs(uint64_t v48) {
    uint16_t p[4];
    std::memcpy(&p[0], kPairs[(v48 >> 36) & 0xFFF].data(), 2);
    std::memcpy(&p[1], kPairs[(v48 >> 24) & 0xFFF].data(), 2);
    std::memcpy(&p[2], kPairs[(v48 >> 12) & 0xFFF].data(), 2);
    std::memcpy(&p[3], kPairs[v48 & 0xFFF].data(), 2);
    uint64_t out;
    std::memcpy(&out, p, sizeof out);
    return out;
}

// Encodes the whole 3-byte groups from p on; p is left at the fewer than
// three bytes that remain.
void EncodeGroups(const unsigned char*& p, const unsigned char* end, char*& o) {
    // Six bytes per lookup step, read as one 8-byte word: the two bytes read
    // past the six are still inside the input.
    while (end - p >= 14) {
        const uint64_t a = JoinPairs(LoadBigEndian64(p) >> 16);
        const uint64_t b = JoinPairs(LoadBigEndian64(p + 6) >> 16);
        std::memcpy(o, &a, 8);
        std::memcpy(o + 8, &b, 8);
        p += 12;
        o += 16;
    }
    while (end - p >= 3) {
        const uint32_t v = (static_cast<uint32_t>(p[0]) << 16) | (static_cast<uint32_t>(p[1]) << 8) | p[2];
        std::memcpy(o, kPairs[v >> 12].data(), 2);
        std::memcpy(o + 2, kPairs[v & 0xFFF].data(), 2);
        p += 3;
        o += 4;
    }
}

// ---- decoding ----

// Character classes of the exact path.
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

// The fast path: for the character at each position of a group of four,
// its value already shifted to where it lands in the three output bytes,
// laid out as the first three bytes of a word in memory. A character that
// carries no value (skipped or refused) sets a bit in the fourth byte, so
// one test over the OR of a group sends it to the exact path.
constexpr uint32_t kNotPlainMask = kLittleEndian ? 0xFF000000u : 0x000000FFu;

// Output byte k of the group as bits of a 32-bit word stored to memory.
constexpr uint32_t AtByte(uint32_t value, int k) {
    return kLittleEndian ? value << (8 * k) : value << (8 * (3 - k));
}

constexpr std::array<uint32_t, 256> MakeGroupTable(int position) {
    std::array<uint32_t, 256> t{};
    for (unsigned c = 0; c < 256; ++c) {
        const uint32_t v = kDecode[c];
        if (v >= 64) {
            t[c] = AtByte(1, 3);
            continue;
        }
        switch (position) {
            case 0:
                t[c] = AtByte(v << 2, 0);
                break;
            case 1:
                t[c] = AtByte(v >> 4, 0) | AtByte((v & 15) << 4, 1);
                break;
            case 2:
                t[c] = AtByte(v >> 2, 1) | AtByte((v & 3) << 6, 2);
                break;
            default:
                t[c] = AtByte(v, 2);
                break;
        }
    }
    return t;
}

constexpr std::array<uint32_t, 256> kGroup0 = MakeGroupTable(0);
constexpr std::array<uint32_t, 256> kGroup1 = MakeGroupTable(1);
constexpr std::array<uint32_t, 256> kGroup2 = MakeGroupTable(2);
constexpr std::array<uint32_t, 256> kGroup3 = MakeGroupTable(3);

uint32_t Group(const unsigned char* p) {
    return kGroup0[p[0]] | kGroup1[p[1]] | kGroup2[p[2]] | kGroup3[p[3]];
}

// Decodes the text in [p, end) into o. The output must have room for four
// bytes past every whole group: each group is stored as one word and the
// position then advances by three. False for a refused character.
bool DecodeText(const unsigned char* p, const unsigned char* end, unsigned char*& o) {
    uint32_t group = 0;  // values gathered by the exact path
    int values = 0;
    while (p != end) {
        // Whole groups of plain characters while no group is half gathered.
        while (end - p >= 16) {
            const uint32_t a = Group(p);
            const uint32_t b = Group(p + 4);
            const uint32_t c = Group(p + 8);
            const uint32_t d = Group(p + 12);
            if (((a | b | c | d) & kNotPlainMask) != 0) {
                break;
            }
            std::memcpy(o, &a, 4);
            std::memcpy(o + 3, &b, 4);
            std::memcpy(o + 6, &c, 4);
            std::memcpy(o + 9, &d, 4);
            o += 12;
            p += 16;
        }
        if (end - p >= 4) {
            const uint32_t a = Group(p);
            if ((a & kNotPlainMask) == 0) {
                std::memcpy(o, &a, 4);
                o += 3;
                p += 4;
                continue;
            }
        }
        if (p == end) {
            break;
        }
        // One character at a time until a group is complete again (or the
        // text ends): skipped characters shift the groups against the text.
        do {
            const uint8_t v = kDecode[*p++];
            if (v & (kSkip | kInvalid)) {
                if (v & kInvalid) {
                    return false;
                }
                continue;
            }
            group = (group << 6) | v;
            if (++values == 4) {
                o[0] = static_cast<unsigned char>(group >> 16);
                o[1] = static_cast<unsigned char>(group >> 8);
                o[2] = static_cast<unsigned char>(group);
                o += 3;
                group = 0;
                values = 0;
            }
        } while (values != 0 && p != end);
    }
    // A short last group gives one byte less than its values; a lone value
    // gives none.
    if (values == 3) {
        *o++ = static_cast<unsigned char>(group >> 10);
        *o++ = static_cast<unsigned char>(group >> 2);
    } else if (values == 2) {
        *o++ = static_cast<unsigned char>(group >> 4);
    }
    return true;
}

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
    const size_t size = static_cast<size_t>(static_cast<int64_t>(len) * 4 / 3 + 5);
    auto* text = static_cast<char*>(DREM_MemMallocD(size, __LINE__, __FILE__));
    if (text == nullptr) {
        return 0;
    }
    char* o = text;
    const unsigned char* p = in;
    const unsigned char* end = in + len;
    EncodeGroups(p, end, o);
    if (end - p == 1) {
        *o++ = kAlphabet[p[0] >> 2];
        *o++ = kAlphabet[(p[0] & 3) << 4];
        *o++ = '=';
        *o++ = '=';
    } else if (end - p == 2) {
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
    // The 4 bytes past three quarters of the text also take the word
    // stores of the fast path.
    const size_t size = static_cast<size_t>(static_cast<int64_t>(len) * 3 / 4 + 4);
    auto* bytes = static_cast<unsigned char*>(DREM_MemMallocD(size, __LINE__, __FILE__));
    if (bytes == nullptr) {
        return 0;
    }
    unsigned char* o = bytes;
    const auto* p = reinterpret_cast<const unsigned char*>(in);
    if (!DecodeText(p, p + len, o)) {
        DREM_MemFreeD(bytes, __LINE__, __FILE__);
        return 0;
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
