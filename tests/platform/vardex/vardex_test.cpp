#include "platform/vardex/vardex.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// A destination with guard bytes after it, so a write past destSize shows.
struct Dest {
    static constexpr rsize_t kGuard = 8;
    char bytes[64 + kGuard];
    explicit Dest(char fill = 'x') { std::memset(bytes, fill, sizeof bytes); }
    bool guardIntact(rsize_t destSize, char fill = 'x') const {
        for (rsize_t i = destSize; i < destSize + kGuard; ++i) {
            if (bytes[i] != fill) {
                return false;
            }
        }
        return true;
    }
};

enum class Op { cpy, ncpy, cat, ncat };

struct StringCase {
    const char* what;
    Op op;
    const char* initial;  // dest content before the call (nullptr: unterminated garbage)
    rsize_t destSize;
    const char* src;
    // Read only for ncpy and ncat; the other rows put 0.
    rsize_t count;
    // Compared with rc == 0, so no particular error code is required.
    bool ok;
    const char* expected;  // dest afterwards
};

errno_t apply(const StringCase& c, char* dest) {
    switch (c.op) {
        case Op::cpy:
            return strcpy_s(dest, c.destSize, c.src);
        case Op::ncpy:
            return strncpy_s(dest, c.destSize, c.src, c.count);
        case Op::cat:
            return strcat_s(dest, c.destSize, c.src);
        case Op::ncat:
            return strncat_s(dest, c.destSize, c.src, c.count);
    }
    return -1;
}

// The terminator counts towards destSize. Appending "cde" to "ab" needs 2 + 3 + 1 = 6 bytes, so 6
// fits and 5 fails. For strncat only the part within count matters: two characters of "cdef" need
// 5 bytes, three need 6.
const StringCase kStringCases[] = {
    {"strcpy fits", Op::cpy, "", 8, "abc", 0, true, "abc"},
    {"strcpy fills exactly", Op::cpy, "", 4, "abc", 0, true, "abc"},
    {"strcpy one too long", Op::cpy, "zz", 3, "abc", 0, false, ""},
    {"strcpy empty source", Op::cpy, "zz", 3, "", 0, true, ""},
    {"strcpy NULL source", Op::cpy, "zz", 3, nullptr, 0, false, ""},
    {"strncpy cuts at count", Op::ncpy, "", 8, "abcdef", 3, true, "abc"},
    {"strncpy count beyond source", Op::ncpy, "", 8, "ab", 6, true, "ab"},
    {"strncpy count too big for dest", Op::ncpy, "zz", 4, "abcdef", 10, false, ""},
    {"strncpy NULL source", Op::ncpy, "zz", 4, nullptr, 2, false, ""},
    {"strcat fits", Op::cat, "ab", 8, "cde", 0, true, "abcde"},
    {"strcat fills exactly", Op::cat, "ab", 6, "cde", 0, true, "abcde"},
    {"strcat too long", Op::cat, "ab", 5, "cde", 0, false, ""},
    {"strcat unterminated dest", Op::cat, nullptr, 4, "c", 0, false, ""},
    {"strcat NULL source", Op::cat, "ab", 5, nullptr, 0, false, ""},
    {"strncat cuts at count", Op::ncat, "ab", 8, "cdef", 2, true, "abcd"},
    {"strncat too long", Op::ncat, "ab", 4, "cdef", 3, false, ""},
};

TEST(VardexStrings, Table) {
    for (const StringCase& c : kStringCases) {
        SCOPED_TRACE(c.what);
        Dest d;
        if (c.initial != nullptr) {
            std::memcpy(d.bytes, c.initial, std::strlen(c.initial) + 1);
        }
        const errno_t rc = apply(c, d.bytes);
        EXPECT_EQ(rc == 0, c.ok) << "rc " << rc;
        EXPECT_STREQ(d.bytes, c.expected);
        EXPECT_TRUE(d.guardIntact(c.destSize));
    }
}

TEST(VardexStrings, UnusableDestinationIsRefusedUntouched) {
    Dest d;
    EXPECT_NE(strcpy_s(nullptr, 8, "a"), 0);
    EXPECT_NE(strcpy_s(d.bytes, 0, "a"), 0);
    EXPECT_NE(strcat_s(d.bytes, 0, "a"), 0);
    EXPECT_NE(strncpy_s(d.bytes, 0, "a", 1), 0);
    EXPECT_NE(strcpy_s(d.bytes, VARDEX_RSIZE_MAX + 1, "a"), 0);
    EXPECT_TRUE(d.guardIntact(0));
}

