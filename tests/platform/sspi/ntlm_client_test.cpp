// NTLMv2 against the known answers of the protocol's documentation, and the
// checks a challenge must pass.
#include "platform/sspi/ntlm_client.h"
#include "platform/sspi/ntlm_crypto.h"
#include "platform/sspi/ntlm_user_file.h"
#include "platform/sspi/ntlm_wire.h"

#include <gtest/gtest.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/provider.h>

#include <cstdlib>
#include <string>

#include "support/ntlm_challenge.h"
#include "support/scratch_dir.h"

namespace {

std::string hex(const uint8_t* data, size_t len) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < len; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 0xF];
    }
    return out;
}

std::string hex(const ntlm::Bytes& bytes) {
    return hex(bytes.data(), bytes.size());
}

ntlm::Bytes bytes(const std::string& text) {
    return ntlm::Bytes(text.begin(), text.end());
}

uint16_t u16_at(const ntlm::Bytes& msg, size_t at) {
    return static_cast<uint16_t>(msg[at] | (msg[at + 1] << 8));
}

uint32_t u32_at(const ntlm::Bytes& msg, size_t at) {
    return u16_at(msg, at) | (static_cast<uint32_t>(u16_at(msg, at + 2)) << 16);
}

// The payload bytes a field of an authenticate message points at.
ntlm::Bytes field(const ntlm::Bytes& msg, size_t at) {
    const size_t len = u16_at(msg, at);
    const size_t offset = u32_at(msg, at + 4);
    EXPECT_LE(offset + len, msg.size());
    return ntlm::Bytes(msg.begin() + static_cast<long>(offset), msg.begin() + static_cast<long>(offset + len));
}

TEST(NtlmCryptoTest, Md4AndHmacMd5GiveTheirKnownAnswers) {
    struct Case {
        std::string input, digest;
    } md4_cases[] = {
        {"", "31d6cfe0d16ae931b73c59d7e0c089c0"},
        {"abc", "a448017aaf21d8525fc10ae87aa6729d"},
        {"message digest", "d9130a8164549fe818874806e1c7014b"},
    };
    for (const Case& c : md4_cases) {
        uint8_t out[ntlm::kDigestSize];
        ASSERT_TRUE(ntlm::md4(bytes(c.input), out));
        EXPECT_EQ(hex(out, sizeof(out)), c.digest) << c.input;
    }
    // RFC 2202, test case 2, split into two parts.
    uint8_t mac[ntlm::kDigestSize];
    ASSERT_TRUE(ntlm::hmac_md5(bytes("Jefe"), {bytes("what do ya want "), bytes("for nothing?")}, mac));
    EXPECT_EQ(hex(mac, sizeof(mac)), "750c783e6ab0b503eaa86e310a5db738");
}

// The user, domain, password, challenges and target information of the
// documented NTLMv2 example; its time is zero.
class NtlmV2KnownAnswerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(cred_.set("Domain", "User", "Password"));
        ntlm_test::Challenge c;
        c.flags = 0xE28A8233;
        c.target_name = ntlm_test::utf16("Server");
        c.target_info = ntlm_test::av_pair(2, ntlm_test::utf16("Domain")) +
                        ntlm_test::av_pair(1, ntlm_test::utf16("Server")) + ntlm_test::av_pair(0, "");
        message_ = ntlm_test::build(c);
        ASSERT_EQ(
            ntlm::check_challenge(reinterpret_cast<const uint8_t*>(message_.data()), message_.size(), &challenge_),
            ntlm::ChallengeFault::None);
    }

    ntlm::Credential cred_;
    std::string message_;
    ntlm::Challenge challenge_;
    const uint8_t client_[8] = {0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa};
};

