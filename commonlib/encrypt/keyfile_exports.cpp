// Checks and re-encryption of PEM private-key files.
#include <cstring>
#include <memory>

#include "commonlib/encrypt/crypt_tables.h"
#include "commonlib/encrypt/encrypt_log.h"
#include "platform/crypto/crypt_api.h"
#include "platform/os_adapter/drem_os.h"
#include "zel/crypto_cipher.h"

namespace {

// Everything the crypto layer hands out is released (and wiped) by belu_free.
struct BeluFree {
    // unique_ptr calls this only for a non-null pointer, so the early returns below need no
    // release code of their own.
    void operator()(void* block) const { belu_free(block); }
};
using FileContent = std::unique_ptr<unsigned char, BeluFree>;
using KeyObject = std::unique_ptr<BELU_PemObject, BeluFree>;
using PemText = std::unique_ptr<char, BeluFree>;

constexpr unsigned kFailed = crypt_tables::kBadArgument;

// A null password stays null through the cast, which the plaintext tests depend on.
const unsigned char* Bytes(const char* password) {
    return reinterpret_cast<const unsigned char*>(password);
}

// The existence and read checks that all three exports share.
FileContent ReadKeyFile(const char* file) {
    // Testing for existence first lets the log tell a missing file from one that could not be
    // read.
    if (DREM_Access(file, 0) == -1) {
        encrypt_log("Error file not exist");
        return nullptr;
    }
    unsigned len = 0;
    FileContent content(SEC_readDERCodeFromFile(file, &len));
    if (content == nullptr) {
        encrypt_log("Error SEC_readDERCodeFromFile failed");
    }
    return content;
}

// With a null password this succeeds only for a key stored unencrypted, and the exports use that
// as their plaintext test. The result owns the decoded object; null means it could not be decoded.
KeyObject Decode(const FileContent& content, const char* password, unsigned passwordLen) {
    unsigned derLen = 0;
    return KeyObject(PEM_decode(reinterpret_cast<const char*>(content.get()), PEM_OBJ_PRIVATE_KEY, Bytes(password),
                                passwordLen, &derLen));
}

}  // namespace

extern "C" {

// The return value says whether the file could be read, and the answer itself is in *isPlain. A 0
// there covers an encrypted key as well as content that is no private key.
unsigned int ZEL_Pkey_Plaintext_Check(const char* file, unsigned int* isPlain) {
    if (file == nullptr || isPlain == nullptr) {
        encrypt_log("Error params NULL");
        return kFailed;
    }
    const FileContent content = ReadKeyFile(file);
    if (content == nullptr) {
        return kFailed;
    }
    *isPlain = Decode(content, nullptr, 0) != nullptr ? 1 : 0;
    return 0;
}

unsigned int ZEL_Pkey_Ciphertext_Passwd_Check(const char* file, const char* password, unsigned int passwordLen,
                                              unsigned int* isRight) {
    if (file == nullptr || password == nullptr || isRight == nullptr) {
        encrypt_log("Error params NULL");
        return kFailed;
    }
    const FileContent content = ReadKeyFile(file);
    if (content == nullptr) {
        return kFailed;
    }
    // A plaintext key is refused before the password is tried, since it would say nothing about
    // the password. *isRight is not written on this path.
    if (Decode(content, nullptr, 0) != nullptr) {
        encrypt_log("Error plaintext");
        return kFailed;
    }
    *isRight = Decode(content, password, passwordLen) != nullptr ? 1 : 0;
    // A wrong password is still a completed check: the call returns 0 and *isRight is 0.
    return 0;
}

unsigned int ZEL_Pkey_Plaintext_Encode(const char* file, const char* password, unsigned int passwordLen,
                                       unsigned int cipherIndex, const char* outFile) {
    if (file == nullptr || password == nullptr || outFile == nullptr) {
        encrypt_log("Error params NULL");
        return kFailed;
    }
    const FileContent content = ReadKeyFile(file);
    if (content == nullptr) {
        return kFailed;
    }
    const KeyObject key = Decode(content, nullptr, 0);
    if (key == nullptr) {
        encrypt_log("Error not plaintext");
        return kFailed;
    }
    // An unknown index leaves text null, so it ends in the same branch as a failed encoding.
    // Either way outFile has not been touched yet.
    const auto cipherId = crypt_tables::CipherId(cipherIndex);
    const PemText text(
        cipherId ? PEM_encode(key.get(), PEM_OBJ_PRIVATE_KEY, PEM_FORMAT_PKCS8, *cipherId, Bytes(password), passwordLen)
                 : nullptr);
    if (text == nullptr) {
        encrypt_log("Error PEM_encode failed enAlgId:%d, uiKeyLen:%d", static_cast<int>(cipherIndex),
                    static_cast<int>(passwordLen));
        return kFailed;
    }
    // The length leaves out the terminating zero, so the file receives only the PEM text.
    const unsigned len = static_cast<unsigned>(std::strlen(text.get()));
    // The call reports how many bytes it wrote; a count other than len is a failure.
    if (SEC_replaceFileContent(reinterpret_cast<const unsigned char*>(text.get()), len, outFile) != len) {
        encrypt_log("Error SEC_saveDERCodeToFile failed");
        return kFailed;
    }
    return 0;
}

}  // extern "C"
