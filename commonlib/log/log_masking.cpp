// The masking rules. They read no shared state but the fixed key list, so
// they run without the filter's lock.
#include "commonlib/log/sensitive_word_filter.h"

#include <string_view>

#include "commonlib/commontool/utf16.h"
#include "zel/string_helper.h"

namespace {

// Keys whose values rule 14 hides.
constexpr std::string_view kUrlKeys[] = {"Signature="};

constexpr char16_t kStar = u'*';

// Invalid UTF-8 gives no units, and so an empty mask: nothing of it shows.
std::u16string ToUnits(const std::string& text) {
    std::u16string units;
    zel::Utf8ToUtf16(text, units);
    return units;
}

// A mask may keep one half of a surrogate pair and hide the other; the kept
// half then goes too, so the text always converts back.
std::string FromUnits(std::u16string units) {
    for (size_t i = 0; i < units.size(); ++i) {
        const char16_t u = units[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            units[i] = kStar;
        }
    }
    std::string out;
    zel::Utf16ToUtf8(units, out);
    return out;
}

void StarUnits(std::u16string& units, size_t from, size_t to)  // [from, to)
{
    for (size_t i = from; i < to && i < units.size(); ++i) {
        units[i] = kStar;
    }
}

void StarBytes(std::string& text, size_t from, size_t to)  // [from, to)
{
    for (size_t i = from; i < to && i < text.size(); ++i) {
        text[i] = '*';
    }
}

bool IsSpace(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// One "%d" conversion of a dotted quad: white space, a sign, digits, within
// 0..255. Stops at the first byte that is not part of the number.
bool ReadOctet(std::string_view s, size_t& pos) {
    while (pos < s.size() && IsSpace(s[pos])) {
        ++pos;
    }
    bool negative = false;
    if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        negative = s[pos] == '-';
        ++pos;
    }
    const size_t digits = pos;
    unsigned value = 0;
    while (pos < s.size() && IsDigit(s[pos])) {
        value = value * 10 + static_cast<unsigned>(s[pos] - '0');
        if (value > 255) {
            return false;
        }
        ++pos;
    }
    return pos > digits && (!negative || value == 0);
}

// What "%d.%d.%d.%d%s" reads as four numbers from 0 to 255 with nothing
// after them but white space, for an item shorter than 16 bytes.
bool IsDottedQuad(std::string_view item) {
    if (item.size() >= 16) {
        return false;
    }
    size_t pos = 0;
    for (int n = 0; n < 4; ++n) {
        if (n > 0) {
            if (pos >= item.size() || item[pos] != '.') {
                return false;
            }
            ++pos;
        }
        if (!ReadOctet(item, pos)) {
            return false;
        }
    }
    while (pos < item.size() && IsSpace(item[pos])) {
        ++pos;
    }
    return pos == item.size();
}

void AppendJoined(std::string& out, char separator, const std::string& item) {
    if (!out.empty()) {
        out += separator;
    }
    out += item;
}

std::string MaskAddressList(const std::string& text) {
    std::string out;
    for (const std::string& item : StringHelper::Split(text, ";")) {
        if (IsDottedQuad(item)) {
            const std::vector<std::string> parts = StringHelper::Split(item, ".");
            AppendJoined(out, ';', parts[0] + "." + parts[1] + "." + parts[2] + ".*");
        } else {
            AppendJoined(out, ';', SensitiveWordFilter::MaskGeneric(item));
        }
    }
    return out;
}

std::string MaskPath(const std::string& text) {
    std::string out;
    size_t index = 0;
    for (const std::string& item : StringHelper::Split(text, "/")) {
        AppendJoined(out, '/', index < 3 ? item : SensitiveWordFilter::MaskGeneric(item));
        ++index;
    }
    return out;
}

std::string MaskFirstUnit(const std::string& text) {
    std::u16string units = ToUnits(text);
    StarUnits(units, 1, units.size());
    return FromUnits(std::move(units));
}

std::string MaskDomain(const std::string& text) {
    const size_t len = text.size();
    const size_t dot = text.find('.');
    if (dot == std::string::npos || dot < 2 || dot + 3 > len || len < 9) {
        return SensitiveWordFilter::MaskGeneric(text);
    }
    std::string out = text;
    StarBytes(out, 0, dot - 2);
    StarBytes(out, dot + 3, len - 3);
    return out;
}

std::string MaskToken(const std::string& text) {
    std::string out = text;
    StarBytes(out, 2, 37);
    StarBytes(out, 40, out.size());
    return out;
}

std::string MaskPhone(const std::string& text) {
    if (text.size() != 11) {
        return "not regular phone number";
    }
    std::u16string units = ToUnits(text);
    StarUnits(units, 3, 7);
    return FromUnits(std::move(units));
}

std::string MaskDashed(const std::string& text) {
    const size_t last = text.rfind('-');
    if (last == std::string::npos || last == 0) {
        return text;
    }
    const size_t before = text.rfind('-', last - 1);
    if (before == std::string::npos) {
        return text;
    }
    return text.substr(0, before) + "-**-**";
}

std::string MaskEmail(const std::string& text) {
    const size_t at = text.find('@');
    if (at == std::string::npos) {
        return text;
    }
    std::string out = text;
    StarBytes(out, 0, at);
    const size_t dot = text.find('.', at + 1);
    StarBytes(out, at + 1, dot == std::string::npos ? text.size() : dot);
    return out;
}

std::string MaskUrlKeys(const std::string& text) {
    std::string out = text;
    for (const std::string_view key : kUrlKeys) {
        const size_t found = out.find(key);
        if (found == std::string::npos) {
            continue;
        }
        const size_t from = found + key.size();
        const size_t amp = out.find('&', from);
        StarBytes(out, from, amp == std::string::npos ? out.size() : amp);
    }
    return out;
}

// Start of the first match of \d+\.\d+\.\d+\.\d+ and its length. Each digit
// run is taken whole, as the greedy match would; a failed attempt skips the
// whole first run, since starting inside it fails the same way, so the scan
// stays linear.
bool FindDottedAddress(std::string_view text, size_t& start, size_t& length) {
    size_t i = 0;
    while (i < text.size()) {
        if (!IsDigit(text[i])) {
            ++i;
            continue;
        }
        size_t pos = i;
        size_t firstRunEnd = 0;
        bool ok = true;
        for (int n = 0; n < 4 && ok; ++n) {
            if (n > 0) {
                ok = pos < text.size() && text[pos] == '.';
                ++pos;
            }
            const size_t runStart = pos;
            while (ok && pos < text.size() && IsDigit(text[pos])) {
                ++pos;
            }
            ok = ok && pos > runStart;
            if (n == 0) {
                firstRunEnd = pos;
            }
        }
        if (ok) {
            start = i;
            length = pos - i;
            return true;
        }
        i = firstRunEnd;
    }
    return false;
}

}  // namespace

