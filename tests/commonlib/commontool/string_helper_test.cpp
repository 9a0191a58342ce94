/*
 * Pins the static functions of StringHelper by running them over small tables of inputs and
 * expected results: splitting, number checks and conversions, trimming, domain replacement, word
 * helpers and UTF-8/UTF-16 conversion. The tables hold the edge cases that callers can depend on,
 * such as empty text, repeated delimiters and malformed encodings. No state is shared between the
 * tests, so they can run in any order. Loops use EXPECT checks, which let the remaining rows run
 * after one has failed.
 */
#include "zel/string_helper.h"

#include <gtest/gtest.h>

#include <climits>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Pieces = std::vector<std::string>;

TEST(StringHelperSplit, Table) {
    struct Case {
        std::string text;
        std::string delim;
        Pieces expected;
    };
    // A delimiter ends a piece, and empty text left after the last one is dropped. So "a,b," gives
    // two pieces and ",," gives two empty ones, while "a,,b" keeps its empty middle. An empty
    // delimiter gives the whole text as one piece, but empty text gives no pieces at all.
    const Case cases[] = {
        {"a,b", ",", {"a", "b"}},
        {"a,b,", ",", {"a", "b"}},
        {",a", ",", {"", "a"}},
        {"a,,b", ",", {"a", "", "b"}},
        {"abc", ",", {"abc"}},
        {"a::b", "::", {"a", "b"}},
        {"a:b::c", "::", {"a:b", "c"}},
        {"", ",", {}},
        {",", ",", {""}},
        {",,", ",", {"", ""}},
        {"abc", "", {"abc"}},
        {"", "", {}},
        {"abc", "abcd", {"abc"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(StringHelper::Split(c.text, c.delim), c.expected) << "'" << c.text << "' at '" << c.delim << "'";
    }
}

TEST(StringHelperNumbers, DigitTests) {
    struct Case {
        std::string text;
        bool digit;
        bool integer;
        bool positive;
    };
    // One leading sign is allowed, and a point must have digits after it: "+.5" passes and "5."
    // does not. IsInteger also refuses a fraction. IsPositiveDigit refuses a minus sign but
    // accepts zero. Spaces, exponents and digits outside ASCII fail all three checks.
    const Case cases[] = {
        {"12", true, true, true},     {"-5", true, true, false},    {"+.5", true, false, true},
        {"3.25", true, false, true},  {"3.5", true, false, true},   {"-3", true, true, false},
        {"-3.5", true, false, false}, {"+7", true, true, true},     {"0", true, true, true},
        {"", false, false, false},    {".", false, false, false},   {"5.", false, false, false},
        {"1e3", false, false, false}, {" 1", false, false, false},  {"1 ", false, false, false},
        {"1x5", false, false, false}, {"a1", false, false, false},  {"+", false, false, false},
        {"-", false, false, false},   {"+-1", false, false, false}, {"1.2.3", false, false, false},
        {"٣", false, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(StringHelper::IsDigit(c.text), c.digit) << c.text;
        EXPECT_EQ(StringHelper::IsInteger(c.text), c.integer) << c.text;
        EXPECT_EQ(StringHelper::IsPositiveDigit(c.text), c.positive) << c.text;
    }
}

TEST(StringHelperNumbers, LongInputsAnswerQuickly) {
    // 1 << 20 is 1,048,576 characters. No time is measured, so slow or deeply recursive matching
    // would show only as a long run or a crash.
    EXPECT_TRUE(StringHelper::IsDigit(std::string(1 << 20, '7')));
    EXPECT_TRUE(StringHelper::IsDigit("-" + std::string(1 << 20, '7') + "." + std::string(1 << 20, '1')));
    EXPECT_FALSE(StringHelper::IsDigit(std::string(1 << 20, '7') + "x"));
    std::string ones;
    // Builds 16,384 characters of alternating digit and point, which must be refused because only
    // one point is allowed.
    for (int i = 0; i < 8192; ++i) {
        ones += "1.";
    }
    EXPECT_FALSE(StringHelper::IsDigit(ones));
}

TEST(StringHelperNumbers, ConversionsReadTheLeadingNumber) {
    struct Case {
        std::string text;
        long long expected;
    };
    const Case cases[] = {
        {"42", 42}, {"  -17abc", -17}, {"+8", 8}, {"abc", 0}, {"", 0}, {"3.9", 3}, {"0x10", 0},
    };
    for (const Case& c : cases) {
        // Starting at -1 shows that a result of 0 was really written by the call.
        int i = -1;
        long l = -1;
        int64_t ll = -1;
        // The conversions return true even when there is no number to read: "abc" and "" both give
        // true and 0. Callers can't use the result to detect bad text.
        EXPECT_TRUE(StringHelper::StringToInt(c.text, i));
        EXPECT_TRUE(StringHelper::StringToLong(c.text, l));
        EXPECT_TRUE(StringHelper::StringToLLong(c.text, ll));
        EXPECT_EQ(i, c.expected) << c.text;
        EXPECT_EQ(l, c.expected) << c.text;
        EXPECT_EQ(ll, c.expected) << c.text;
    }
    // 9007199254740993 is 2^53 + 1, which a double cannot hold, so a conversion going through
    // floating point would miss it. A value beyond the 64-bit range stops at LLONG_MAX instead of
    // wrapping.
    int64_t big = 0;
    StringHelper::StringToLLong("9007199254740993", big);
    EXPECT_EQ(big, 9007199254740993LL);
    StringHelper::StringToLLong("99999999999999999999", big);
    EXPECT_EQ(big, LLONG_MAX);
}

TEST(StringHelperTrim, Table) {
    struct Case {
        std::string in;
        std::string out;
    };
    // Only trailing spaces go. Leading spaces stay, and a tab ends the trimming, so "a\t " becomes
    // "a\t".
    const Case cases[] = {
        {"  ab  ", "  ab"}, {"ab", "ab"}, {"   ", ""}, {"a\t ", "a\t"}, {"a b ", "a b"},
    };
    for (const Case& c : cases) {
        std::string out = "old";
        EXPECT_TRUE(StringHelper::Trim(c.in, out));
        EXPECT_EQ(out, c.out) << "'" << c.in << "'";
    }
    // Empty input returns false and leaves the output alone, whereas input made only of spaces
    // returns true and clears it.
    std::string untouched = "keep";
    EXPECT_FALSE(StringHelper::Trim("", untouched));
    EXPECT_EQ(untouched, "keep");

    // Input and output may be the same string.
    std::string same = "x  ";
    EXPECT_TRUE(StringHelper::Trim(same, same));
    EXPECT_EQ(same, "x");
}

TEST(StringHelperReplaceDomain, Table) {
    struct Case {
        std::string url;
        std::string domain;
        std::string expected;
    };
    // The port goes along with the host, and a port in the new domain is not used: "hostA:8080"
    // replaced by "hostB:443" leaves just "hostB". A URL without "://" or an empty domain changes
    // nothing, but ":80" counts as a domain with an empty host.
    const Case cases[] = {
        {"abc://hostA:8080/x/y", "hostB:443", "abc://hostB/x/y"},
        {"https://old.example/path?q=1", "new.example", "https://new.example/path?q=1"},
        {"https://old.example", "new.example:1", "https://new.example"},
        {"https://old.example:99", "new", "https://new"},
        {"no-scheme/host", "new", "no-scheme/host"},
        {"https://old/x", "", "https://old/x"},
        {"https:///x", "h", "https://h/x"},
        {"a://b", ":80", "a://"},
    };
    for (const Case& c : cases) {
        std::string url = c.url;
        StringHelper::ReplaceDomain(url, c.domain);
        EXPECT_EQ(url, c.expected) << c.url << " with " << c.domain;
    }
}

TEST(StringHelperWords, SubSpaceFirstCharEndsWith) {
    // Leading spaces are skipped and the word ends at the next space. A tab does not end it.
    EXPECT_EQ(StringHelper::subSpace("  hello world"), "hello");
    EXPECT_EQ(StringHelper::subSpace("one"), "one");
    EXPECT_EQ(StringHelper::subSpace(""), "");
    EXPECT_EQ(StringHelper::subSpace("    "), "");
    EXPECT_EQ(StringHelper::subSpace("a\tb c"), "a\tb");

    EXPECT_EQ(StringHelper::filterWordGeneral("xyz"), "x");
    EXPECT_EQ(StringHelper::filterWordGeneral(""), "");

    struct Case {
        std::string s;
        std::string suffix;
        bool expected;
    };
    const Case cases[] = {
        {"abc", "", true},    {"abc", "bc", true}, {"abc", "abc", true}, {"ab", "abc", false},
        {"abc", "BC", false}, {"", "", true},      {"", "a", false},     {"file.log", ".log", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(StringHelper::endsWith(c.s, c.suffix), c.expected) << c.s << " / " << c.suffix;
    }
}

TEST(StringHelperUtf, ValidTextRoundTrips) {
    struct Case {
        std::string utf8;
        std::u16string utf16;
    };
    // The rows cover UTF-8 sequences of one to four bytes, up to the limits U+FFFF and U+10FFFF.
    // The last row gives its length, 6, because a plain literal would end at the embedded NUL.
    const Case cases[] = {
        {"", u""},
        {"plain ascii", u"plain ascii"},
        {"caf\xC3\xA9", u"caf\u00E9"},
        {"\xE4\xB8\xAD\xE6\x96\x87", u"\u4E2D\u6587"},
        {"\xEF\xBF\xBF", u"\uFFFF"},
        {"\xF0\x9F\x98\x80", u"\U0001F600"},
        {"a\xF0\x9F\x98\x80z", u"a\U0001F600z"},
        {"\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
        {std::string("nul\0in", 6), std::u16string(u"nul\0in", 6)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(StringHelper::UTF8ToWstring(c.utf8), c.utf16);
        EXPECT_EQ(StringHelper::WstringToUTF8(c.utf16), c.utf8);
    }
    // A character above U+FFFF takes two UTF-16 units, a surrogate pair.
    EXPECT_EQ(StringHelper::UTF8ToWstring("\xF0\x9F\x98\x80").size(), 2u);
}

TEST(StringHelperUtf, InvalidUtf8GivesEmpty) {
    // These are stray bytes, cut-off sequences, overlong forms, an encoded surrogate, a value
    // above U+10FFFF, a five-byte form and a lead byte without its continuation. "ok\xFF" shows
    // that a good beginning is not returned either.
    const std::string cases[] = {
        "\xFF",         "ok\xFF",           "\x80",
        "\xC3",         "\xE4\xB8",         "\xF0\x9F\x98",
        "\xC0\xAF",     "\xE0\x80\xAF",     "\xF0\x80\x80\xAF",
        "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xF8\x88\x80\x80\x80",
        "\xC3\x28",
    };
    for (const std::string& c : cases) {
        EXPECT_TRUE(StringHelper::UTF8ToWstring(c).empty()) << testing::PrintToString(c);
    }
}

TEST(StringHelperUtf, UnpairedSurrogateThrowsRangeError) {
    // A lone high half, a lone low half, a high half followed by a letter, and a pair in the wrong
    // order.
    const std::u16string cases[] = {
        std::u16string(1, char16_t(0xD83D)),
        std::u16string(1, char16_t(0xDE00)),
        std::u16string{u'a', char16_t(0xD83D), u'b'},
        std::u16string{char16_t(0xDE00), char16_t(0xD83D)},
    };
    for (const std::u16string& c : cases) {
        EXPECT_THROW(StringHelper::WstringToUTF8(c), std::range_error);
    }
}

TEST(StringHelperClass, AssignmentsReturnTheObject) {
    StringHelper a;
    StringHelper b;
    // Comparing addresses proves that assignment returns the object itself and not a copy.
    EXPECT_EQ(&(a = b), &a);
    EXPECT_EQ(&(a = std::move(b)), &a);
}

}  // namespace