TEST(VardexMemory, CopyAndMove) {
    struct Case {
        const char* what;
        bool move;
        bool nullSrc;
        rsize_t destSize;
        rsize_t count;
        bool ok;
    };
    const Case cases[] = {
        {"copy fits", false, false, 8, 5, true},       {"copy fills exactly", false, false, 5, 5, true},
        {"copy too big", false, false, 4, 5, false},   {"copy NULL source", false, true, 8, 5, false},
        {"move fits", true, false, 8, 5, true},        {"move too big", true, false, 4, 5, false},
        {"move NULL source", true, true, 8, 5, false},
    };
    const char src[] = "hello";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Dest d;
        const void* from = c.nullSrc ? nullptr : src;
        const errno_t rc =
            c.move ? memmove_s(d.bytes, c.destSize, from, c.count) : memcpy_s(d.bytes, c.destSize, from, c.count);
        EXPECT_EQ(rc == 0, c.ok);
        if (c.ok) {
            EXPECT_EQ(std::memcmp(d.bytes, src, c.count), 0);
        } else {
            // a failed copy leaves zeros, never part of the source
            EXPECT_EQ(std::string(d.bytes, c.destSize), std::string(c.destSize, '\0'));
        }
        EXPECT_TRUE(d.guardIntact(c.destSize));
    }
    EXPECT_NE(memcpy_s(nullptr, 8, src, 1), 0);
}

TEST(VardexMemory, OverlapIsACopyErrorButAMoveSuccess) {
    char buf[16] = "abcdefgh";
    EXPECT_NE(memcpy_s(buf + 2, 8, buf, 6), 0);
    char buf2[16] = "abcdefgh";
    EXPECT_EQ(memmove_s(buf2 + 2, 8, buf2, 6), 0);
    EXPECT_STREQ(buf2, "ababcdef");
}

TEST(VardexMemory, SetBeyondDestinationSetsOnlyDestination) {
    Dest d;
    EXPECT_EQ(memset_s(d.bytes, 10, 0, 10), 0);
    EXPECT_EQ(std::string(d.bytes, 10), std::string(10, '\0'));
    Dest e;
    EXPECT_NE(memset_s(e.bytes, 4, 'a', 9), 0);
    EXPECT_EQ(std::string(e.bytes, 4), "aaaa");
    EXPECT_TRUE(e.guardIntact(4));
    EXPECT_NE(memset_s(nullptr, 4, 0, 4), 0);
}

