// The crypto layer against known answers and its own contracts: ciphers,
// digests, HMAC, PBKDF2, the seeded DRBG and PEM key objects.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include "platform/crypto/crypt_api.h"
#include "platform/crypto/crypt_seam.h"
#include "support/forked_draw.h"
#include "support/scratch_dir.h"

namespace {

// Reads two digits at a time, so "603d" becomes the bytes 0x60 and 0x3d. The bound i + 1 <
// hex.size() drops an odd last digit and also holds for an empty string, where size() - 1 would
// wrap round. A pair without a hex digit makes std::stoul throw.
std::vector<unsigned char> Hex(const std::string& hex) {
    std::vector<unsigned char> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// Writes the high half of the byte first, in lower case, so the result compares directly with the
// expected strings: 0xf5 gives index 15 and then 5, hence "f5".
std::string ToHex(const unsigned char* p, size_t n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

// Views a literal as bytes without copying it. The length is lost on the way, so callers pass it
// separately and leave out the terminating zero.
const unsigned char* U(const char* s) {
    return reinterpret_cast<const unsigned char*>(s);
}

// ---------------------------------------------------------------- ciphers
const std::vector<unsigned char> kKey = Hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
// 32 digits give the 16 bytes that the calls pass as the IV length, just as the 64 digits of kKey
// give its 32. Both are shared by the cipher tests, so a test that needs a different key works on
// a copy.
const std::vector<unsigned char> kIv = Hex("000102030405060708090a0b0c0d0e0f");

TEST(CryptCipher, Aes256CbcKnownAnswerWithoutPadding) {
    auto plain = Hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
    unsigned char out[64];
    unsigned outLen = sizeof out;
    ASSERT_EQ(
        CRYPT_encrypt(CRYPT_SYM_AES256_CBC, kKey.data(), 32, kIv.data(), 16, plain.data(), 32, out, &outLen, nullptr),
        CRYPT_SUCCESS);
    EXPECT_EQ(outLen, 32u);
    EXPECT_EQ(ToHex(out, 32), "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d");
    unsigned char back[32];
    unsigned backLen = sizeof back;
    ASSERT_EQ(CRYPT_decrypt(CRYPT_SYM_AES256_CBC, kKey.data(), 32, kIv.data(), 16, out, 32, back, &backLen, nullptr),
              CRYPT_SUCCESS);
    EXPECT_EQ(std::vector<unsigned char>(back, back + backLen), plain);
}

TEST(CryptCipher, PaddedRoundTripNeedsOneBlockOfRoom) {
    const unsigned alg = CRYPT_SYM_AES256_CBC | CRYPT_SYM_PADDING_FLAG;
    for (unsigned len : {0u, 1u, 15u, 16u, 17u, 32u, 100u}) {
        // For length 0 the vector is empty and data() may be null, so the cipher has to accept
        // such a pointer together with a zero length.
        std::vector<unsigned char> plain(len, 0x5A);
        // Padding adds between 1 and 16 bytes, so a text that already fills its blocks grows by a
        // whole one: 0 gives 16, 15 gives 16, 16 gives 32 and 100 gives 112.
        const unsigned need = (len / 16 + 1) * 16;
        std::vector<unsigned char> out(need + 16);
        // The vector really has 16 bytes more than needed. The refusal must therefore come from
        // the stated length, which is one byte short.
        unsigned outLen = need - 1;
        EXPECT_EQ(CRYPT_encrypt(alg, kKey.data(), 32, kIv.data(), 16, plain.data(), len, out.data(), &outLen, nullptr),
                  CRYPT_ERR_BUF_SMALL)
            << len;
        // The needed size is not reported back through the length, so a caller has to work it out
        // before trying again.
        EXPECT_EQ(outLen, need - 1) << "unchanged on failure";
        outLen = need;
        ASSERT_EQ(CRYPT_encrypt(alg, kKey.data(), 32, kIv.data(), 16, plain.data(), len, out.data(), &outLen, nullptr),
                  CRYPT_SUCCESS);
        EXPECT_EQ(outLen, need);
        // The plain text's own length suffices on decryption.
        std::vector<unsigned char> back(len + 1);
        // States less room than the cipher text has, since the padding is not delivered. The extra
        // byte in the vector only keeps data() usable when len is 0.
        unsigned backLen = len;
        ASSERT_EQ(CRYPT_decrypt(alg, kKey.data(), 32, kIv.data(), 16, out.data(), need, back.data(), &backLen, nullptr),
                  CRYPT_SUCCESS)
            << len;
        ASSERT_EQ(backLen, len);
        EXPECT_TRUE(std::equal(plain.begin(), plain.end(), back.begin()));
    }
}

TEST(CryptCipher, RefusesBadArguments) {
    unsigned char buf[64] = {};
    unsigned len = sizeof buf;
    const unsigned alg = CRYPT_SYM_AES256_CBC | CRYPT_SYM_PADDING_FLAG;
    EXPECT_EQ(CRYPT_encrypt(26, kKey.data(), 32, kIv.data(), 16, buf, 16, buf, &len, nullptr), CRYPT_ERR_ALGID);
    EXPECT_EQ(CRYPT_encrypt(alg, nullptr, 32, kIv.data(), 16, buf, 16, buf, &len, nullptr), CRYPT_ERR_NULL_PTR);
    EXPECT_EQ(CRYPT_encrypt(alg, kKey.data(), 16, kIv.data(), 16, buf, 16, buf, &len, nullptr), CRYPT_ERR_INVALID_ARG);
    EXPECT_EQ(CRYPT_encrypt(CRYPT_SYM_AES256_CBC, kKey.data(), 32, kIv.data(), 16, buf, 15, buf, &len, nullptr),
              CRYPT_ERR_INVALID_ARG);
    // Wrong key: the padding check fails and nothing is reported as plain text.
    unsigned char ct[32];
    unsigned ctLen = sizeof ct;
    ASSERT_EQ(CRYPT_encrypt(alg, kKey.data(), 32, kIv.data(), 16, U("secret"), 6, ct, &ctLen, nullptr), CRYPT_SUCCESS);
    auto wrong = kKey;
    wrong[0] ^= 1;
    len = sizeof buf;
    EXPECT_EQ(CRYPT_decrypt(alg, wrong.data(), 32, kIv.data(), 16, ct, ctLen, buf, &len, nullptr), CRYPT_ERR_DECRYPT);
    EXPECT_EQ(len, sizeof buf);
    EXPECT_EQ(CRYPT_decrypt(alg, kKey.data(), 32, kIv.data(), 16, ct, ctLen - 1, buf, &len, nullptr),
              CRYPT_ERR_DECRYPT);
    len = 5;  // "secret" is 6 bytes
    EXPECT_EQ(CRYPT_decrypt(alg, kKey.data(), 32, kIv.data(), 16, ct, ctLen, buf, &len, nullptr), CRYPT_ERR_BUF_SMALL);
}

// The flag is a bit combined with the algorithm id, so the size queries have to mask it out before
// they look the id up.
TEST(CryptCipher, SizesIgnoreThePaddingFlag) {
    for (unsigned alg : {CRYPT_SYM_AES256_CBC, CRYPT_SYM_AES256_CBC | CRYPT_SYM_PADDING_FLAG}) {
        EXPECT_EQ(CRYPT_SYM_blockSize(alg), 16u);
        EXPECT_EQ(CRYPT_SYM_ivLen(alg), 16u);
        EXPECT_EQ(CRYPT_SYM_keyLen(alg), 32u);
    }
    // An unknown id yields zero instead of an error code, so callers must check for zero before
    // they use the value as a size.
    EXPECT_EQ(CRYPT_SYM_blockSize(28), 0u);
}

// ---------------------------------------------------------------- digests, HMAC, PBKDF2
TEST(CryptDigest, KnownAnswers) {
    // The expected strings also fix the digest sizes: 32, 40 and 64 hex digits stand for 16, 20
    // and 32 bytes.
    struct Case {
        unsigned id;
        const char* hex;
    } cases[] = {
        {CRYPT_MD_MD5, "900150983cd24fb0d6963f7d28e17f72"},
        {CRYPT_MD_SHA1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {CRYPT_MD_SHA256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    };
    for (const auto& c : cases) {
        // Large enough for the longest digest in the table, so one buffer serves the three
        // algorithms.
        unsigned char out[32];
        unsigned len = sizeof out;
        ASSERT_EQ(CRYPT_digest(c.id, U("abc"), 3, out, &len, nullptr), CRYPT_SUCCESS);
        EXPECT_EQ(len, CRYPT_MD_size(c.id));
        EXPECT_EQ(ToHex(out, len), c.hex);

        // Streaming in pieces, then again after a reset.
        CRYPT_CTX ctx = nullptr;
        ASSERT_EQ(CRYPT_digestInit(&ctx, c.id), CRYPT_SUCCESS);
        // The second round gives the right digest only if the reset at the end of the first one
        // restored the starting state. Splitting "abc" into "a" and "bc" shows that the pieces are
        // joined without a gap.
        for (int round = 0; round < 2; ++round) {
            EXPECT_EQ(CRYPT_digestUpdate(ctx, U("a"), 1), CRYPT_SUCCESS);
            EXPECT_EQ(CRYPT_digestUpdate(ctx, U("bc"), 2), CRYPT_SUCCESS);
            // The previous call left the digest size here, 16 for MD5 for example, so the full
            // room is stated again before the final call.
            len = sizeof out;
            ASSERT_EQ(CRYPT_digestFinal(ctx, out, &len), CRYPT_SUCCESS);
            EXPECT_EQ(ToHex(out, len), c.hex);
            EXPECT_EQ(CRYPT_digestReset(ctx), CRYPT_SUCCESS);
        }
        CRYPT_digestFree(ctx);
    }
    // One byte less than the 20 that SHA-1 produces, the closest size that must be refused.
    unsigned char small[19];
    unsigned len = sizeof small;
    EXPECT_EQ(CRYPT_digest(CRYPT_MD_SHA1, U("abc"), 3, small, &len, nullptr), CRYPT_ERR_BUF_SMALL);
    EXPECT_EQ(CRYPT_digest(42, U("abc"), 3, small, &len, nullptr), CRYPT_ERR_ALGID);
    EXPECT_EQ(CRYPT_MD_size(42), 0u);
}

// The lengths are 4 bytes of key and 28 bytes of data. Counting a terminating zero in either of
// them would give a different result.
TEST(CryptHmac, Rfc4231Case2) {
    unsigned char out[32];
    unsigned len = sizeof out;
    const char* data = "what do ya want for nothing?";
    ASSERT_EQ(CRYPT_hmac(CRYPT_MAC_HMAC_SHA256, U("Jefe"), 4, U(data), static_cast<unsigned>(std::strlen(data)), out,
                         &len, nullptr),
              CRYPT_SUCCESS);
    EXPECT_EQ(ToHex(out, len), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(CryptPbkdf2, HmacSha256Vectors) {
    struct Case {
        unsigned iterations;
        const char* hex;
    } cases[] = {
        {1, "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b"},
        {2, "ae4d0c95af6b46d32d0adff928f06dd02a303f8ef3c251dfd6e2d85a95474c43"},
    };
    // The second row catches a derivation that ignores the iteration count, which the first row
    // alone would not. 32 bytes are a single SHA-256 output, so joining several output blocks is
    // not exercised here.
    for (const auto& c : cases) {
        unsigned char out[32];
        ASSERT_EQ(PKCS5_deriveKey(CRYPT_MAC_HMAC_SHA256, CRYPT_KDF_PBKDF2, c.iterations, 32, U("password"), 8,
                                  U("salt"), 4, out),
                  CRYPT_SUCCESS);
        EXPECT_EQ(ToHex(out, 32), c.hex);
    }
    unsigned char out[32];
    // The first refusal concerns the derivation id, the second an iteration count of zero.
    EXPECT_EQ(PKCS5_deriveKey(CRYPT_MAC_HMAC_SHA256, 2, 1, 32, U("p"), 1, U("s"), 1, out), CRYPT_ERR_ALGID);
    EXPECT_EQ(PKCS5_deriveKey(CRYPT_MAC_HMAC_SHA256, 1, 0, 32, U("p"), 1, U("s"), 1, out), CRYPT_ERR_INVALID_ARG);
}

// ---------------------------------------------------------------- DRBG
std::atomic<int> g_entropyCalls{0};
// The callbacks are plain functions and report to the tests through these globals. They are atomic
// because one test uses the generator from several threads.
std::atomic<int> g_nonceCalls{0};
std::atomic<int> g_cleanups{0};
// While this is set, GetBytes returns 0 and both the entropy and the nonce callback fail.
std::atomic<bool> g_failEntropy{false};

// Returns the number of bytes delivered, or 0 on failure. On success the block belongs to the
// receiver, which gives it back through Cleanup. On failure *out is left as it was, so there is
// nothing to give back.
unsigned GetBytes(void*, unsigned char** out, unsigned, unsigned len) {
    if (g_failEntropy) {
        return 0;
    }
    auto* buf = static_cast<unsigned char*>(std::malloc(len));
    HCRYPTPROV prov = 0;
    // The order of the conditions matters: no provider is opened without a buffer, and nothing is
    // generated without a provider. Freeing a null buffer in the failure branch is harmless.
    if (buf == nullptr || !CryptAcquireContextA(&prov, nullptr, MS_DEF_PROV_A, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT) ||
        !CryptGenRandom(prov, len, buf)) {
        std::free(buf);
        return 0;
    }
    CryptReleaseContext(prov, 0);
    *out = buf;
    return len;
}
unsigned GetEntropy(void* ctx, unsigned char** out, unsigned s, unsigned len) {
    // Counted before the attempt, so a request that fails is included as well.
    ++g_entropyCalls;
    return GetBytes(ctx, out, s, len);
}
unsigned GetNonce(void* ctx, unsigned char** out, unsigned s, unsigned len) {
    // Kept apart from the entropy count because the seeding test expects exactly one nonce but
    // allows several entropy requests.
    ++g_nonceCalls;
    return GetBytes(ctx, out, s, len);
}
// Serves both kinds of block, so its count is compared with the sum of the two request counts. It
// must use free, since GetBytes allocates with malloc.
void Cleanup(void*, unsigned char* buf) {
    ++g_cleanups;
    std::free(buf);
}

BELU_CRYPT_DrbgConfig Config() {
    // Static because the configuration only stores a pointer to it, which must still be valid
    // after this function has returned. The bytes after the first three are zero.
    static const unsigned char pers[32] = {1, 2, 3};
    BELU_CRYPT_DrbgConfig cfg{};
    cfg.algId = CRYPT_MD_SHA256;
    cfg.pers = pers;
    cfg.persLen = sizeof pers;
    cfg.getEntropy = &GetEntropy;
    cfg.cleanupEntropy = &Cleanup;
    cfg.reserved1 = 8;
    cfg.getNonce = &GetNonce;
    cfg.cleanupNonce = &Cleanup;
    cfg.reseedInterval = 0xFFFFFF;
    cfg.reseedTimeInterval = 0xFFFFFF;
    return cfg;
}

// The generator is state of the whole process, not of a test object, so it is torn down both
// before and after each test.
class CryptDrbg : public ::testing::Test {
protected:
    void SetUp() override {
        BELU_CRYPT_rand_cleanup();
        crypt_seam::ClearFailures();
        g_failEntropy = false;
        // Reset last, so that nothing the clean-up above does is counted for the new test.
        g_entropyCalls = g_nonceCalls = g_cleanups = 0;
    }
    void TearDown() override {
        BELU_CRYPT_rand_cleanup();
        // A scripted failure would otherwise stay in force and reach the next test in the process.
        crypt_seam::ClearFailures();
    }
    // Initialising is not enough, since drawing is refused until the generator is enabled. An
    // ASSERT in here only leaves this helper and the calling test runs on. The configuration is a
    // local that is gone by the time of the first draw.
    static void Start() {
        auto cfg = Config();
        ASSERT_EQ(BELU_CRYPT_rand_init(&cfg, nullptr), CRYPT_SUCCESS);
        ASSERT_EQ(BELU_CRYPT_enable_drbg(1), CRYPT_SUCCESS);
    }
};

TEST_F(CryptDrbg, SeedsThroughBothCallbacksAndReleasesTheirBlocks) {
    Start();
    EXPECT_GE(g_entropyCalls.load(), 1);
    EXPECT_EQ(g_nonceCalls.load(), 1);
    // Equality means that each block was given back once, and that this has happened by the end of
    // the set-up.
    EXPECT_EQ(g_cleanups.load(), g_entropyCalls.load() + g_nonceCalls.load());
    unsigned char a[64] = {}, b[64] = {};
    ASSERT_EQ(BELU_CRYPT_rand_bytes(a, sizeof a), CRYPT_SUCCESS);
    ASSERT_EQ(BELU_CRYPT_rand_bytes(b, sizeof b), CRYPT_SUCCESS);
    // Two independent draws of 64 bytes are equal with a chance of one in 2^512, so a match means
    // repeated output.
    EXPECT_NE(0, std::memcmp(a, b, sizeof a));
    // Long draws are split below the generator's request limit.
    std::vector<unsigned char> big(300000);
    EXPECT_EQ(BELU_CRYPT_rand_bytes(big.data(), static_cast<unsigned>(big.size())), CRYPT_SUCCESS);
}

// Walks through the states in order: nothing set up, initialised, enabled, cleaned up and started
// again. The order of the calls is the test, so a new check belongs in the state it is about.
TEST_F(CryptDrbg, StatesAndRefusals) {
    unsigned char buf[16];
    EXPECT_EQ(BELU_CRYPT_rand_bytes(buf, sizeof buf), CRYPT_ERR_NOT_INIT);
    EXPECT_EQ(BELU_CRYPT_enable_drbg(1), CRYPT_ERR_NOT_INIT);
    EXPECT_EQ(BELU_CRYPT_rand_init(nullptr, nullptr), CRYPT_ERR_NULL_PTR);
    auto cfg = Config();
    cfg.algId = 44;
    EXPECT_EQ(BELU_CRYPT_rand_init(&cfg, nullptr), CRYPT_ERR_ALGID);
    // Taken afresh because the algorithm id was changed above. That this call succeeds also shows
    // that the refused one left no half-made state behind.
    cfg = Config();
    ASSERT_EQ(BELU_CRYPT_rand_init(&cfg, nullptr), CRYPT_SUCCESS);
    EXPECT_EQ(BELU_CRYPT_rand_bytes(buf, sizeof buf), CRYPT_ERR_NOT_INIT) << "not yet enabled";
    // A second initialisation does not replace the first. It takes a clean-up in between.
    EXPECT_EQ(BELU_CRYPT_rand_init(&cfg, nullptr), CRYPT_ERR_STATE);
    ASSERT_EQ(BELU_CRYPT_enable_drbg(1), CRYPT_SUCCESS);
    EXPECT_EQ(BELU_CRYPT_rand_bytes(buf, sizeof buf), CRYPT_SUCCESS);
    // Asked only once the generator is ready, so that the missing set-up cannot be the reason for
    // the refusal.
    EXPECT_EQ(BELU_CRYPT_rand_bytes(nullptr, 4), CRYPT_ERR_NULL_PTR);
    BELU_CRYPT_rand_cleanup();
    EXPECT_EQ(BELU_CRYPT_rand_bytes(buf, sizeof buf), CRYPT_ERR_NOT_INIT);
    BELU_CRYPT_rand_cleanup();  // twice is harmless
    Start();
    EXPECT_EQ(BELU_CRYPT_rand_bytes(buf, sizeof buf), CRYPT_SUCCESS);
}

TEST_F(CryptDrbg, FailingEntropyFailsTheSetUp) {
    g_failEntropy = true;
    auto cfg = Config();
    EXPECT_EQ(BELU_CRYPT_rand_init(&cfg, nullptr), CRYPT_ERR_ENTROPY);
    g_failEntropy = false;
    // Succeeds only if the failed attempt left nothing behind, because an initialised generator
    // would answer CRYPT_ERR_STATE.
    Start();
}

TEST_F(CryptDrbg, ScriptedFailuresReturnTheirCode) {
    // The generator is not started in this test. The scripted code coming back instead of
    // CRYPT_ERR_NOT_INIT shows that the script is consulted first.
    crypt_seam::SetFailure(crypt_seam::Call::RandBytes, 0x1234);
    unsigned char buf[4];
    EXPECT_EQ(BELU_CRYPT_rand_bytes(buf, 4), 0x1234u);
    crypt_seam::SetFailure(crypt_seam::Call::SysRandom, 1);
    HCRYPTPROV prov = 0;
    ASSERT_TRUE(CryptAcquireContextA(&prov, nullptr, MS_DEF_PROV_A, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
    EXPECT_FALSE(CryptGenRandom(prov, 4, buf));
    // The same call with the default provider succeeded just above, so the provider name alone
    // causes the refusal.
    EXPECT_FALSE(CryptAcquireContextA(&prov, nullptr, "other provider", PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
}

TEST_F(CryptDrbg, CleanupWhileOthersDrawNeverCrashes) {
    Start();
    std::atomic<bool> stop{false};
    std::atomic<long> ok{0}, notInit{0};
    std::vector<std::thread> drawers;
    for (int t = 0; t < 4; ++t) {
        drawers.emplace_back([&] {
            unsigned char buf[32];
            while (!stop) {
                unsigned rc = BELU_CRYPT_rand_bytes(buf, sizeof buf);
                (rc == CRYPT_SUCCESS ? ok : notInit)++;
                EXPECT_TRUE(rc == CRYPT_SUCCESS || rc == CRYPT_ERR_NOT_INIT) << rc;
            }
        });
    }
    for (int i = 0; i < 50; ++i) {
        BELU_CRYPT_rand_cleanup();
        Start();
    }
    // The lock prefers the writer, so the drawers may not have had a turn
    // during the cycles: give them one before stopping.
    for (int i = 0; i < 1000 && ok.load() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop = true;
    for (auto& t : drawers) {
        t.join();
    }
    EXPECT_GT(ok.load(), 0);
}

// A fork copies the generator's memory. Unless it notices this, parent and child go on from the
// same state and return the same bytes.
TEST_F(CryptDrbg, ForkedChildDoesNotRepeatTheParent) {
    Start();
    // Makes sure that the generator has produced output before the fork, so there is a running
    // state to be copied.
    unsigned char warm[16];
    ASSERT_EQ(BELU_CRYPT_rand_bytes(warm, sizeof warm), CRYPT_SUCCESS);
    std::array<unsigned char, 32> child{};
    ASSERT_NO_FATAL_FAILURE(draw_in_forked_child(
        [](unsigned char* buf, size_t len) {
            return BELU_CRYPT_rand_bytes(buf, static_cast<unsigned>(len)) == CRYPT_SUCCESS;
        },
        child));
    // Drawn after the child's bytes but from the state the child got a copy of, so equal arrays
    // would mean a repeated stream.
    std::array<unsigned char, 32> parent{};
    ASSERT_EQ(BELU_CRYPT_rand_bytes(parent.data(), parent.size()), CRYPT_SUCCESS);
    EXPECT_NE(parent, child);
}

// ---------------------------------------------------------------- key files
class CryptPem : public ::testing::Test {
protected:
    // Makes a new key for each test and keeps it as unencrypted PEM text, which is what the null
    // cipher argument asks for.
    void SetUp() override {
        EVP_PKEY* key = EVP_EC_gen("P-256");
        ASSERT_NE(key, nullptr);
        BIO* bio = BIO_new(BIO_s_mem());
        ASSERT_EQ(PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr), 1);
        char* data = nullptr;
        // The pointer leads into the BIO's own memory and the text has no terminating zero. It is
        // therefore copied by length, before the BIO is freed.
        long n = BIO_get_mem_data(bio, &data);
        plainPem_.assign(data, static_cast<size_t>(n));
        BIO_free(bio);
        EVP_PKEY_free(key);
    }
    // Must stay above dir_: members are initialised in the order of their declaration, and dir_
    // reads the path from this one.
    ScratchDir scratch_;
    const std::string dir_ = scratch_.path().string();
    std::string plainPem_;
};

TEST_F(CryptPem, DecodeEncryptAndDecodeAgain) {
    const std::string file = dir_ + "/plain.pem";
    ASSERT_EQ(SEC_saveDERCodeToFile(U(plainPem_.c_str()), static_cast<unsigned>(plainPem_.size()), file.c_str()),
              plainPem_.size());
    unsigned len = 0;
    unsigned char* content = SEC_readDERCodeFromFile(file.c_str(), &len);
    ASSERT_NE(content, nullptr);
    EXPECT_EQ(len, plainPem_.size());
    // The zero behind the content is not counted in len. It is needed because PEM_decode below
    // takes the text without a length.
    EXPECT_EQ(content[len], 0);

    unsigned derLen = 0;
    BELU_PemObject* key = PEM_decode(reinterpret_cast<char*>(content), PEM_OBJ_PRIVATE_KEY, nullptr, 0, &derLen);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(derLen, key->derLen);
    EXPECT_GT(derLen, 0u);

    char* enc = PEM_encode(key, PEM_OBJ_PRIVATE_KEY, PEM_FORMAT_PKCS8, CRYPT_SYM_AES256_CBC | CRYPT_SYM_PADDING_FLAG,
                           U("pw123"), 5);
    ASSERT_NE(enc, nullptr);
    EXPECT_NE(std::strstr(enc, "BEGIN ENCRYPTED PRIVATE KEY"), nullptr);
    // With no password given, OpenSSL's default callback would ask on the terminal and hold up an
    // unattended run.
    EXPECT_EQ(PEM_decode(enc, PEM_OBJ_PRIVATE_KEY, nullptr, 0, &derLen), nullptr) << "never prompts";
    // Same length as the right password and different in the last character only.
    EXPECT_EQ(PEM_decode(enc, PEM_OBJ_PRIVATE_KEY, U("pw124"), 5, &derLen), nullptr);
    BELU_PemObject* again = PEM_decode(enc, PEM_OBJ_PRIVATE_KEY, U("pw123"), 5, &derLen);
    ASSERT_NE(again, nullptr);
    // Checked with ASSERT so that the comparison below cannot read past the end of a shorter
    // block.
    ASSERT_EQ(again->derLen, key->derLen);
    EXPECT_EQ(0, std::memcmp(again->der, key->der, key->derLen));
    EXPECT_EQ(PEM_encode(key, PEM_OBJ_PRIVATE_KEY, PEM_FORMAT_PKCS8, 28, U("pw"), 2), nullptr);
    // One release function serves the PEM objects, the encoded text and the file content, and it
    // accepts null.
    belu_free(again);
    belu_free(enc);
    belu_free(key);
    belu_free(content);
    belu_free(nullptr);
}

TEST_F(CryptPem, MissingFileAndGarbage) {
    unsigned len = 0;
    EXPECT_EQ(SEC_readDERCodeFromFile((dir_ + "/absent").c_str(), &len), nullptr);
    EXPECT_EQ(PEM_decode("not a key", PEM_OBJ_PRIVATE_KEY, nullptr, 0, &len), nullptr);
    // The text is a valid key here, so the object type is what gets refused.
    EXPECT_EQ(PEM_decode(plainPem_.c_str(), 8, nullptr, 0, &len), nullptr);
}

}  // namespace
