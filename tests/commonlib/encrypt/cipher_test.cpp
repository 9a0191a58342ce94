// AES-256-CBC exports against NIST SP 800-38A and OpenSSL's EVP, and the
// fresh-key encryption with its output-size rules.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstring>
#include <random>

#include "platform/crypto/crypt_api.h"
#include "platform/crypto/crypt_seam.h"
#include "tests/commonlib/encrypt/crypto_test_util.h"
#include "zel/crypto_cipher.h"

namespace {

using cryptotest::Bytes;
using cryptotest::FromHex;
using cryptotest::ToHex;

// NIST SP 800-38A, F.2.5 and F.2.6 (CBC-AES256).
const Bytes kKey = FromHex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
const Bytes kIv = FromHex("000102030405060708090a0b0c0d0e0f");
// 64 bytes are four whole blocks, so PKCS#7 adds a fifth block of padding and the cipher text
// takes 80 bytes.
const Bytes kPlain = FromHex(
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
// Covers the four data blocks only. The published vector has no padding block, so tests compare it
// with the first 64 bytes of output.
const std::string kCipherHex =
    "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
    "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b";

// OpenSSL's own AES-256-CBC with PKCS#7 padding.
Bytes EvpEncrypt(const Bytes& key, const Bytes& iv, const Bytes& in) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // Padding adds between 1 and 16 bytes, so 16 spare bytes are enough for any input.
    Bytes out(in.size() + 16);
    int n = 0;
    int last = 0;
    // EVP pads by default, so no extra call is needed to get PKCS#7.
    EVP_EncryptInit_ex2(ctx, EVP_aes_256_cbc(), key.data(), iv.data(), nullptr);
    EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
    // Update writes the complete blocks and sets n; Final must write the padded last block right
    // behind them. For 20 bytes of input n is 16 and last is 16, so the 36-byte buffer is cut to
    // 32.
    EVP_EncryptFinal_ex(ctx, out.data() + n, &last);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(n + last));
    return out;
}

using CipherFn = unsigned (*)(const unsigned char*, unsigned, const unsigned char*, unsigned, const unsigned char*,
                              unsigned, unsigned char*, unsigned*, void*);

// Fixes the index at 0 so that the indexed export has the CipherFn signature and can go through
// the same tests as the named one.
unsigned IndexedEncrypt(const unsigned char* k, unsigned kl, const unsigned char* iv, unsigned il,
                        const unsigned char* in, unsigned inl, unsigned char* out, unsigned* outl, void* x) {
    return ZEL_CPYPT_Encrypt(0, k, kl, iv, il, in, inl, out, outl, x);
}
unsigned IndexedDecrypt(const unsigned char* k, unsigned kl, const unsigned char* iv, unsigned il,
                        const unsigned char* in, unsigned inl, unsigned char* out, unsigned* outl, void* x) {
    return ZEL_CPYPT_Decrypt(0, k, kl, iv, il, in, inl, out, outl, x);
}

// One way of reaching the cipher. Both functions must belong together, since the tests decrypt
// with one what the other has encrypted.
struct CipherPair {
    const char* name;
    CipherFn encrypt;
    CipherFn decrypt;
};

// Every TEST_P below runs once for each pair given to INSTANTIATE_TEST_SUITE_P.
class AesCbc : public ::testing::TestWithParam<CipherPair> {};

TEST_P(AesCbc, NistVectorThenPaddingBlock) {
    Bytes out(80);
    // The length goes in as the capacity of the buffer and comes out as the number of bytes
    // written.
    unsigned outLen = static_cast<unsigned>(out.size());
    ASSERT_EQ(GetParam().encrypt(kKey.data(), 32, kIv.data(), 16, kPlain.data(), 64, out.data(), &outLen, nullptr), 0u);
    ASSERT_EQ(outLen, 80u);
    EXPECT_EQ(ToHex(out.data(), 64), kCipherHex);
    // The NIST text says nothing about the padding block, so the full 80 bytes are checked against
    // OpenSSL.
    EXPECT_EQ(out, EvpEncrypt(kKey, kIv, kPlain));

    // Exactly 64 bytes: decryption must not ask for room for the padding it strips.
    Bytes back(64);
    unsigned backLen = 64;
    ASSERT_EQ(GetParam().decrypt(kKey.data(), 32, kIv.data(), 16, out.data(), 80, back.data(), &backLen, nullptr), 0u);
    EXPECT_EQ(backLen, 64u);
    EXPECT_EQ(back, kPlain);
}

