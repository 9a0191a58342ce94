/*
 * Checks string records through their public calls, both the kind that keeps text in a growing
 * buffer and the kind that writes to a file. The tests open a record, append with
 * QEB_STRFILEPrintf or QEB_STRFILEWriteBin, and compare result, length and capacity with worked
 * numbers. Formatted appends may enlarge a memory record, while binary appends must fit the room
 * already there. StrFilePtr closes the record at the end of its scope, so a test that reads a file
 * after closing resets the pointer first.
 */
#include "zel/strfile.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "support/scratch_dir.h"

namespace {

struct StrFileCloser {
    void operator()(QEB_STRFILE* sf) const { QEB_STRFILEClose(sf); }
};
using StrFilePtr = std::unique_ptr<QEB_STRFILE, StrFileCloser>;

// The length comes from the record and not from a terminator, so bytes added by a binary append
// are compared too. The record must have a buffer.
std::string Contents(QEB_STRFILE* sf) {
    return std::string(QEB_STRFILEBuffer(sf), QEB_STRFILETell(sf));
}

TEST(StrFileMemory, OpenZeroTakesDefaultSizeAndGrowsInSteps) {
    StrFilePtr sf(QEB_STRFILEOpen(0));
    ASSERT_NE(sf, nullptr);
    EXPECT_EQ(sf->kind, QEB_STRFILE_MEMORY);
    EXPECT_EQ(sf->capacity, 1024u);

    const std::string text(1100, 'x');
    // 1100 characters need 1101 bytes with the terminator, so a single step of 256 takes 1024 to
    // 1280.
    EXPECT_EQ(QEB_STRFILEPrintf(sf.get(), "%s", text.c_str()), 1100);
    EXPECT_EQ(sf->capacity, 1280u);
    EXPECT_EQ(QEB_STRFILETell(sf.get()), 1100u);
    EXPECT_STREQ(QEB_STRFILEBuffer(sf.get()), text.c_str());
}

TEST(StrFileMemory, FitsUpToOneBelowCapacity) {
    // The terminator needs a byte of its own: 15 characters fill 16 bytes exactly, while 16 need
    // 17 and the capacity becomes 16 + 256 = 272. 271 characters still fit there; 272 take a
    // second step to 528.
    struct Case {
        size_t chars;
        uint32_t capacity;
    } cases[] = {{15, 16}, {16, 272}, {271, 272}, {272, 528}, {0, 16}};
    for (const Case& c : cases) {
        StrFilePtr sf(QEB_STRFILEOpen(16));
        const std::string text(c.chars, 'a');
        EXPECT_EQ(QEB_STRFILEPrintf(sf.get(), "%s", text.c_str()), static_cast<int>(c.chars)) << c.chars;
        EXPECT_EQ(sf->capacity, c.capacity) << c.chars;
        EXPECT_LT(sf->length, sf->capacity);
        EXPECT_EQ(QEB_STRFILEBuffer(sf.get())[sf->length], '\0');
    }
}

// Every retry after growing formats from a fresh copy of the arguments, so
// all of them survive a growth.
TEST(StrFileMemory, ManyArgumentsSurviveGrowth) {
    StrFilePtr sf(QEB_STRFILEOpen(8));
    const std::string big(700, 'b');
    ASSERT_EQ(QEB_STRFILEPrintf(sf.get(), "head"), 4);
    const int n = QEB_STRFILEPrintf(sf.get(), "[%s|%d|%s|%.2f]", big.c_str(), 42, "tail", 1.5);
    const std::string expected = "[" + big + "|42|tail|1.50]";
    EXPECT_EQ(n, static_cast<int>(expected.size()));
    EXPECT_EQ(Contents(sf.get()), "head" + expected);
    // The second append is 1 + 700 + 14 = 715 characters, so with "head" and the terminator 720
    // bytes are needed. Capacity 8 passes through 264 and 520 and stops at 776, the first that
    // fits.
    EXPECT_EQ(sf->capacity, 8u + 3 * 256u);
}

TEST(StrFileMemory, ManySmallAppendsKeepEveryByte) {
    StrFilePtr sf(QEB_STRFILEOpen(0));
    std::string expected;
    for (int i = 0; i < 5000; ++i) {
        ASSERT_GT(QEB_STRFILEPrintf(sf.get(), "%d,", i), 0);
        expected += std::to_string(i) + ",";
    }
    EXPECT_EQ(Contents(sf.get()), expected);
    EXPECT_EQ((sf->capacity - 1024) % 256, 0u);
    EXPECT_LT(sf->length, sf->capacity);
    // Growth stops at the first capacity that fits, so capacity and length end at most one step
    // apart.
    EXPECT_GE(sf->length + 256, sf->capacity);
}

// A format the C library refuses is reported, not taken as "too small".
TEST(StrFileMemory, FormatErrorIsAnErrorAndDoesNotGrow) {
    // In the C locale the wide character 0xe9 has no multibyte form, so %ls makes the formatter
    // return a negative value. If that were read as lack of room, the buffer would grow and retry
    // without end.
    ASSERT_NE(std::setlocale(LC_ALL, "C"), nullptr);
    StrFilePtr sf(QEB_STRFILEOpen(32));
    ASSERT_EQ(QEB_STRFILEPrintf(sf.get(), "abc"), 3);
    const wchar_t notAscii[] = {0x00e9, 0};
    EXPECT_LT(QEB_STRFILEPrintf(sf.get(), "%ls", notAscii), 0);
    EXPECT_EQ(sf->capacity, 32u);
    EXPECT_EQ(Contents(sf.get()), "abc");
}

TEST(StrFileMemory, WriteBinRespectsCapacity) {
    // The total must stay below the capacity: 5 + 10 = 15 passes, 5 + 11 = 16 does not. For
    // 0xFFFFFFFF a 32-bit sum wraps to 4 and would look small enough, so the check must not rely
    // on that sum. The refusal has to come before copying, because data holds only 16 bytes.
    struct Case {
        unsigned size;
        int result;
        uint32_t length;
    } cases[] = {{10, 1, 15}, {11, 0, 5}, {0, 1, 5}, {0xFFFFFFFFu, 0, 5}, {0xFFFFFFF5u, 0, 5}};
    const char data[16] = "0123456789abcde";
    for (const Case& c : cases) {
        StrFilePtr sf(QEB_STRFILEOpen(16));
        ASSERT_EQ(QEB_STRFILEPrintf(sf.get(), "hello"), 5);
        EXPECT_EQ(QEB_STRFILEWriteBin(sf.get(), data, c.size), c.result) << c.size;
        EXPECT_EQ(sf->length, c.length) << c.size;
        EXPECT_EQ(sf->capacity, 16u) << c.size;
    }
    StrFilePtr sf(QEB_STRFILEOpen(16));
    EXPECT_EQ(QEB_STRFILEWriteBin(sf.get(), nullptr, 1), 0);
}

TEST(StrFileMemory, FlushRestartsAtOffsetZero) {
    StrFilePtr sf(QEB_STRFILEOpen(64));
    ASSERT_EQ(QEB_STRFILEPrintf(sf.get(), "first text"), 10);
    // A memory record answers non-zero, whereas the file record further down answers 0. The buffer
    // stays and only the write position goes back, so "xy" overwrites the start.
    EXPECT_NE(QEB_STRFILEFlush(sf.get()), 0);
    EXPECT_EQ(QEB_STRFILETell(sf.get()), 0u);
    EXPECT_EQ(sf->capacity, 64u);
    ASSERT_EQ(QEB_STRFILEPrintf(sf.get(), "xy"), 2);
    EXPECT_STREQ(QEB_STRFILEBuffer(sf.get()), "xy");
}

TEST(StrFileMemory, ReSizeReplacesTheBuffer) {
    StrFilePtr sf(QEB_STRFILEOpen(16));
    ASSERT_EQ(QEB_STRFILEPrintf(sf.get(), "abc"), 3);
    EXPECT_EQ(QEB_STRFILEReSize(sf.get(), 100), 1);
    EXPECT_EQ(sf->capacity, 100u);
    EXPECT_EQ(sf->length, 0u);

    // Size 0 leaves no buffer and is answered with 0. The binary append then fails because it does
    // not grow the record, while the formatted one starts from capacity 0 and takes one step of
    // 256.
    EXPECT_EQ(QEB_STRFILEReSize(sf.get(), 0), 0);
    EXPECT_EQ(sf->capacity, 0u);
    EXPECT_EQ(sf->length, 0u);
    EXPECT_EQ(QEB_STRFILEBuffer(sf.get()), nullptr);
    EXPECT_EQ(QEB_STRFILEWriteBin(sf.get(), "z", 1), 0);

    // A record left without a buffer takes a new one on the next append.
    EXPECT_EQ(QEB_STRFILEPrintf(sf.get(), "again"), 5);
    EXPECT_EQ(sf->capacity, 256u);
    EXPECT_STREQ(QEB_STRFILEBuffer(sf.get()), "again");
}

// The taken-over string is never written past its end: the first append
// moves the text into a buffer the record owns.
TEST(StrFileMemory, OpenExTakesOverTheStringAndNeverGrowsIntoIt) {
    char* text = static_cast<char*>(std::malloc(6));
    std::memcpy(text, "hello", 6);
    StrFilePtr sf(QEB_STRFILEOpenEx(text));
    ASSERT_NE(sf, nullptr);
    // With capacity 0 there is no room to add to the string, so a binary append fails until a
    // formatted one has moved the text. The new buffer has 5 characters, a terminator and one step
    // of 256, 262 bytes in all.
    EXPECT_EQ(sf->capacity, 0u);
    EXPECT_EQ(QEB_STRFILETell(sf.get()), 5u);
    EXPECT_EQ(QEB_STRFILEBuffer(sf.get()), text);
    EXPECT_EQ(QEB_STRFILEWriteBin(sf.get(), "!", 1), 0);

    EXPECT_EQ(QEB_STRFILEPrintf(sf.get(), " %s", "world"), 6);
    EXPECT_STREQ(QEB_STRFILEBuffer(sf.get()), "hello world");
    EXPECT_EQ(sf->capacity, 6u + 256u);
    EXPECT_EQ(QEB_STRFILEWriteBin(sf.get(), "!", 1), 1);
    EXPECT_EQ(Contents(sf.get()), "hello world!");
}

TEST(StrFileMemory, OpenExAfterFlushStaysInsideTheString) {
    char* text = static_cast<char*>(std::malloc(4));
    std::memcpy(text, "abc", 4);
    StrFilePtr sf(QEB_STRFILEOpenEx(text));
    // Flush sets the length to 0 while the buffer is still the 4-byte string, so the ten
    // characters must go to a new buffer and not over the old one.
    QEB_STRFILEFlush(sf.get());
    EXPECT_EQ(QEB_STRFILEPrintf(sf.get(), "0123456789"), 10);
    EXPECT_STREQ(QEB_STRFILEBuffer(sf.get()), "0123456789");
    EXPECT_EQ(QEB_STRFILEOpenEx(nullptr), nullptr);
}

TEST(StrFileNull, EveryCallAnswersWithoutARecord) {
    EXPECT_EQ(QEB_STRFILEPrintf(nullptr, "x"), 0);
    EXPECT_EQ(QEB_STRFILEWriteBin(nullptr, "x", 1), 0);
    EXPECT_EQ(QEB_STRFILEBuffer(nullptr), nullptr);
    EXPECT_EQ(QEB_STRFILETell(nullptr), 0u);
    EXPECT_EQ(QEB_STRFILEFlush(nullptr), 0);
    EXPECT_EQ(QEB_STRFILEReSize(nullptr, 10), 1);
    QEB_STRFILEClose(nullptr);
    EXPECT_EQ(QEB_STRFILEFOpen(nullptr), nullptr);
}

TEST(StrFileFile, AppendsLandInTheFile) {
    ScratchDir dir;
    const std::string path = dir.file("out.txt");
    StrFilePtr sf(QEB_STRFILEFOpen(path.c_str()));
    ASSERT_NE(sf, nullptr);
    EXPECT_EQ(sf->kind, QEB_STRFILE_FILE);
    EXPECT_EQ(sf->capacity, 0u);
    EXPECT_EQ(QEB_STRFILEBuffer(sf.get()), nullptr);

    const std::string big(5000, 'q');
    EXPECT_EQ(QEB_STRFILEPrintf(sf.get(), "n=%d;", 7), 4);
    EXPECT_EQ(QEB_STRFILEPrintf(sf.get(), "%s", big.c_str()), 5000);
    EXPECT_EQ(QEB_STRFILEPrintf(sf.get(), "%s", ""), 0);
    const char bin[4] = {'\0', '\x01', '\xff', 'z'};
    EXPECT_EQ(QEB_STRFILEWriteBin(sf.get(), bin, sizeof(bin)), 1);
    // 4 + 5000 + 0 + 4 = 5008, with the NUL and 0xff bytes counted like others. The flush comes
    // before the read because the record is still open and may hold bytes back.
    EXPECT_EQ(QEB_STRFILETell(sf.get()), 5008u);
    EXPECT_EQ(QEB_STRFILEFlush(sf.get()), 0);
    EXPECT_EQ(ScratchDir::read(path), "n=7;" + big + std::string(bin, sizeof(bin)));
    EXPECT_EQ(QEB_STRFILEReSize(sf.get(), 10), 1);
    sf.reset();
    EXPECT_EQ(ScratchDir::read(path).size(), 5008u);
}

TEST(StrFileFile, PathIsNormalisedAndExistingFileTruncated) {
    ScratchDir dir;
    std::filesystem::create_directory(dir.path() / "sub");
    dir.write("f.txt", "old content that is long");
    const std::string indirect = (dir.path() / "sub" / ".." / "." / "f.txt").string();
    StrFilePtr sf(QEB_STRFILEFOpen(indirect.c_str()));
    ASSERT_NE(sf, nullptr);
    EXPECT_EQ(QEB_STRFILEPrintf(sf.get(), "new"), 3);
    sf.reset();
    EXPECT_EQ(ScratchDir::read(dir.file("f.txt")), "new");
}

TEST(StrFileFile, UnopenablePathsGiveNoRecord) {
    ScratchDir dir;
    const std::string missingDir = (dir.path() / "absent" / "f.txt").string();
    EXPECT_EQ(QEB_STRFILEFOpen(missingDir.c_str()), nullptr);
    // The file name alone has 300 characters, more than the 255 bytes that common Linux file
    // systems allow.
    const std::string tooLong = dir.path().string() + "/" + std::string(300, 'n');
    EXPECT_EQ(QEB_STRFILEFOpen(tooLong.c_str()), nullptr);
}

}  // namespace