TEST_F(NtlmV2KnownAnswerTest, KeysAndResponsesMatchTheDocumentedExample) {
    EXPECT_EQ(hex(cred_.nt_hash(), ntlm::kDigestSize), "a4f49c406510bdcab6824ee7c30fd852");
    uint8_t key[ntlm::kDigestSize];
    ASSERT_TRUE(ntlm::ntowf_v2(cred_, key));
    EXPECT_EQ(hex(key, sizeof(key)), "0c868a403bfd7a93a3001ef22ef02e3f");

    ntlm::Bytes msg;
    ASSERT_TRUE(ntlm::build_authenticate_v2(cred_, challenge_, 0, client_, &msg));
    ASSERT_GE(msg.size(), 72U);
    EXPECT_EQ(std::string(msg.begin(), msg.begin() + 8), std::string("NTLMSSP\0", 8));
    EXPECT_EQ(u32_at(msg, 8), 3U);
    EXPECT_EQ(hex(field(msg, 12)), "86c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa");
    const ntlm::Bytes nt = field(msg, 20);
    ASSERT_GT(nt.size(), 16U);
    EXPECT_EQ(hex(nt.data(), 16), "68cd0ab851e51c96aabc927bebef6a1c");
    // The blob carries the server's AV pairs as they came.
    const std::string info = ntlm_test::av_pair(2, ntlm_test::utf16("Domain")) +
                             ntlm_test::av_pair(1, ntlm_test::utf16("Server")) + ntlm_test::av_pair(0, "");
    EXPECT_EQ(hex(ntlm::Bytes(nt.begin() + 16, nt.end())),
              "0101000000000000"
              "0000000000000000"
              "aaaaaaaaaaaaaaaa"
              "00000000" +
                  hex(bytes(info)) + "00000000");
    EXPECT_EQ(field(msg, 28), bytes(ntlm_test::utf16("Domain")));
    EXPECT_EQ(field(msg, 36), bytes(ntlm_test::utf16("User")));
    EXPECT_TRUE(field(msg, 52).empty());
    // Key exchange, signing and sealing are not asked for.
    EXPECT_EQ(u32_at(msg, 60) & 0x40000030U, 0U);
    EXPECT_EQ(u32_at(msg, 60) & ntlm::kNegotiateUnicode, ntlm::kNegotiateUnicode);
}

TEST_F(NtlmV2KnownAnswerTest, ServerTimeReplacesOursAndTheLmAnswer) {
    ntlm_test::Challenge c;
    c.target_info =
        ntlm_test::av_pair(7, std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8)) + ntlm_test::av_pair(0, "");
    const std::string with_time = ntlm_test::build(c);
    ntlm::Challenge parsed;
    ASSERT_EQ(ntlm::check_challenge(reinterpret_cast<const uint8_t*>(with_time.data()), with_time.size(), &parsed),
              ntlm::ChallengeFault::None);
    ntlm::Bytes msg;
    ASSERT_TRUE(ntlm::build_authenticate_v2(cred_, parsed, 0x1122334455667788ULL, client_, &msg));
    EXPECT_EQ(field(msg, 12), ntlm::Bytes(24, 0));
    const ntlm::Bytes nt = field(msg, 20);
    ASSERT_GE(nt.size(), 32U);
    EXPECT_EQ(hex(nt.data() + 24, 8), "0102030405060708");
}

TEST_F(NtlmV2KnownAnswerTest, OemTextsWhenUnicodeIsNotNegotiated) {
    challenge_.flags = ntlm::kNegotiateOem | ntlm::kNegotiateNtlm;
    ntlm::Bytes msg;
    ASSERT_TRUE(ntlm::build_authenticate_v2(cred_, challenge_, 0, client_, &msg));
    EXPECT_EQ(field(msg, 28), bytes("Domain"));
    EXPECT_EQ(field(msg, 36), bytes("User"));
    EXPECT_EQ(u32_at(msg, 60) & (ntlm::kNegotiateOem | ntlm::kNegotiateUnicode), ntlm::kNegotiateOem);
}

