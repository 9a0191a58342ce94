/*
 * Converts text between UTF-8 and UTF-16, one code point at a time. Each direction decodes a code
 * point, checks it and appends it in the other encoding through a small helper. The output is
 * cleared at the start and again on a refusal, so a false result never comes with half-converted
 * text. Empty input succeeds with empty output.
 */
#include "commonlib/commontool/utf16.h"

#include <cstdint>

#include "platform/os_adapter/drem_os.h"

namespace zel {

namespace {

bool IsContinuation(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

void AppendCodePoint(std::u16string& out, char32_t cp) {
    if (cp < 0x10000) {
        out.push_back(static_cast<char16_t>(cp));
        return;
    }
    // The 20 bits left after the subtraction are split into two tens: U+1F600 leaves 0xF600, which
    // gives 0xD83D and then 0xDE00.
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
}

// cp is a scalar value here (surrogates were paired or refused), which the
// platform's encoder writes unchanged.
void AppendUtf8(std::string& out, char32_t cp) {
    char bytes[4];
    out.append(bytes, DREM_Utf8Encode(cp, bytes));
}

}  // namespace

bool Utf8ToUtf16(std::string_view in, std::u16string& out) {
    out.clear();
    // UTF-16 never needs more units than UTF-8 needs bytes, so the loop does not outgrow this
    // reservation.
    out.reserve(in.size());
    size_t i = 0;
    while (i < in.size()) {
        const unsigned char lead = static_cast<unsigned char>(in[i]);
        size_t extra = 0;
        char32_t cp = 0;
        char32_t minimum = 0;
        if (lead < 0x80) {
            out.push_back(lead);
            ++i;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            extra = 1;
            cp = lead & 0x1F;
            minimum = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            extra = 2;
            cp = lead & 0x0F;
            minimum = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            extra = 3;
            cp = lead & 0x07;
            minimum = 0x10000;
        } else {
            out.clear();
            return false;
        }
        // i is below in.size(), so the subtraction cannot wrap. A sequence cut off by the end of
        // the input stops here, before in[i + k] could read past it.
        if (in.size() - i <= extra) {
            out.clear();
            return false;
        }
        for (size_t k = 1; k <= extra; ++k) {
            const unsigned char c = static_cast<unsigned char>(in[i + k]);
            if (!IsContinuation(c)) {
                out.clear();
                return false;
            }
            cp = (cp << 6) | (c & 0x3F);
        }
        // The minimum catches overlong forms: C0 80 decodes to 0, which is below 0x80.
        if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            out.clear();
            return false;
        }
        AppendCodePoint(out, cp);
        i += extra + 1;
    }
    return true;
}

bool Utf16ToUtf8(std::u16string_view in, std::string& out) {
    out.clear();
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        const char16_t unit = in[i];
        char32_t cp = unit;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (i + 1 >= in.size() || in[i + 1] < 0xDC00 || in[i + 1] > 0xDFFF) {
                out.clear();
                return false;
            }
            // Reverses the split in AppendCodePoint: 0xD83D 0xDE00 gives 0x10000 + 0xF400 + 0x200
            // = 0x1F600.
            cp = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (in[i + 1] - 0xDC00);
            ++i;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            out.clear();
            return false;
        }
        AppendUtf8(out, cp);
    }
    return true;
}

}  // namespace zel
