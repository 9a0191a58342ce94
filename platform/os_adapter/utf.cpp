/*
 * Converts NUL-terminated text between wide strings and UTF-8, one code point at a time. Append
 * passes each wide element to DREM_Utf8Encode, while Decode walks the bytes the other way. Both
 * replace what is not a scalar value, so bad input is not reported but shows up as U+FFFD.
 */
#include "platform/os_adapter/utf.h"

#include <cstdint>

#include "platform/os_adapter/drem_os.h"

namespace drem_detail {

namespace {

static_assert(sizeof(wchar_t) == 4, "wide texts are UTF-32");

constexpr char32_t kReplacement = 0xFFFD;

bool IsScalar(char32_t c) {
    return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
}

void Append(std::string& out, char32_t c) {
    char bytes[4];
    out.append(bytes, DREM_Utf8Encode(c, bytes));
}

// Decodes one sequence at p; advances p past it (one byte when malformed).
char32_t Decode(const unsigned char*& p) {
    const unsigned char b = *p++;
    if (b < 0x80) return b;
    int extra = 0;
    char32_t c = 0;
    char32_t min = 0;
    if ((b & 0xE0) == 0xC0) {
        extra = 1, c = b & 0x1F, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
        extra = 2, c = b & 0x0F, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
        extra = 3, c = b & 0x07, min = 0x10000;
    } else {
        return kReplacement;
    }
    // p moves on only after the whole sequence has passed, so a byte that breaks it is read again
    // as a lead byte: E2 82 41 gives U+FFFD, U+FFFD and 'A'.
    const unsigned char* q = p;
    for (int i = 0; i < extra; ++i, ++q) {
        if ((*q & 0xC0) != 0x80) return kReplacement;  // also stops at the NUL
        c = (c << 6) | (*q & 0x3F);
    }
    p = q;
    // min rejects overlong forms: C0 80 decodes to 0, below 0x80, and gives one U+FFFD for both
    // bytes.
    return (c < min || !IsScalar(c)) ? kReplacement : c;
}

}  // namespace

std::string WideToUtf8(const wchar_t* text) {
    std::string out;
    for (const wchar_t* p = text; *p != L'\0'; ++p) Append(out, static_cast<char32_t>(*p));
    return out;
}

std::wstring Utf8ToWide(const char* text) {
    std::wstring out;
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    while (*p != 0) out += static_cast<wchar_t>(Decode(p));
    return out;
}

}  // namespace drem_detail

// Writes one to four bytes and no NUL; the caller goes by the returned count. U+20AC takes the
// three-byte branch and gives E2 82 AC.
size_t DREM_Utf8Encode(char32_t c, char out[4]) {
    if (!drem_detail::IsScalar(c)) c = drem_detail::kReplacement;
    if (c < 0x80) {
        out[0] = static_cast<char>(c);
        return 1;
    }
    if (c < 0x800) {
        out[0] = static_cast<char>(0xC0 | (c >> 6));
        out[1] = static_cast<char>(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (c >> 12));
        out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (c & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (c >> 18));
    out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (c & 0x3F));
    return 4;
}