// The authenticate message's version field (bytes 64 to 71) carries ours
// only when the server's challenge sets NEGOTIATE_VERSION; else it is zero.
TEST_F(NtlmV2KnownAnswerTest, VersionFieldFollowsTheChallengesFlag) {
    struct Case {
        const char* name;
        uint32_t challenge_flags;
        bool version;
    } cases[] = {
        {"challenge with VERSION", 0xE28A8233, true},
        {"challenge without VERSION", 0xE28A8233 & ~ntlm::kNegotiateVersion, false},
        {"OEM challenge without VERSION", ntlm::kNegotiateOem | ntlm::kNegotiateNtlm, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        challenge_.flags = c.challenge_flags;
        ntlm::Bytes msg;
        ASSERT_TRUE(ntlm::build_authenticate_v2(cred_, challenge_, 0, client_, &msg));
        ASSERT_GE(msg.size(), 72U);
        EXPECT_EQ((u32_at(msg, 60) & ntlm::kNegotiateVersion) != 0, c.version);
        const ntlm::Bytes version(msg.begin() + 64, msg.begin() + 72);
        if (c.version) {
            EXPECT_NE(version, ntlm::Bytes(8, 0));
            EXPECT_EQ(version[7], 15) << "NTLM revision 15";
        } else {
            EXPECT_EQ(version, ntlm::Bytes(8, 0));
        }
        // The payload still starts after the version field.
        EXPECT_EQ(u32_at(msg, 16), 72U);
    }
}

// NTOWFv2 straight from OpenSSL, over texts already in UTF-16LE: MD4 of
// the password (legacy provider, in a context of the test's own), then
// HMAC-MD5 of the upper-cased user and the domain.
std::string reference_ntowf_v2(const std::string& password16, const std::string& upper_user16,
                               const std::string& domain16) {
    OSSL_LIB_CTX* ctx = OSSL_LIB_CTX_new();
    OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(ctx, "legacy");
    EVP_MD* md4 = EVP_MD_fetch(ctx, "MD4", nullptr);
    uint8_t nt_hash[16];
    unsigned int len = 0;
    const bool hashed =
        md4 != nullptr && EVP_Digest(password16.data(), password16.size(), nt_hash, &len, md4, nullptr) == 1;
    EVP_MD_free(md4);
    if (legacy != nullptr) {
        OSSL_PROVIDER_unload(legacy);
    }
    OSSL_LIB_CTX_free(ctx);
    if (!hashed) {
        return "md4 failed";
    }
    const std::string message = upper_user16 + domain16;
    uint8_t mac[16];
    unsigned int mac_len = 0;
    if (HMAC(EVP_md5(), nt_hash, sizeof nt_hash, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
             mac, &mac_len) == nullptr) {
        return "hmac failed";
    }
    return hex(mac, mac_len);
}

TEST(NtlmV2UserCaseTest, NonAsciiUserNamesAreUpperCasedInFull) {
    const std::string password16("P\0a\0s\0s\0", 8);
    const std::string domain16("D\0o\0m\0", 6);
    struct Case {
        const char* user;        // UTF-8, as the host gives it
        std::string upper_user;  // UTF-16LE, upper-cased by hand
    } cases[] = {
        {"m\xc3\xbcller", std::string("M\0\xdc\0L\0L\0E\0R\0", 12)},                               // müller: MÜLLER
        {"Jos\xc3\xa9", std::string("J\0O\0S\0\xc9\0", 8)},                                        // José: JOSÉ
        {"\xd0\xb8\xd0\xb2\xd0\xb0\xd0\xbd", std::string("\x18\x04\x12\x04\x10\x04\x1d\x04", 8)},  // иван: ИВАН
        {"\xce\xb1\xce\xb2", std::string("\x91\x03\x92\x03", 4)},                                  // αβ: ΑΒ
        {"Z\xc3\x9crich", std::string("Z\0\xdc\0R\0I\0C\0H\0", 12)},  // capital kept: ZÜRICH
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user);
        ntlm::Credential cred;
        ASSERT_TRUE(cred.set("Dom", c.user, "Pass"));
        uint8_t key[ntlm::kDigestSize];
        ASSERT_TRUE(ntlm::ntowf_v2(cred, key));
        EXPECT_EQ(hex(key, sizeof key), reference_ntowf_v2(password16, c.upper_user, domain16));
    }
}

TEST(NtlmWireTest, NegotiateMessageAsksForNtlmWithUnicodeAndNoKeyExchange) {
    const ntlm::Bytes msg = ntlm::build_negotiate();
    ASSERT_EQ(msg.size(), 40U);
    EXPECT_EQ(u32_at(msg, 8), 1U);
    const uint32_t flags = u32_at(msg, 12);
    EXPECT_EQ(flags & (ntlm::kNegotiateUnicode | ntlm::kNegotiateNtlm | ntlm::kRequestTarget),
              ntlm::kNegotiateUnicode | ntlm::kNegotiateNtlm | ntlm::kRequestTarget);
    EXPECT_EQ(flags & 0x40000030U, 0U);
}

