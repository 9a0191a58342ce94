/*
 * Splits, checks, converts and trims strings, working only on the arguments passed in. IsDigit
 * holds the number grammar, which IsInteger and IsPositiveDigit narrow by ruling out one character
 * first. The numeric conversions do not consult those checks and return true for whatever text
 * they get, so a caller that must tell "0" from "abc" has to check beforehand. The UTF conversions
 * are handed to the zel functions.
 */
#include "commonlib/commontool/string_helper.h"

#include <cstdlib>
#include <stdexcept>

#include "commonlib/commontool/utf16.h"

namespace {

bool IsAsciiDigit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace

StringHelper& StringHelper::operator=(const StringHelper&) {
    return *this;
}

StringHelper& StringHelper::operator=(StringHelper&&) {
    return *this;
}

std::vector<std::string> StringHelper::Split(const std::string& s, const std::string& delim) {
    std::vector<std::string> pieces;
    if (s.empty()) {
        return pieces;
    }
    // An empty delimiter would be found at every position without advancing.
    if (delim.empty()) {
        pieces.push_back(s);
        return pieces;
    }
    size_t pos = 0;
    for (;;) {
        const size_t found = s.find(delim, pos);
        if (found == std::string::npos) {
            pieces.push_back(s.substr(pos));
            return pieces;
        }
        pieces.push_back(s.substr(pos, found - pos));
        pos = found + delim.size();
        // A delimiter that ends the text adds no empty last piece, while leading and doubled ones
        // do give empty pieces: "a,,b," split at "," gives "a", "" and "b".
        if (pos >= s.size()) {
            return pieces;
        }
    }
}

// Digits before the point may be missing, but a point needs at least one after it: "-.5" passes,
// while "5.", "+" and the empty string fail.
bool StringHelper::IsDigit(const std::string& s) {
    size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        ++i;
    }
    const size_t intStart = i;
    while (i < s.size() && IsAsciiDigit(s[i])) {
        ++i;
    }
    const bool hasInt = i > intStart;
    if (i == s.size()) {
        return hasInt;
    }
    if (s[i] != '.') {
        return false;
    }
    ++i;
    const size_t fracStart = i;
    while (i < s.size() && IsAsciiDigit(s[i])) {
        ++i;
    }
    return i > fracStart && i == s.size();
}

bool StringHelper::IsInteger(const std::string& s) {
    return s.find('.') == std::string::npos && IsDigit(s);
}

bool StringHelper::IsPositiveDigit(const std::string& s) {
    // Only a minus sign is ruled out, so "0" and "+1.5" pass.
    return s.find('-') == std::string::npos && IsDigit(s);
}

// strtol and strtoll instead of atoi and friends: the same reading, but
// defined for values out of range.
bool StringHelper::StringToInt(const std::string& s, int& out) {
    out = static_cast<int>(std::strtol(s.c_str(), nullptr, 10));
    return true;
}

bool StringHelper::StringToLong(const std::string& s, long& out) {
    out = std::strtol(s.c_str(), nullptr, 10);
    return true;
}

bool StringHelper::StringToLLong(const std::string& s, int64_t& out) {
    out = static_cast<int64_t>(std::strtoll(s.c_str(), nullptr, 10));
    return true;
}

bool StringHelper::Trim(const std::string& in, std::string& out) {
    if (in.empty()) {
        // out keeps its old content here.
        return false;
    }
    if (&in != &out) {
        out = in;
    }
    const size_t last = out.find_last_not_of(' ');
    // Only trailing spaces go. A text of nothing but spaces has no last character to keep and is
    // erased from 0.
    out.erase(last == std::string::npos ? 0 : last + 1);
    return true;
}

void StringHelper::ReplaceDomain(std::string& url, const std::string& domain) {
    if (domain.empty()) {
        return;
    }
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos) {
        return;
    }
    const std::string host = domain.substr(0, domain.find(':'));
    const size_t hostStart = scheme + 3;
    const size_t slash = url.find('/', hostStart);
    const size_t hostEnd = slash == std::string::npos ? url.size() : slash;
    url.replace(hostStart, hostEnd - hostStart, host);
}

// Gives the first run of characters other than spaces: "  ab cd" yields "ab".
std::string StringHelper::subSpace(const std::string& s) {
    const size_t start = s.find_first_not_of(' ');
    if (start == std::string::npos) {
        return std::string();
    }
    const size_t end = s.find(' ', start);
    return s.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::string StringHelper::filterWordGeneral(const std::string& s) {
    return s.substr(0, 1);
}

bool StringHelper::endsWith(const std::string& s, const std::string& suffix) {
    // The size test must come first, or the unsigned subtraction would wrap. An empty suffix
    // matches every string.
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::u16string StringHelper::UTF8ToWstring(const std::string& s) {
    std::u16string out;
    zel::Utf8ToUtf16(s, out);
    return out;
}

std::string StringHelper::WstringToUTF8(const std::u16string& w) {
    std::string out;
    if (!zel::Utf16ToUtf8(w, out)) {
        // A failed conversion leaves by exception, so the caller never receives partial output.
        throw std::range_error("wstring_convert::to_bytes");
    }
    return out;
}
