// Base64 against RFC 4648's vectors and against OpenSSL's block coder.
#include <climits>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "platform/os_adapter/drem_os.h"
#include "zel/base64.h"

namespace {

// Copies the text before releasing the block. A null result becomes "<null>", which no encoding
// can yield because the alphabet has no angle brackets.
std::string Encode(const std::string& in) {
    char* out = nullptr;
    int n = QEB_BASE64Encode(reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()), &out);
    std::string s = out != nullptr ? std::string(out, static_cast<size_t>(n)) : std::string("<null>");
    if (out != nullptr) {
        // The terminator must sit exactly at the returned length, which does not count it.
        EXPECT_EQ(std::strlen(out), static_cast<size_t>(n));
    }
    // Free takes the address of the pointer and clears it, and it is also called here when there
    // was no block.
    QEB_BASE64Free(&out);
    EXPECT_EQ(out, nullptr);
    return s;
}

// Decoded bytes, or "<null>" when the call failed.
std::string Decode(const std::string& in) {
    char* out = nullptr;
    int n = QEB_BASE64Decode(in.data(), static_cast<int>(in.size()), &out);
    if (out == nullptr) {
        EXPECT_EQ(n, 0);
        return "<null>";
    }
    EXPECT_EQ(out[n], '\0');
    // Copied by length, since decoded bytes may include zeros.
    std::string s(out, static_cast<size_t>(n));
    QEB_BASE64Free(&out);
    return s;
}

// The plain lengths 1 to 6 cover each remainder by 3 twice. For "f", 0x66 splits into 011001 and
// 10 padded with zeros to 100000, the values 25 and 32, which are "Z" and "g", followed by two
// padding signs.
TEST(Base64, Rfc4648Vectors) {
    struct Case {
        const char* plain;
        const char* coded;
    } cases[] = {
        {"f", "Zg=="},        {"fo", "Zm8="},        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Encode(c.plain), c.coded);
        EXPECT_EQ(Decode(c.coded), c.plain);
    }
}

TEST(Base64, EmptyNullAndNegativeInputsGiveNothing) {
    const size_t before = DREM_MemLiveBlocks();
    // A non-null marker that is never dereferenced: finding null afterwards proves that the call
    // wrote the output even though it gave up.
    char* out = reinterpret_cast<char*>(1);
    EXPECT_EQ(QEB_BASE64Encode(reinterpret_cast<const unsigned char*>("abc"), 0, &out), 0);
    EXPECT_EQ(out, nullptr);
    out = reinterpret_cast<char*>(1);
    EXPECT_EQ(QEB_BASE64Encode(nullptr, 3, &out), 0);
    EXPECT_EQ(out, nullptr);
    for (int len : {-1, -4, INT_MIN}) {
        out = reinterpret_cast<char*>(1);
        EXPECT_EQ(QEB_BASE64Encode(reinterpret_cast<const unsigned char*>("abc"), len, &out), 0);
        EXPECT_EQ(out, nullptr);
        out = reinterpret_cast<char*>(1);
        EXPECT_EQ(QEB_BASE64Decode("Zm9v", len, &out), 0);
        EXPECT_EQ(out, nullptr);
    }
    // A text that would not fit the int result is refused before any
    // allocation, without reading the input.
    out = reinterpret_cast<char*>(1);
    // The text would need 4 * 715827883 = 2863311532 characters, more than an int can hold.
    EXPECT_EQ(QEB_BASE64Encode(reinterpret_cast<const unsigned char*>("abc"), INT_MAX, &out), 0);
    EXPECT_EQ(out, nullptr);
    out = reinterpret_cast<char*>(1);
    EXPECT_EQ(QEB_BASE64Decode(nullptr, 4, &out), 0);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(QEB_BASE64Decode("", 0, &out), 0);
    EXPECT_EQ(QEB_BASE64Encode(nullptr, 0, nullptr), 0);
    EXPECT_EQ(QEB_BASE64Decode("Zm9v", 4, nullptr), 0);
    EXPECT_EQ(QEB_BASE64Free(nullptr), 0);
    EXPECT_EQ(DREM_MemLiveBlocks(), before);
}