TEST_P(AesCbc, RoundTripsAtEveryLengthAroundTheBlock) {
    // The fixed seed gives the same plain texts on every run, so a failing length can be repeated.
    std::mt19937 rng(7);
    for (unsigned len = 0; len <= 100; ++len) {
        Bytes plain(len);
        for (auto& b : plain) b = static_cast<unsigned char>(rng());
        // Rounds up to the next whole block and always leaves room for padding: 0 and 15 give 16,
        // 16 gives 32, and 100 gives 112.
        Bytes out((len / 16 + 1) * 16);
        unsigned outLen = static_cast<unsigned>(out.size());
        ASSERT_EQ(GetParam().encrypt(kKey.data(), 32, kIv.data(), 16, plain.data(), len, out.data(), &outLen, nullptr),
                  0u);
        ASSERT_EQ(outLen, out.size());
        EXPECT_EQ(out, EvpEncrypt(kKey, kIv, plain)) << len;
        // The extra byte keeps the vector from being empty at length 0, where data() may be null.
        // The capacity passed on is still len.
        Bytes back(len + 1);
        unsigned backLen = len;  // exactly the plain text's size is enough
        ASSERT_EQ(
            GetParam().decrypt(kKey.data(), 32, kIv.data(), 16, out.data(), outLen, back.data(), &backLen, nullptr), 0u)
            << len;
        // Cuts off the spare byte so that the vectors can be compared whole.
        back.resize(backLen);
        EXPECT_EQ(back, plain);
    }
}

TEST_P(AesCbc, RefusesBadLengthsAndSmallBuffersWithoutWriting) {
    struct Case {
        const char* what;
        unsigned keyLen;
        unsigned ivLen;
        unsigned capacity;
    } cases[] = {
        {"short key", 16, 16, 80}, {"long key", 33, 16, 80}, {"short iv", 32, 8, 80},
        {"no key", 0, 16, 80},     {"room 79", 32, 16, 79},  {"room 64", 32, 16, 64},
    };
    // The first four rows have enough room but a wrong key or IV length; the last two have correct
    // lengths but less than the 80 bytes needed. kKey holds 32 bytes, so the length 33 has to be
    // refused before the key is read.
    for (const Case& c : cases) {
        // The 0xEE filling makes a stray write visible, so a refused call must leave all 80 bytes
        // as they were.
        Bytes out(80, 0xEE);
        unsigned outLen = c.capacity;
        EXPECT_NE(GetParam().encrypt(kKey.data(), c.keyLen, kIv.data(), c.ivLen, kPlain.data(), 64, out.data(), &outLen,
                                     nullptr),
                  0u)
            << c.what;
        EXPECT_EQ(out, Bytes(80, 0xEE)) << c.what;
    }
    // Decryption needs a valid cipher text here, so that its refusals below can come only from the
    // lengths.
    Bytes cipher(80);
    unsigned cipherLen = 80;
    ASSERT_EQ(
        GetParam().encrypt(kKey.data(), 32, kIv.data(), 16, kPlain.data(), 64, cipher.data(), &cipherLen, nullptr), 0u);
    Bytes out(64, 0xEE);
    // The plain text has 64 bytes, so 47 is too little room, and no partial result may be written.
    unsigned outLen = 47;
    EXPECT_NE(GetParam().decrypt(kKey.data(), 32, kIv.data(), 16, cipher.data(), 80, out.data(), &outLen, nullptr), 0u);
    EXPECT_EQ(out, Bytes(64, 0xEE));
    // Restores enough room, so the next refusal is due to 79 not being a multiple of the 16-byte
    // block.
    outLen = 64;
    EXPECT_NE(GetParam().decrypt(kKey.data(), 32, kIv.data(), 16, cipher.data(), 79, out.data(), &outLen, nullptr), 0u);
}

