// String helpers of zel_commonlib: splitting, number tests, trimming, URL
// host replacement and UTF-8 / UTF-16 conversion.
#pragma once

#ifndef __cplusplus
#error "zel/string_helper.h is a C++ header: include it from C++17 or later"
#elif __cplusplus < 201703L
#error "zel/string_helper.h needs C++17 or later"
#endif

#include <cstdint>
#include <string>
#include <vector>

#include "zel/export.h"

class ZEL_API StringHelper {
public:
    StringHelper() = default;
    StringHelper(const StringHelper&) = default;
    StringHelper(StringHelper&&) = default;
    StringHelper& operator=(const StringHelper& other);
    StringHelper& operator=(StringHelper&& other);

    // The pieces of s between occurrences of delim; no empty piece after a
    // final delimiter. An empty delim gives s as one piece.
    static std::vector<std::string> Split(const std::string& s, const std::string& delim);

    // s as a whole is a signed decimal number: [+-]? then digits, or
    // digits* '.' digits+.
    static bool IsDigit(const std::string& s);
    static bool IsInteger(const std::string& s);
    static bool IsPositiveDigit(const std::string& s);

    // The leading number as atoi / atol / atoll read it; always true.
    static bool StringToInt(const std::string& s, int& out);
    static bool StringToLong(const std::string& s, long& out);
    static bool StringToLLong(const std::string& s, int64_t& out);

    // out = in without trailing spaces; false (out untouched) for empty in.
    static bool Trim(const std::string& in, std::string& out);

    // Puts the host of domain (its text before ':') in place of the host and
    // port of url, keeping url's scheme and path.
    static void ReplaceDomain(std::string& url, const std::string& domain);

    // The first space-separated word of s.
    static std::string subSpace(const std::string& s);
    // The first character of s, or the empty string.
    static std::string filterWordGeneral(const std::string& s);
    static bool endsWith(const std::string& s, const std::string& suffix);

    // UTF-8 to UTF-16 (surrogate pairs above U+FFFF); empty on invalid input.
    static std::u16string UTF8ToWstring(const std::string& s);
    // UTF-16 to UTF-8; an unpaired surrogate throws std::range_error.
    static std::string WstringToUTF8(const std::u16string& w);
};