std::string SensitiveWordFilter::MaskGeneric(const std::string& text) {
    std::u16string units = ToUnits(text);
    const size_t n = units.size();
    if (n == 0) {
        return std::string();
    }
    if (n < 6) {
        StarUnits(units, 1, n);
    } else if (n < 14) {
        StarUnits(units, 1, n - 1);
    } else {
        StarUnits(units, 2, n - 3);
    }
    return FromUnits(std::move(units));
}

std::string SensitiveWordFilter::MaskByRegulation(const std::string& text, tagLogRegulation rule) {
    if (text.size() <= 3) {
        return std::string(text.size(), '*');
    }
    switch (static_cast<int32_t>(rule)) {
        case 1:
            return text.size() == 32 && text.find('@') == std::string::npos ? text : MaskFirstUnit(text);
        case 2:
            return MaskFirstUnit(text);
        case 3:
            return MaskAddressList(text);
        case 6:
            return MaskPath(text);
        case 7:
            return MaskDomain(text);
        case 8:
            return MaskToken(text);
        case 11:
            return MaskPhone(text);
        case 12:
            return MaskDashed(text);
        case 13:
            return MaskEmail(text);
        case 14:
            return MaskUrlKeys(text);
        default:
            return MaskGeneric(text);
    }
}

void SensitiveWordFilter::MaskIpInText(std::string& text) {
    if (text.empty()) {
        return;
    }
    size_t start = 0;
    size_t length = 0;
    if (FindDottedAddress(text, start, length)) {
        const size_t lastDot = text.rfind('.', start + length - 1);
        text.replace(lastDot + 1, start + length - lastDot - 1, "***");
    }
    const size_t query = text.rfind('?');
    if (query != std::string::npos) {
        text.erase(query);
    }
}