// The lambda turns the pair's name into the end of the test name, as in ".../ByIndex". GoogleTest
// needs these names to be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(ByNameAndIndex, AesCbc,
                         ::testing::Values(CipherPair{"ByName", &ZEL_AES_CBC_Encrypt, &ZEL_AES_CBC_Decrypt},
                                           CipherPair{"ByIndex", &IndexedEncrypt, &IndexedDecrypt}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AesCbcSizes, ByNameAndByIndex) {
    EXPECT_EQ(ZEL_AES_CBC_GetblockSize(), 16u);
    EXPECT_EQ(ZEL_AES_CBC_GetivLen(), 16u);
    EXPECT_EQ(ZEL_AES_CBC_GetkeyLen(), 32u);
    EXPECT_EQ(ZEL_CRYPT_GetblockSize(0), 16u);
    EXPECT_EQ(ZEL_CRYPT_GetivLen(0), 16u);
    EXPECT_EQ(ZEL_CRYPT_GetkeyLen(0), 32u);
    // Unknown indexes give size 0, not an error code, so a caller has to check for 0 before using
    // the size.
    for (unsigned bad : {1u, 2u, 27u, 0x1001Bu, 0xFFFFFFFFu}) {
        EXPECT_EQ(ZEL_CRYPT_GetblockSize(bad), 0u) << bad;
        EXPECT_EQ(ZEL_CRYPT_GetivLen(bad), 0u) << bad;
        EXPECT_EQ(ZEL_CRYPT_GetkeyLen(bad), 0u) << bad;
    }
}

TEST(AesCbcIndex, BadIndexIsRefusedAndChangesNothing) {
    Bytes out(80, 0xEE);
    for (unsigned bad : {1u, 5u, 0x80000000u}) {
        unsigned outLen = 80;
        EXPECT_EQ(
            ZEL_CPYPT_Encrypt(bad, kKey.data(), 32, kIv.data(), 16, kPlain.data(), 64, out.data(), &outLen, nullptr),
            1u);
        // kPlain stands in for cipher text. Its content doesn't matter, because the index is
        // refused first.
        EXPECT_EQ(
            ZEL_CPYPT_Decrypt(bad, kKey.data(), 32, kIv.data(), 16, kPlain.data(), 64, out.data(), &outLen, nullptr),
            1u);
        // Here the length keeps its value after a refusal, unlike ZEL_CommonEncrypt, which sets it
        // to 0.
        EXPECT_EQ(outLen, 80u);
    }
    EXPECT_EQ(out, Bytes(80, 0xEE));
    // The same arguments succeed with index 0, so the index alone caused the refusals above.
    unsigned outLen = 80;
    EXPECT_EQ(ZEL_CPYPT_Encrypt(0, kKey.data(), 32, kIv.data(), 16, kPlain.data(), 64, out.data(), &outLen, nullptr),
              0u);
    EXPECT_EQ(ToHex(out.data(), 64), kCipherHex);
}

// ------------------------------------------------------------ fresh key and IV

class CommonEncrypt : public ::testing::Test {
protected:
    // Runs after each test of this fixture, even one stopped by a failed ASSERT, so a failure set
    // through crypt_seam can't reach the next test.
    void TearDown() override { crypt_seam::ClearFailures(); }
    int extra_ = 0;  // any non-NULL pointer
};