TEST(VardexFormat, SprintfTable) {
    struct Case {
        const char* what;
        rsize_t destSize;
        int value;
        int expected;
        const char* text;
    };
    const Case cases[] = {
        {"fits", 16, 42, 6, "val=42"},
        {"fills exactly", 7, 42, 6, "val=42"},
        {"one too long", 6, 42, -1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Dest d;
        EXPECT_EQ(sprintf_s(d.bytes, c.destSize, "val=%d", c.value), c.expected);
        EXPECT_STREQ(d.bytes, c.text);
        EXPECT_TRUE(d.guardIntact(c.destSize));
    }
}

int callVsnprintf(char* dest, rsize_t destSize, rsize_t count, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf_s(dest, destSize, count, fmt, ap);
    va_end(ap);
    return n;
}

TEST(VardexFormat, CountFormTable) {
    struct Case {
        const char* what;
        rsize_t destSize;
        rsize_t count;
        const char* arg;
        int expected;
        const char* text;
    };
    const rsize_t truncate = static_cast<rsize_t>(VARDEX_TRUNCATE);
    const Case cases[] = {
        {"fits under count", 16, 15, "abc", 3, "abc"},
        {"cut at count", 16, 4, "abcdefgh", -1, "abcd"},
        {"cut at destSize-1", 8, 7, "abcdefghij", -1, "abcdefg"},
        {"truncate keeps what fits", 8, truncate, "abcdefghij", -1, "abcdefg"},
        {"truncate, fits", 8, truncate, "abc", 3, "abc"},
        {"count beyond dest, fits", 8, 100, "abc", 3, "abc"},
        {"count beyond dest, too long", 8, 100, "abcdefghij", -1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Dest d;
        EXPECT_EQ(callVsnprintf(d.bytes, c.destSize, c.count, "%s", c.arg), c.expected);
        EXPECT_STREQ(d.bytes, c.text);
        EXPECT_TRUE(d.guardIntact(c.destSize));
    }
}

TEST(VardexFormat, LongLineIsCutToTheBuffer) {
    // The module-log use: a 16384-byte buffer and 16383 characters at most.
    const std::string longText(20000, 'q');
    std::string buffer(16384 + Dest::kGuard, 'x');
    EXPECT_EQ(snprintf_s(buffer.data(), 16384, 16383, "%s", longText.c_str()), -1);
    EXPECT_EQ(std::strlen(buffer.c_str()), 16383U);
    EXPECT_EQ(buffer.substr(16384), std::string(Dest::kGuard, 'x'));
}

TEST(VardexFormat, BadArgumentsFailWithEmptyDestination) {
    Dest d;
    int n = 0;
    const char* fmt = "ab%n";  // a format that would write through an argument
    EXPECT_EQ(sprintf_s(d.bytes, 8, fmt, &n), -1);
    EXPECT_STREQ(d.bytes, "");
    EXPECT_EQ(n, 0);
    Dest e;
    EXPECT_EQ(snprintf_s(e.bytes, 8, 7, nullptr), -1);
    EXPECT_STREQ(e.bytes, "");
    EXPECT_EQ(sprintf_s(nullptr, 8, "a"), -1);
    Dest f;
    EXPECT_EQ(sprintf_s(f.bytes, 0, "a"), -1);
    EXPECT_TRUE(f.guardIntact(0));
    // "%%n" prints a literal and is fine
    Dest g;
    EXPECT_EQ(sprintf_s(g.bytes, 8, "%%n"), 2);
    EXPECT_STREQ(g.bytes, "%n");
}

// Every spelling of a write-back directive the C library accepts is refused
// before anything is formatted.
TEST(VardexFormat, WriteBackDirectivesAreRefusedInAnyForm) {
    const char* formats[] = {"ab%n", "ab%5n", "ab%hhn", "ab%ln", "ab%1$n", "ab%In", "ab%Zn", "ab%'n", "ab%-n", "a%%%n"};
    for (const char* fmt : formats) {
        Dest d;
        int n = -1;
        EXPECT_EQ(sprintf_s(d.bytes, 8, fmt, &n), -1) << fmt;
        EXPECT_STREQ(d.bytes, "") << fmt;
        EXPECT_EQ(n, -1) << fmt;
    }
}

TEST(VardexScan, NumbersAndTextWithSizes) {
    int a = 0, b = 0, c = 0, d = 0;
    EXPECT_EQ(sscanf_s("10.0.12.254", "%d.%d.%d.%d", &a, &b, &c, &d), 4);
    EXPECT_EQ(a, 10);
    EXPECT_EQ(d, 254);

    char word[8];
    unsigned port = 0;
    EXPECT_EQ(sscanf_s("host:8080", "%[^:]:%u", word, static_cast<rsize_t>(sizeof word), &port), 2);
    EXPECT_STREQ(word, "host");
    EXPECT_EQ(port, 8080U);

    char two[2];
    char name[6];
    EXPECT_EQ(
        sscanf_s("xy hello", "%2c %s", two, static_cast<rsize_t>(sizeof two), name, static_cast<rsize_t>(sizeof name)),
        2);
    EXPECT_EQ(std::string(two, 2), "xy");
    EXPECT_STREQ(name, "hello");
}

TEST(VardexScan, FieldTooLongForItsBufferStopsTheScan) {
    Dest d;
    int after = -7;
    EXPECT_EQ(sscanf_s("abcdefgh 5", "%s %d", d.bytes, static_cast<rsize_t>(4), &after), 0);
    EXPECT_STREQ(d.bytes, "");
    EXPECT_TRUE(d.guardIntact(4));
    EXPECT_EQ(after, -7);

    Dest c;
    EXPECT_EQ(sscanf_s("abc", "%3c", c.bytes, static_cast<rsize_t>(2)), 0);
    EXPECT_TRUE(c.guardIntact(2));
}

TEST(VardexScan, SuppressionCountAndFailures) {
    int v = 0;
    int used = 0;
    EXPECT_EQ(sscanf_s("skip 42", "%*s %d%n", &v, &used), 1);
    EXPECT_EQ(v, 42);
    EXPECT_EQ(used, 7);

    EXPECT_EQ(sscanf_s("", "%d", &v), EOF);
    EXPECT_EQ(sscanf_s("   ", "%d", &v), EOF);
    EXPECT_EQ(sscanf_s("abc", "%d", &v), 0);
    EXPECT_EQ(sscanf_s("7 x", "%d %d", &v, &used), 1);
    EXPECT_EQ(sscanf_s("100%", "%d%%", &v), 1);
    EXPECT_EQ(v, 100);
    EXPECT_EQ(sscanf_s(nullptr, "%d", &v), EOF);
    EXPECT_EQ(sscanf_s("1", nullptr), EOF);

    char buf[4];
    EXPECT_EQ(sscanf_s("ab", "%s", buf, static_cast<rsize_t>(0)), EOF);
    EXPECT_EQ(sscanf_s("ab", "%s", static_cast<char*>(nullptr), static_cast<rsize_t>(4)), EOF);
}

}  // namespace
