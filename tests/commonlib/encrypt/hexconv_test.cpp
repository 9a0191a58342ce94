// Hex conversion both ways, with strict decoding and bounded reads.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>

#include "tests/commonlib/encrypt/crypto_test_util.h"
#include "zel/crypto_cipher.h"

namespace {

using cryptotest::Bytes;
using cryptotest::LogCapture;

TEST(CvtHex, LowerCaseDigitsAndNul) {
    const unsigned char in[] = {0x0A, 0xFF};
    char out[8];
    std::memset(out, 'z', sizeof out);
    zel_cvt_hex(in, 2, out, 5);
    EXPECT_STREQ(out, "0aff");
    EXPECT_EQ(out[5], 'z');

    Bytes all(256);
    for (int i = 0; i < 256; ++i) all[static_cast<size_t>(i)] = static_cast<unsigned char>(i);
    std::string big(513, 'z');
    zel_cvt_hex(all.data(), 256, big.data(), 513);
    EXPECT_EQ(big.substr(0, 512), cryptotest::ToHex(all));
    EXPECT_EQ(big[512], '\0');
}

TEST(CvtHex, NothingWrittenWithoutRoom) {
    const unsigned char in[] = {0x12, 0x34, 0x56};
    LogCapture log;
    char out[8];
    std::memset(out, 'z', sizeof out);
    zel_cvt_hex(in, 3, out, 6);  // needs 7
    EXPECT_EQ(out[0], '\0');
    EXPECT_EQ(std::string(out + 1, 7), std::string(7, 'z'));
    ASSERT_EQ(LogCapture::Lines().size(), 1u);
    EXPECT_EQ(LogCapture::Lines()[0].rfind("secure func return err: ", 0), 0u);

    std::memset(out, 'z', sizeof out);
    zel_cvt_hex(in, 0, out, 8);  // len 0 leaves out untouched
    EXPECT_EQ(std::string(out, 8), std::string(8, 'z'));
    zel_cvt_hex(nullptr, 3, out, 8);
    zel_cvt_hex(in, 3, nullptr, 8);
}

TEST(CvtBin, PairsToBytes) {
    struct Case {
        std::string hex;
        unsigned outLen;
        Bytes want;
    } cases[] = {
        {"0aff", 2, {0x0a, 0xff}},     {"0AfF", 2, {0x0a, 0xff}},
        {"a1b2c3", 2, {0xa1, 0xb2}},    // only what fits is converted
        {"a1", 3, {0xa1, 0x00, 0x00}},  // the rest of out is zeroed
        {"", 2, {0x00, 0x00}},         {"0123456789abcdef", 8, {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}},
    };
    for (const Case& c : cases) {
        Bytes out(c.outLen, 0xEE);
        zel_cvt_bin(c.hex.data(), static_cast<unsigned>(c.hex.size()), out.data(), c.outLen);
        EXPECT_EQ(out, c.want) << c.hex;
    }
}

TEST(CvtBin, MalformedTextLeavesOutputUntouched) {
    const std::string bad[] = {"abc",
                               "0g",
                               "zz00",
                               "0x12",
                               " 12",
                               "12 ",
                               std::string("1\0"
                                           "2",
                                           3) +
                                   "3",
                               "-1",
                               "+1"};
    for (const std::string& hex : bad) {
        LogCapture log;
        Bytes out(4, 0xEE);
        zel_cvt_bin(hex.data(), static_cast<unsigned>(hex.size()), out.data(), 4);
        EXPECT_EQ(out, Bytes(4, 0xEE)) << hex;
        EXPECT_TRUE(log.Saw("Error secure function return error")) << hex;
    }
    Bytes out(4, 0xEE);
    zel_cvt_bin(nullptr, 4, out.data(), 4);
    zel_cvt_bin("0011", 4, nullptr, 4);
    EXPECT_EQ(out, Bytes(4, 0xEE));
}

// The text ends at a page that may not be read: the decoder stays inside it.
TEST(CvtBin, NeverReadsPastTheText) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* map = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    char* base = static_cast<char*>(map);
    ASSERT_EQ(mprotect(base + page, page, PROT_NONE), 0);
    for (const char* hex : {"c0ffee", "c0ffe"}) {
        const size_t len = std::strlen(hex);
        char* text = base + page - len;
        std::memcpy(text, hex, len);  // no NUL after it
        Bytes out(8, 0xEE);
        zel_cvt_bin(text, static_cast<unsigned>(len), out.data(), 8);
        if (len % 2 == 0) {
            EXPECT_EQ(out, (Bytes{0xc0, 0xff, 0xee, 0, 0, 0, 0, 0}));
        } else {
            EXPECT_EQ(out, Bytes(8, 0xEE));
        }
    }
    munmap(map, 2 * page);
}

TEST(CvtHexBin, RandomRoundTrips) {
    std::mt19937 rng(3);
    for (unsigned len = 1; len < 300; len += 7) {
        Bytes in(len);
        for (auto& b : in) b = static_cast<unsigned char>(rng());
        std::string hex(2 * len + 1, 'z');
        zel_cvt_hex(in.data(), len, hex.data(), 2 * len + 1);
        Bytes back(len);
        zel_cvt_bin(hex.data(), 2 * len, back.data(), len);
        EXPECT_EQ(back, in);
    }
}

}  // namespace