TEST_F(CommonEncrypt, OutputMustHoldAWholeExtraBlock) {
    // 32 bytes end on a block boundary, so padding adds a whole block and 48 bytes are needed. A
    // capacity of 47 is the largest that must fail.
    const Bytes plain(32, 'p');
    unsigned char key[32];
    unsigned char iv[16];
    // Known fillings show later whether the call has written a key or an IV.
    std::memset(key, 0xAA, sizeof key);
    std::memset(iv, 0xBB, sizeof iv);
    Bytes out(64, 0xEE);
    unsigned outLen = 47;
    EXPECT_EQ(ZEL_CommonEncrypt(plain.data(), 32, key, 32, iv, 16, out.data(), &outLen, &extra_), 1u);
    EXPECT_EQ(outLen, 0u);
    // A refused call draws no key.
    EXPECT_EQ(Bytes(key, key + 32), Bytes(32, 0xAA));
    EXPECT_EQ(Bytes(iv, iv + 16), Bytes(16, 0xBB));
    EXPECT_EQ(out, Bytes(64, 0xEE));

    // The refused call has set the length to 0, so the capacity must be given again.
    outLen = 48;
    ASSERT_EQ(ZEL_CommonEncrypt(plain.data(), 32, key, 32, iv, 16, out.data(), &outLen, &extra_), 0u);
    EXPECT_EQ(outLen, 48u);
    // A random 32-byte key could equal the filling only with a chance of 1 in 2^256.
    EXPECT_NE(Bytes(key, key + 32), Bytes(32, 0xAA));
    out.resize(outLen);
    // Encrypting again with the returned key and IV proves that they are the ones the call used.
    EXPECT_EQ(out, EvpEncrypt(Bytes(key, key + 32), Bytes(iv, iv + 16), plain));

    Bytes back(32);
    unsigned backLen = 32;
    ASSERT_EQ(ZEL_CommonDecrypt(out.data(), 48, key, 32, iv, 16, back.data(), &backLen, nullptr), 0u);
    EXPECT_EQ(backLen, 32u);
    EXPECT_EQ(back, plain);
}

// The need is (plainLen / 16 + 1) * 16. For 1000 bytes, 1000 / 16 is 62, and 63 blocks make 1008
// bytes.
TEST_F(CommonEncrypt, NeedGrowsInWholeBlocks) {
    struct Case {
        unsigned plainLen;
        unsigned need;
    } cases[] = {{1, 16}, {15, 16}, {16, 32}, {17, 32}, {31, 32}, {32, 48}, {1000, 1008}};
    for (const Case& c : cases) {
        const Bytes plain(c.plainLen, 'x');
        unsigned char key[32];
        unsigned char iv[16];
        Bytes out(c.need);
        // One byte too few must be refused in every row, which pins the limit from below; the
        // second call pins it from above.
        unsigned outLen = c.need - 1;
        EXPECT_EQ(ZEL_CommonEncrypt(plain.data(), c.plainLen, key, 32, iv, 16, out.data(), &outLen, &extra_), 1u);
        outLen = c.need;
        EXPECT_EQ(ZEL_CommonEncrypt(plain.data(), c.plainLen, key, 32, iv, 16, out.data(), &outLen, &extra_), 0u);
        EXPECT_EQ(outLen, c.need);
    }
}