TEST(NtlmWireTest, Utf16ConversionKeepsNonAsciiText) {
    EXPECT_EQ(hex(ntlm::utf16le("A\xc3\xa9")), "4100e900");         // A, e acute
    EXPECT_EQ(hex(ntlm::utf16le("\xe2\x82\xac")), "ac20");          // euro sign
    EXPECT_EQ(hex(ntlm::utf16le("\xf0\x9f\x98\x80")), "3dd800de");  // a surrogate pair
    EXPECT_EQ(hex(ntlm::utf16le("\xe9t\xc3")), "e9007400c300");     // stray bytes as Latin-1
}

TEST(NtlmWireTest, ChallengeFaultsAreNamed) {
    const std::string good = ntlm_test::build();
    const auto check = [](const std::string& msg) {
        return ntlm::check_challenge(reinterpret_cast<const uint8_t*>(msg.data()), msg.size(), nullptr);
    };
    const auto patched32 = [&](size_t at, uint32_t v) {
        std::string m = good;
        ntlm_test::put_u32(m, at, v);
        return m;
    };
    const auto patched16 = [&](size_t at, uint16_t v) {
        std::string m = good;
        ntlm_test::put_u16(m, at, v);
        return m;
    };
    using F = ntlm::ChallengeFault;
    struct Case {
        const char* what;
        std::string msg;
        F fault;
    } cases[] = {
        {"well-formed", good, F::None},
        {"empty", "", F::TooShort},
        {"47 bytes", good.substr(0, 47), F::TooShort},
        {"signature", patched32(4, 0), F::BadSignature},
        {"type", patched32(8, 3), F::NotAChallenge},
        {"name past the end", patched32(ntlm_test::kTargetNameField + 4, static_cast<uint32_t>(good.size())),
         F::FieldOutside},
        {"name offset wraps", patched32(ntlm_test::kTargetNameField + 4, 0xFFFFFFFFU), F::FieldOutside},
        {"info past the end", patched16(ntlm_test::kTargetInfoField, 0xFFFF), F::FieldOutside},
        {"no name, domain target", patched16(ntlm_test::kTargetNameField, 0), F::EmptyTargetName},
        {"no info", patched16(ntlm_test::kTargetInfoField, 0), F::NoTargetInfo},
        {"info cut before its end",
         patched16(ntlm_test::kTargetInfoField, static_cast<uint16_t>(ntlm_test::default_target_info().size() - 4)),
         F::BadTargetInfo},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(check(c.msg), c.fault) << c.what;
    }
    // Without a target type an empty name is fine.
    std::string no_type = patched16(ntlm_test::kTargetNameField, 0);
    ntlm_test::put_u32(no_type, ntlm_test::kFlagsField, ntlm_test::kDomainChallengeFlags & ~0x30000U);
    EXPECT_EQ(check(no_type), F::None);
}

TEST(NtlmUserFileTest, FirstLineIsTheCurrentUser) {
    ScratchDir dir;
    struct Case {
        const char* what;
        std::string contents;
        bool ok;
        const char* domain;
        const char* user;
    } cases[] = {
        {"first of two", "TESTDOM:alice:Secret1\nTESTDOM:bob:Other2\n", true, "TESTDOM", "alice"},
        {"CRLF and a colon in the password", "D:u:pa:ss\r\n", true, "D", "u"},
        {"no domain", ":u:p\n", true, "", "u"},
        {"no user", "D::p\n", false, "", ""},
        {"two fields", "D:u\n", false, "", ""},
        {"empty file", "", false, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        setenv("NTLM_USER_FILE", dir.write("users", c.contents).c_str(), 1);
        ntlm::Credential cred;
        ASSERT_EQ(ntlm::current_user_credential(&cred), c.ok);
        if (c.ok) {
            EXPECT_EQ(cred.domain(), c.domain);
            EXPECT_EQ(cred.user(), c.user);
        }
    }
    ntlm::Credential expected;
    ASSERT_TRUE(expected.set("D", "u", "pa:ss"));
    setenv("NTLM_USER_FILE", dir.write("users", "D:u:pa:ss\n").c_str(), 1);
    ntlm::Credential cred;
    ASSERT_TRUE(ntlm::current_user_credential(&cred));
    EXPECT_EQ(hex(cred.nt_hash(), 16), hex(expected.nt_hash(), 16));
    setenv("NTLM_USER_FILE", dir.file("absent").c_str(), 1);
    EXPECT_FALSE(ntlm::current_user_credential(&cred));
    unsetenv("NTLM_USER_FILE");
    EXPECT_FALSE(ntlm::current_user_credential(&cred));
}

}  // namespace
