// Digests (FIPS 180 "abc" examples), HMAC-SHA256 (RFC 4231) and
// PBKDF2-HMAC-SHA256 (RFC 7914 and the widely used RFC 6070-style set).
#include <gtest/gtest.h>

#include <string>

#include "tests/commonlib/encrypt/crypto_test_util.h"
#include "zel/crypto_cipher.h"

namespace {

using cryptotest::Bytes;
using cryptotest::FromHex;
using cryptotest::Of;
using cryptotest::ToHex;

// 56 bytes. SHA-1 and SHA-256 add at least 9 bytes of padding and length, which makes 65 and so
// spills into a second 64-byte block.
const std::string kTwoBlocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";

// The index picks the algorithm: the rows use 0 for SHA-1, 1 for SHA-256 and 2 for MD5. The name
// becomes part of the test name and must be unique.
struct DigestCase {
    const char* name;
    unsigned index;
    std::string message;
    const char* digest;
};

// Must stay below kTwoBlocks, because globals in one file are initialised in order and these rows
// copy that string.
const DigestCase kDigests[] = {
    {"Sha1Abc", 0, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"Sha1TwoBlocks", 0, kTwoBlocks, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {"Sha1Empty", 0, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {"Sha256Abc", 1, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"Sha256TwoBlocks", 1, kTwoBlocks, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"Sha256MillionA", 1, std::string(1000000, 'a'),
     "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    {"Md5Abc", 2, "abc", "900150983cd24fb0d6963f7d28e17f72"},
};

class Digest : public ::testing::TestWithParam<DigestCase> {};

TEST_P(Digest, OneShot) {
    const DigestCase& c = GetParam();
    // 64 bytes are more than any digest here needs, so outLen must come back reduced to the true
    // size.
    unsigned char out[64];
    unsigned outLen = sizeof out;
    ASSERT_EQ(ZEL_CRYPT_digest(c.index, reinterpret_cast<const unsigned char*>(c.message.data()),
                               static_cast<unsigned>(c.message.size()), out, &outLen, nullptr),
              0u);
    EXPECT_EQ(outLen, ZEL_CRYPT_MD_size(c.index));
    EXPECT_EQ(ToHex(out, outLen), c.digest);
}

// Fed in uneven pieces, then again after a reset on the same context.
TEST_P(Digest, Streaming) {
    // Streaming has to give the same digest however the message is cut, and a context must be
    // reusable after Final and Reset.
    const DigestCase& c = GetParam();
    void* ctx = nullptr;
    ASSERT_EQ(ZEL_CRYPT_digestInit(&ctx, c.index), 0u);
    for (int round = 0; round < 2; ++round) {
        const auto* p = reinterpret_cast<const unsigned char*>(c.message.data());
        size_t left = c.message.size();
        // The pieces grow as 1, 4, 13, 40, 121 and so on, with the last one cut to what is left:
        // 56 bytes go in as 1, 4, 13 and 38. An empty message skips the loop, so Final must also
        // work without any update.
        for (unsigned piece = 1; left > 0; piece = piece * 3 + 1) {
            const size_t n = piece < left ? piece : left;
            ASSERT_EQ(ZEL_CRYPT_digestUpdate(ctx, p, static_cast<unsigned>(n)), 0u);
            p += n;
            left -= n;
        }
        unsigned char out[64];
        unsigned outLen = sizeof out;
        ASSERT_EQ(ZEL_CRYPT_digestFinal(ctx, out, &outLen), 0u);
        EXPECT_EQ(ToHex(out, outLen), c.digest) << "round " << round;
        // Reset comes after Final and before the next round's updates. Bytes left over from round
        // 0 would change the digest of round 1.
        ASSERT_EQ(ZEL_CRYPT_digestReset(ctx), 0u);
    }
    // Freed once, after both rounds, since Reset keeps the context alive.
    ZEL_CRYPT_digestFree(ctx);
}

INSTANTIATE_TEST_SUITE_P(Vectors, Digest, ::testing::ValuesIn(kDigests),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DigestSha1, NamedFormsMatchTheVectors) {
    EXPECT_EQ(ZEL_CRYPT_MD_size_Sha1(), 20u);
    const Bytes abc = Of("abc");
    unsigned char out[20];
    // Exactly 20 bytes, the size of a SHA-1 digest, must be enough room.
    unsigned outLen = sizeof out;
    ASSERT_EQ(ZEL_CRYPT_digest_Sha1(abc.data(), 3, out, &outLen, nullptr), 0u);
    EXPECT_EQ(ToHex(out, outLen), "a9993e364706816aba3e25717850c26c9cd0d89d");

    void* ctx = nullptr;
    ASSERT_EQ(ZEL_CRYPT_digestInit_Sha1(&ctx), 0u);
    ASSERT_EQ(ZEL_CRYPT_digestUpdate_Sha1(ctx, abc.data(), 1), 0u);
    ASSERT_EQ(ZEL_CRYPT_digestUpdate_Sha1(ctx, abc.data() + 1, 2), 0u);
    // Final reads outLen as the capacity and then overwrites it, so it is set again before each
    // call.
    outLen = sizeof out;
    ASSERT_EQ(ZEL_CRYPT_digestFinal_Sha1(ctx, out, &outLen), 0u);
    EXPECT_EQ(ToHex(out, outLen), "a9993e364706816aba3e25717850c26c9cd0d89d");
    ASSERT_EQ(ZEL_CRYPT_digestReset_Sha1(ctx), 0u);
    // A different message after the reset shows that nothing of "abc" remains in the context.
    const Bytes two = Of(kTwoBlocks);
    ASSERT_EQ(ZEL_CRYPT_digestUpdate_Sha1(ctx, two.data(), static_cast<unsigned>(two.size())), 0u);
    outLen = sizeof out;
    ASSERT_EQ(ZEL_CRYPT_digestFinal_Sha1(ctx, out, &outLen), 0u);
    EXPECT_EQ(ToHex(out, outLen), "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
    ZEL_CRYPT_digestFree_Sha1(ctx);
}

TEST(DigestIndex, SizesAndRefusals) {
    EXPECT_EQ(ZEL_CRYPT_MD_size(0), 20u);
    EXPECT_EQ(ZEL_CRYPT_MD_size(1), 32u);
    EXPECT_EQ(ZEL_CRYPT_MD_size(2), 16u);
    const Bytes abc = Of("abc");
    // For an unknown index the size is 0, while the digest and init calls return 1. The context
    // pointer stays null, so there is nothing to free.
    for (unsigned bad : {3u, 41u, 0xFFFFFFFFu}) {
        EXPECT_EQ(ZEL_CRYPT_MD_size(bad), 0u);
        unsigned char out[64];
        unsigned outLen = sizeof out;
        EXPECT_EQ(ZEL_CRYPT_digest(bad, abc.data(), 3, out, &outLen, nullptr), 1u);
        void* ctx = nullptr;
        EXPECT_EQ(ZEL_CRYPT_digestInit(&ctx, bad), 1u);
        EXPECT_EQ(ctx, nullptr);
    }
    // Too small an output is the crypto layer's refusal, and nothing is written.
    unsigned char out[32] = {};
    // SHA-256 needs 32 bytes, so this is one too few.
    unsigned outLen = 31;
    EXPECT_NE(ZEL_CRYPT_digest(1, abc.data(), 3, out, &outLen, nullptr), 0u);
    EXPECT_EQ(Bytes(out, out + 32), Bytes(32, 0));
    // The index is valid here; only the place to store the context is missing.
    EXPECT_NE(ZEL_CRYPT_digestInit(nullptr, 0), 0u);
}

// Key and data are byte vectors because several vectors are not text.
struct HmacCase {
    const char* name;
    Bytes key;
    Bytes data;
    const char* mac;  // a prefix for the truncated case
};

// The 131-byte keys are longer than the 64-byte block of SHA-256, so HMAC hashes them before use.
// Case 5 lists just the first 16 bytes of its code.
const HmacCase kHmacs[] = {
    {"Rfc4231Case1", Bytes(20, 0x0b), Of("Hi There"),
     "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
    {"Rfc4231Case2", Of("Jefe"), Of("what do ya want for nothing?"),
     "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
    {"Rfc4231Case3", Bytes(20, 0xaa), Bytes(50, 0xdd),
     "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
    {"Rfc4231Case4", FromHex("0102030405060708090a0b0c0d0e0f10111213141516171819"), Bytes(50, 0xcd),
     "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
    {"Rfc4231Case5", Bytes(20, 0x0c), Of("Test With Truncation"), "a3b6167473100ee06e0c796c2955552b"},
    {"Rfc4231Case6", Bytes(131, 0xaa), Of("Test Using Larger Than Block-Size Key - Hash Key First"),
     "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    {"Rfc4231Case7", Bytes(131, 0xaa),
     Of("This is a test using a larger than block-size key and a larger than block-size data. The key needs to "
        "be hashed before being used by the HMAC algorithm."),
     "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
};

class HmacSha256 : public ::testing::TestWithParam<HmacCase> {};

TEST_P(HmacSha256, Rfc4231) {
    const HmacCase& c = GetParam();
    unsigned char out[32];
    unsigned outLen = sizeof out;
    ASSERT_EQ(ZEL_CRYPT_digest_hmac_sha256(c.key.data(), static_cast<unsigned>(c.key.size()), c.data.data(),
                                           static_cast<unsigned>(c.data.size()), out, &outLen, nullptr),
              0u);
    ASSERT_EQ(outLen, 32u);
    const std::string mac = c.mac;
    // The function always returns the full 32 bytes in these cases, so the comparison is cut to
    // the expected length: 32 hex digits in case 5, 64 in the others.
    EXPECT_EQ(ToHex(out, outLen).substr(0, mac.size()), mac);
}

INSTANTIATE_TEST_SUITE_P(Vectors, HmacSha256, ::testing::ValuesIn(kHmacs),
                         [](const auto& info) { return std::string(info.param.name); });

struct Pbkdf2Case {
    const char* name;
    std::string password;
    std::string salt;
    unsigned iterations;
    const char* key;
};

// Length and content vary together with the iteration count. SHA-256 yields 32 bytes at a time, so
// the 40-byte key needs a second, partly used block and the 64-byte key two full ones. The strings
// with a NUL give their lengths, 9 and 5, or they would end at it.
const Pbkdf2Case kPbkdf2[] = {
    {"OneIteration", "password", "salt", 1, "1205e6fc161dddfb14f8287977a37bcd63783cab6d92f937beb974ae29ac28af"},
    {"TwoIterations", "password", "salt", 2, "ae47278a53b4057655595c429dcdabb20d3bd8ece4dcaa1d80193424c1e15c69"},
    {"Iterations4096", "password", "salt", 4096, "c5e99f135ad1f1ab1a7a8b1647f2e6c444cbc2788dc83cdd2b05aa5405d79f43"},
    {"LongInputs40Bytes", "passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
     "348c89dbcbd32b2f32d814b8116e84cf2b17347ebc1800181c4e2a1fb8dd53e1c635518c7dac47e9"},
    {"EmbeddedNul16Bytes", std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096,
     "89b69d0516f829893c696226650a8687"},
    {"Rfc7914", "passwd", "salt", 1,
     "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
     "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"},
};

class Pbkdf2 : public ::testing::TestWithParam<Pbkdf2Case> {};

TEST_P(Pbkdf2, Vectors) {
    const Pbkdf2Case& c = GetParam();
    // The expected key also sets the length to ask for: 80 hex digits mean 40 bytes. A new row
    // therefore needs no length field.
    const Bytes want = FromHex(c.key);
    Bytes out(want.size());
    ASSERT_EQ(zel_pkcs5_derivekey_ex(
                  reinterpret_cast<const unsigned char*>(c.password.data()), static_cast<unsigned>(c.password.size()),
                  reinterpret_cast<const unsigned char*>(c.salt.data()), static_cast<unsigned>(c.salt.size()),
                  c.iterations, static_cast<unsigned>(out.size()), out.data()),
              0u);
    EXPECT_EQ(ToHex(out), c.key);
}

INSTANTIATE_TEST_SUITE_P(HmacSha256, Pbkdf2, ::testing::ValuesIn(kPbkdf2),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Pbkdf2Refusals, ZeroIterationsOrLengthOrNoOutput) {
    const Bytes pw = Of("pw");
    unsigned char out[32];
    // Each call breaks one rule only: no iterations, no key length, then no output buffer. The
    // password also serves as the salt, whose content doesn't matter here.
    EXPECT_NE(zel_pkcs5_derivekey_ex(pw.data(), 2, pw.data(), 2, 0, 32, out), 0u);
    EXPECT_NE(zel_pkcs5_derivekey_ex(pw.data(), 2, pw.data(), 2, 1, 0, out), 0u);
    EXPECT_NE(zel_pkcs5_derivekey_ex(pw.data(), 2, pw.data(), 2, 1, 32, nullptr), 0u);
}

}  // namespace