TEST_F(CommonEncrypt, EmptyPlainTextDrawsNothing) {
    unsigned char key[32];
    unsigned char iv[16];
    std::memset(key, 0xAA, sizeof key);
    std::memset(iv, 0xBB, sizeof iv);
    unsigned char out[4] = {'x', 'x', 'x', 'x'};
    unsigned outLen = 4;
    // A real pointer with length 0, so the length alone leads to the empty case.
    const unsigned char plain[1] = {0};
    // Empty input succeeds without encrypting: there is no padding block, only a single NUL in the
    // output and a length of 0. The key and IV buffers keep their fillings, so the caller gets no
    // usable key from this call.
    EXPECT_EQ(ZEL_CommonEncrypt(plain, 0, key, 32, iv, 16, out, &outLen, &extra_), 0u);
    EXPECT_EQ(out[0], '\0');
    EXPECT_EQ(out[1], 'x');
    EXPECT_EQ(outLen, 0u);
    EXPECT_EQ(Bytes(key, key + 32), Bytes(32, 0xAA));
    EXPECT_EQ(Bytes(iv, iv + 16), Bytes(16, 0xBB));

    outLen = 4;
    EXPECT_EQ(ZEL_CommonDecrypt(plain, 0, key, 32, iv, 16, out, &outLen, nullptr), 0u);
    EXPECT_EQ(outLen, 0u);
    // No room at all: nothing is written.
    out[0] = 'y';
    // With empty input a capacity of 0 still counts as success, so the terminating NUL is left out
    // instead of causing an error.
    outLen = 0;
    EXPECT_EQ(ZEL_CommonDecrypt(plain, 0, key, 32, iv, 16, out, &outLen, nullptr), 0u);
    EXPECT_EQ(out[0], 'y');
}

TEST_F(CommonEncrypt, MissingArgumentsGiveOne) {
    const unsigned char plain[16] = {};
    unsigned char key[32];
    unsigned char iv[16];
    unsigned char out[32];
    unsigned outLen = 32;
    unsigned zero = 0;
    EXPECT_EQ(ZEL_CommonEncrypt(nullptr, 16, key, 32, iv, 16, out, &outLen, &extra_), 1u);
    EXPECT_EQ(ZEL_CommonEncrypt(plain, 16, nullptr, 32, iv, 16, out, &outLen, &extra_), 1u);
    EXPECT_EQ(ZEL_CommonEncrypt(plain, 16, key, 32, nullptr, 16, out, &outLen, &extra_), 1u);
    EXPECT_EQ(ZEL_CommonEncrypt(plain, 16, key, 32, iv, 16, nullptr, &outLen, &extra_), 1u);
    EXPECT_EQ(ZEL_CommonEncrypt(plain, 16, key, 32, iv, 16, out, nullptr, &extra_), 1u);
    // Encryption requires the last argument to be non-null, while the decryption calls in these
    // tests succeed with null.
    EXPECT_EQ(ZEL_CommonEncrypt(plain, 16, key, 32, iv, 16, out, &outLen, nullptr), 1u);
    // A capacity of 0 is treated like a missing argument when there is text to encrypt.
    EXPECT_EQ(ZEL_CommonEncrypt(plain, 16, key, 32, iv, 16, out, &zero, &extra_), 1u);
    EXPECT_EQ(ZEL_CommonDecrypt(nullptr, 16, key, 32, iv, 16, out, &outLen, nullptr), 1u);
    EXPECT_EQ(ZEL_CommonDecrypt(plain, 16, nullptr, 32, iv, 16, out, &outLen, nullptr), 1u);
    EXPECT_EQ(ZEL_CommonDecrypt(plain, 16, key, 32, nullptr, 16, out, &outLen, nullptr), 1u);
    EXPECT_EQ(ZEL_CommonDecrypt(plain, 16, key, 32, iv, 16, nullptr, &outLen, nullptr), 1u);
    EXPECT_EQ(ZEL_CommonDecrypt(plain, 16, key, 32, iv, 16, out, nullptr, nullptr), 1u);
}

TEST_F(CommonEncrypt, DecryptionErrorsComeFromTheCryptoLayer) {
    const Bytes plain(20, 'q');
    unsigned char key[32];
    unsigned char iv[16];
    Bytes out(32);
    unsigned outLen = 32;
    ASSERT_EQ(ZEL_CommonEncrypt(plain.data(), 20, key, 32, iv, 16, out.data(), &outLen, &extra_), 0u);
    Bytes back(32);
    unsigned backLen = 32;
    // 31 bytes are not a whole number of blocks. The code comes from the crypto layer, so callers
    // have to expect more values than 0 and 1.
    EXPECT_EQ(ZEL_CommonDecrypt(out.data(), 31, key, 32, iv, 16, back.data(), &backLen, nullptr), CRYPT_ERR_DECRYPT);
    // The length is both input and output, so it is set again before the next call.
    backLen = 32;
    // The cipher text is complete this time; only the key length of 16 is wrong.
    EXPECT_EQ(ZEL_CommonDecrypt(out.data(), 32, key, 16, iv, 16, back.data(), &backLen, nullptr),
              CRYPT_ERR_INVALID_ARG);
}

