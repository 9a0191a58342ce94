// A one-character-at-a-time base64 decoder written straight from the rules
// the library's decoder keeps (URL-safe '-' and '_', '=' CR LF NUL skipped
// anywhere, every other character refused), to check the fast decoder
// against on any text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base64_reference {

inline int Value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+' || c == '-') return 62;
    if (c == '/' || c == '_') return 63;
    if (c == '=' || c == '\r' || c == '\n' || c == '\0') return -1;  // skipped
    return -2;                                                       // refused
}

// The decoded bytes, or nothing when the text holds a refused character.
inline std::optional<std::string> Decode(std::string_view text) {
    std::string out;
    uint32_t group = 0;
    int values = 0;
    for (const char ch : text) {
        const int v = Value(static_cast<unsigned char>(ch));
        if (v == -2) return std::nullopt;
        if (v == -1) continue;
        group = (group << 6) | static_cast<uint32_t>(v);
        if (++values == 4) {
            out += static_cast<char>(group >> 16);
            out += static_cast<char>(group >> 8);
            out += static_cast<char>(group);
            group = 0;
            values = 0;
        }
    }
    if (values == 3) {
        out += static_cast<char>(group >> 10);
        out += static_cast<char>(group >> 2);
    } else if (values == 2) {
        out += static_cast<char>(group >> 4);
    }
    return out;
}

}  // namespace base64_reference
