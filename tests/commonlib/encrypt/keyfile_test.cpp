// PEM key files made by the openssl command line, checked and re-encrypted
// by the library, and the library's files read back by openssl.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "support/scratch_dir.h"
#include "tests/commonlib/encrypt/crypto_test_util.h"
#include "zel/crypto_cipher.h"

namespace {

using cryptotest::LogCapture;

const std::string kPassword = "secret";

int Shell(const std::string& cmd) {
    return std::system((cmd + " >/dev/null 2>&1").c_str());
}

std::string Output(const std::string& cmd) {
    std::string out;
    FILE* p = popen((cmd + " 2>/dev/null").c_str(), "r");
    if (p == nullptr) return out;
    std::array<char, 4096> buf;
    size_t n = 0;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    pclose(p);
    return out;
}

unsigned Mode(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// Keys of several types and encodings, made once for the whole suite.
class KeyFiles : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new ScratchDir();
        const std::string pw = " -passout pass:" + kPassword;
        const char* const cmds[] = {
            "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out {ec}",
            "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out {rsa}",
            "openssl genpkey -algorithm ED25519 -out {ed}",
            "openssl pkey -in {rsa} -traditional -out {rsa_trad}",
            "openssl pkey -in {ec} -aes256 -out {ec_enc} PW",
            "openssl rsa -in {rsa} -traditional -aes256 -out {rsa_trad_enc} PW",
            "openssl pkcs8 -topk8 -in {ed} -v2 des3 -out {ed_des3} PW",
            "openssl pkey -in {ec} -pubout -out {ec_pub}",
        };
        for (std::string cmd : cmds) {
            for (size_t at; (at = cmd.find('{')) != std::string::npos;) {
                const size_t end = cmd.find('}', at);
                cmd.replace(at, end - at + 1, Path(cmd.substr(at + 1, end - at - 1)));
            }
            if (const size_t at = cmd.find(" PW"); at != std::string::npos) cmd.replace(at, 3, pw);
            ASSERT_EQ(Shell(cmd), 0) << cmd;
        }
        dir_->write("garbage", "-----BEGIN PRIVATE KEY-----\nnot base64 at all\n-----END PRIVATE KEY-----\n");
        dir_->write("empty", "");
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static std::string Path(const std::string& name) {
        return dir_->file(name + (name == "garbage" || name == "empty" ? "" : ".pem"));
    }
    static std::string PublicKey(const std::string& file, const std::string& passin = "") {
        return Output("openssl pkey -in " + file + " -pubout" + (passin.empty() ? "" : " -passin pass:" + passin));
    }

    static ScratchDir* dir_;
};

ScratchDir* KeyFiles::dir_ = nullptr;

TEST_F(KeyFiles, PlaintextCheckTellsPlainFromEncrypted) {
    struct Case {
        const char* name;
        unsigned isPlain;
    } cases[] = {
        {"ec", 1},      {"rsa", 1},          {"ed", 1},     {"rsa_trad", 1}, {"ec_enc", 0},
        {"ed_des3", 0}, {"rsa_trad_enc", 0}, {"ec_pub", 0}, {"garbage", 0},  {"empty", 0},
    };
    for (const Case& c : cases) {
        unsigned isPlain = 7;
        EXPECT_EQ(ZEL_Pkey_Plaintext_Check(Path(c.name).c_str(), &isPlain), 0u) << c.name;
        EXPECT_EQ(isPlain, c.isPlain) << c.name;
    }
}

TEST_F(KeyFiles, PasswordCheckOnEncryptedFiles) {
    struct Case {
        const char* name;
        std::string password;
        unsigned passwordLen;
        unsigned isRight;
    } cases[] = {
        {"ec_enc", kPassword, 6, 1},      {"ec_enc", "wrong!", 6, 0},   {"ec_enc", "", 0, 0},
        {"ec_enc", "secretXYZ", 6, 1},    {"ec_enc", kPassword, 5, 0},  {"rsa_trad_enc", kPassword, 6, 1},
        {"rsa_trad_enc", "Secret", 6, 0}, {"ed_des3", kPassword, 6, 1}, {"ed_des3", "secreT", 6, 0},
    };
    for (const Case& c : cases) {
        unsigned isRight = 7;
        EXPECT_EQ(ZEL_Pkey_Ciphertext_Passwd_Check(Path(c.name).c_str(), c.password.c_str(), c.passwordLen, &isRight),
                  0u)
            << c.name << " " << c.password;
        EXPECT_EQ(isRight, c.isRight) << c.name << " " << c.password << "/" << c.passwordLen;
    }
}

TEST_F(KeyFiles, PasswordCheckRefusesPlainFiles) {
    LogCapture log;
    for (const char* name : {"ec", "rsa_trad", "ed"}) {
        unsigned isRight = 7;
        EXPECT_EQ(ZEL_Pkey_Ciphertext_Passwd_Check(Path(name).c_str(), kPassword.c_str(), 6, &isRight), 1u) << name;
        EXPECT_EQ(isRight, 7u);
    }
    EXPECT_TRUE(log.Saw("Error plaintext"));
}

TEST_F(KeyFiles, MissingOrUnreadableFiles) {
    struct Case {
        const char* file;
        const char* line;
    } cases[] = {
        {nullptr, "Error params NULL"},
        {"/nonexistent/zel/key.pem", "Error file not exist"},
        {"/", "Error SEC_readDERCodeFromFile failed"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        unsigned flag = 7;
        EXPECT_EQ(ZEL_Pkey_Plaintext_Check(c.file, &flag), 1u);
        EXPECT_EQ(ZEL_Pkey_Ciphertext_Passwd_Check(c.file, kPassword.c_str(), 6, &flag), 1u);
        EXPECT_EQ(ZEL_Pkey_Plaintext_Encode(c.file, kPassword.c_str(), 6, 0, Path("never").c_str()), 1u);
        EXPECT_EQ(flag, 7u);
        EXPECT_TRUE(log.Saw(c.line)) << (c.file != nullptr ? c.file : "NULL");
        EXPECT_EQ(LogCapture::Lines().size(), 3u);
    }
    LogCapture log;
    const std::string ec = Path("ec");
    EXPECT_EQ(ZEL_Pkey_Plaintext_Check(ec.c_str(), nullptr), 1u);
    EXPECT_EQ(ZEL_Pkey_Ciphertext_Passwd_Check(ec.c_str(), nullptr, 6, nullptr), 1u);
    EXPECT_EQ(ZEL_Pkey_Plaintext_Encode(ec.c_str(), nullptr, 6, 0, Path("never").c_str()), 1u);
    EXPECT_EQ(ZEL_Pkey_Plaintext_Encode(ec.c_str(), kPassword.c_str(), 6, 0, nullptr), 1u);
    EXPECT_EQ(LogCapture::Lines(), std::vector<std::string>(4, "Error params NULL"));
    EXPECT_FALSE(std::filesystem::exists(Path("never")));
}

TEST_F(KeyFiles, EncodedFilesOpenWithOpensslAndTheNewPassword) {
    const std::string newPassword = "n3w pass";
    for (const char* name : {"ec", "rsa", "ed", "rsa_trad"}) {
        const std::string out = Path(std::string("out_") + name);
        ASSERT_EQ(ZEL_Pkey_Plaintext_Encode(Path(name).c_str(), newPassword.c_str(),
                                            static_cast<unsigned>(newPassword.size()), 0, out.c_str()),
                  0u)
            << name;
        EXPECT_EQ(Mode(out), 0600u);
        const std::string text = ScratchDir::read(out);
        EXPECT_EQ(text.rfind("-----BEGIN ENCRYPTED PRIVATE KEY-----\n", 0), 0u) << text;
        EXPECT_EQ(text.find('\0'), std::string::npos);
        EXPECT_NE(Output("openssl asn1parse -in " + out).find("aes-256-cbc"), std::string::npos);

        const std::string pub = PublicKey(Path(name));
        ASSERT_FALSE(pub.empty());
        EXPECT_EQ(PublicKey(out, "'" + newPassword + "'"), pub) << name;
        EXPECT_NE(Shell("openssl pkey -noout -in " + out + " -passin pass:wrong"), 0);

        unsigned flag = 7;
        EXPECT_EQ(ZEL_Pkey_Plaintext_Check(out.c_str(), &flag), 0u);
        EXPECT_EQ(flag, 0u);
        EXPECT_EQ(ZEL_Pkey_Ciphertext_Passwd_Check(out.c_str(), newPassword.c_str(),
                                                   static_cast<unsigned>(newPassword.size()), &flag),
                  0u);
        EXPECT_EQ(flag, 1u);
        EXPECT_EQ(ZEL_Pkey_Ciphertext_Passwd_Check(out.c_str(), kPassword.c_str(), 6, &flag), 0u);
        EXPECT_EQ(flag, 0u);
    }
}

TEST_F(KeyFiles, EncodeReplacesAnExistingFileAsAWhole) {
    const std::string out = dir_->write("existing.pem", std::string(10000, 'x'));
    ASSERT_EQ(::chmod(out.c_str(), 0644), 0);
    ASSERT_EQ(ZEL_Pkey_Plaintext_Encode(Path("ec").c_str(), kPassword.c_str(), 6, 0, out.c_str()), 0u);
    EXPECT_EQ(Mode(out), 0600u);
    EXPECT_EQ(PublicKey(out, kPassword), PublicKey(Path("ec")));

    // In place: the plain file becomes its encrypted form.
    ScratchDir own;
    const std::string inPlace = own.write("key.pem", ScratchDir::read(Path("rsa")));
    ASSERT_EQ(ZEL_Pkey_Plaintext_Encode(inPlace.c_str(), kPassword.c_str(), 6, 0, inPlace.c_str()), 0u);
    EXPECT_EQ(PublicKey(inPlace, kPassword), PublicKey(Path("rsa")));
    unsigned isPlain = 7;
    EXPECT_EQ(ZEL_Pkey_Plaintext_Check(inPlace.c_str(), &isPlain), 0u);
    EXPECT_EQ(isPlain, 0u);
}

TEST_F(KeyFiles, EncodeRefusals) {
    {
        LogCapture log;
        EXPECT_EQ(ZEL_Pkey_Plaintext_Encode(Path("ec_enc").c_str(), kPassword.c_str(), 6, 0, Path("x1").c_str()), 1u);
        EXPECT_TRUE(log.Saw("Error not plaintext"));
    }
    {
        LogCapture log;
        EXPECT_EQ(ZEL_Pkey_Plaintext_Encode(Path("ec").c_str(), kPassword.c_str(), 6, 3, Path("x2").c_str()), 1u);
        EXPECT_TRUE(log.Saw("Error PEM_encode failed enAlgId:3, uiKeyLen:6"));
    }
    {
        // The target is a directory: the rename fails and no temporary file
        // is left behind.
        ScratchDir own;
        const std::string target = own.file("sub");
        std::filesystem::create_directory(target);
        LogCapture log;
        EXPECT_EQ(ZEL_Pkey_Plaintext_Encode(Path("ec").c_str(), kPassword.c_str(), 6, 0, target.c_str()), 1u);
        EXPECT_TRUE(log.Saw("Error SEC_saveDERCodeToFile failed"));
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(own.path()), {}), 1);
        EXPECT_TRUE(std::filesystem::is_empty(target));
    }
    {
        LogCapture log;
        EXPECT_EQ(ZEL_Pkey_Plaintext_Encode(Path("ec").c_str(), kPassword.c_str(), 6, 0, "/nonexistent/zel/out.pem"),
                  1u);
        EXPECT_TRUE(log.Saw("Error SEC_saveDERCodeToFile failed"));
    }
    EXPECT_FALSE(std::filesystem::exists(Path("x1")));
    EXPECT_FALSE(std::filesystem::exists(Path("x2")));
}

}  // namespace