TEST_F(CommonEncrypt, FailedDrawIsPassedOn) {
    const Bytes plain(20, 'q');
    unsigned char key[32];
    unsigned char iv[16];
    Bytes out(32);
    unsigned outLen = 32;
    constexpr unsigned kCode = 0x5A5A;
    // Makes the random draw fail with kCode. The same code must come back from ZEL_CommonEncrypt
    // unchanged, and the output length must be 0, as after its own refusals.
    crypt_seam::SetFailure(crypt_seam::Call::RandBytes, kCode);
    EXPECT_EQ(ZEL_CommonEncrypt(plain.data(), 20, key, 32, iv, 16, out.data(), &outLen, &extra_), kCode);
    EXPECT_EQ(outLen, 0u);
}

TEST_F(CommonEncrypt, RecordFormsRoundTripWithFreshKeys) {
    const Bytes plain = cryptotest::Of("a secret worth keeping, longer than one block");
    Bytes data1(64);
    Bytes data2(64);
    // The record points to the caller's buffer, which must outlive it. Its dataLen starts as the
    // capacity, 64, and holds the cipher length after encryption: 45 bytes of text give 48.
    CommonCryptRecord r1{data1.data(), 64, {}, {}};
    CommonCryptRecord r2{data2.data(), 64, {}, {}};
    ASSERT_EQ(ZEL_CommonEncryptEx(plain.data(), static_cast<unsigned>(plain.size()), &r1, &extra_), 0u);
    ASSERT_EQ(ZEL_CommonEncryptEx(plain.data(), static_cast<unsigned>(plain.size()), &r2, &extra_), 0u);
    EXPECT_EQ(r1.dataLen, 48u);
    // The same text encrypted twice must get a new key and a new IV each time, and so a different
    // cipher text.
    EXPECT_NE(Bytes(r1.key, r1.key + 32), Bytes(r2.key, r2.key + 32));
    EXPECT_NE(Bytes(r1.iv, r1.iv + 16), Bytes(r2.iv, r2.iv + 16));
    EXPECT_NE(data1, data2);
    for (const CommonCryptRecord* r : {&r1, &r2}) {
        Bytes back(64);
        unsigned backLen = 64;
        // The record alone is enough to decrypt, as it carries the data, its length, the key and
        // the IV.
        ASSERT_EQ(ZEL_CommonDecryptEx(r, back.data(), &backLen, nullptr), 0u);
        back.resize(backLen);
        EXPECT_EQ(back, plain);
    }

    unsigned backLen = 64;
    unsigned char back[64];
    // Has a length but no buffer, so the pointer itself must be checked and not just dataLen.
    CommonCryptRecord noData{nullptr, 64, {}, {}};
    EXPECT_EQ(ZEL_CommonEncryptEx(nullptr, 4, &r1, &extra_), 1u);
    EXPECT_EQ(ZEL_CommonEncryptEx(plain.data(), 4, nullptr, &extra_), 1u);
    EXPECT_EQ(ZEL_CommonEncryptEx(plain.data(), 4, &noData, &extra_), 1u);
    EXPECT_EQ(ZEL_CommonDecryptEx(nullptr, back, &backLen, nullptr), 1u);
    EXPECT_EQ(ZEL_CommonDecryptEx(&noData, back, &backLen, nullptr), 1u);
    EXPECT_EQ(ZEL_CommonDecryptEx(&r1, nullptr, &backLen, nullptr), 1u);
    EXPECT_EQ(ZEL_CommonDecryptEx(&r1, back, nullptr, nullptr), 1u);
}

}  // namespace