TEST(Base64, DecoderSkipsLineBreaksPaddingAndNul) {
    struct Case {
        std::string coded;
        std::string plain;
    } cases[] = {
        {"Zm9vYmFy\r\n", "foobar"},
        {"Zm9v\r\nYmFy", "foobar"},
        {"Zm=9v", "foo"},  // '=' in the middle is skipped
        {std::string("Zm\0"
                     "9v",
                     5),
         "foo"},
        {"Zm9vYg", "foob"},  // padding is not demanded
        {"Zm9vYmE", "fooba"},
        {"-_-_", "\xfb\xff\xbf"},
        {"+/+/", "\xfb\xff\xbf"},
        {"Z", ""},  // one value gives no byte
        {"====\r\n", ""},
    };
    // The URL-safe characters share the values of the standard ones: "-" and "+" are 62, "_" and
    // "/" are 63. So "-_-_" is 111110 111111 111110 111111, which regroups into the bytes fb ff
    // bf.
    for (const auto& c : cases) {
        EXPECT_EQ(Decode(c.coded), c.plain) << c.coded;
    }
}

TEST(Base64, DecoderRefusesEveryOtherCharacter) {
    // The NUL is appended separately because the literal would end at it. Each character is tried
    // between two complete groups, so a refusal can only be due to that character.
    const std::string accepted =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=\r\n-_" + std::string(1, '\0');
    const size_t before = DREM_MemLiveBlocks();
    for (int c = 0; c < 256; ++c) {
        std::string text = "Zm9v";
        text += static_cast<char>(c);
        text += "YmFy";
        const bool ok = accepted.find(static_cast<char>(c)) != std::string::npos;
        EXPECT_EQ(Decode(text) != "<null>", ok) << "character " << c;
    }
    EXPECT_EQ(DREM_MemLiveBlocks(), before) << "refused decodes release their buffer";
}

TEST(Base64, RandomRoundTripsMatchOpenSsl) {
    // The fixed seed makes each run use the same lengths and bytes, so a failure can be repeated.
    std::mt19937 rng(12345);
    for (int round = 0; round < 300; ++round) {
        const size_t len = 1 + rng() % 700;
        std::vector<unsigned char> data(len);
        for (auto& b : data) {
            b = static_cast<unsigned char>(rng());
        }
        // Each started group of three bytes gives four characters, and the extra byte holds the
        // terminator that EVP_EncodeBlock writes.
        std::vector<unsigned char> ref(4 * ((len + 2) / 3) + 1);
        const int refLen = EVP_EncodeBlock(ref.data(), data.data(), static_cast<int>(len));

        char* text = nullptr;
        const int n = QEB_BASE64Encode(data.data(), static_cast<int>(len), &text);
        ASSERT_NE(text, nullptr);
        ASSERT_EQ(n, refLen);
        ASSERT_EQ(0, std::memcmp(text, ref.data(), static_cast<size_t>(n)));

        char* back = nullptr;
        const int m = QEB_BASE64Decode(text, n, &back);
        ASSERT_NE(back, nullptr);
        ASSERT_EQ(m, static_cast<int>(len));
        ASSERT_EQ(0, std::memcmp(back, data.data(), len));

        // OpenSSL's block decoder keeps the zero bytes of the padding.
        std::vector<unsigned char> refBack(static_cast<size_t>(n));
        const int refBackLen = EVP_DecodeBlock(refBack.data(), ref.data(), refLen);
        // For 4 bytes the text has 8 characters, from which OpenSSL returns 6 bytes and the
        // library 4; the difference of 2 is the padding. The outer remainder turns 3 into 0 when
        // the length is a multiple of three.
        ASSERT_EQ(refBackLen - m, static_cast<int>((3 - len % 3) % 3));
        ASSERT_EQ(0, std::memcmp(refBack.data(), back, static_cast<size_t>(m)));
        QEB_BASE64Free(&text);
        QEB_BASE64Free(&back);
    }
}

TEST(Base64, EncodedLengthCountsPadding) {
    for (size_t len = 1; len <= 12; ++len) {
        const std::string coded = Encode(std::string(len, 'x'));
        EXPECT_EQ(coded.size(), 4 * ((len + 2) / 3));
        // For one "x" the text is "eA==": its last character other than padding is at index 1, so
        // 4 - 1 - 1 gives 2.
        const size_t pads = coded.size() - coded.find_last_not_of('=') - 1;
        EXPECT_EQ(pads, (3 - len % 3) % 3) << len;
    }
}

}  // namespace
