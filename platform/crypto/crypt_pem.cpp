// Key files: whole-file reads and writes, PEM private keys to and from
// unencrypted PKCS#8 DER objects.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "platform/crypto/crypt_api.h"
#include "platform/crypto/crypt_internal.h"

namespace {

// These deleters also run on the early returns, so a failing step below needs no cleanup of its
// own.
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct P8Free {
    void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};
// unique_ptr skips its deleter for a null pointer, so a failed fopen never reaches fclose, which
// must not be given null.
struct FileClose {
    void operator()(FILE* f) const { std::fclose(f); }
};

// Reaches PasswordCallback as its user pointer. It borrows the caller's bytes, which need no
// terminator because len goes with them.
struct Password {
    const unsigned char* data;
    unsigned len;
};

// Hands libcrypto the known password, or refuses: it must never prompt.
int PasswordCallback(char* buf, int size, int /*rwflag*/, void* u) {
    const auto* pw = static_cast<const Password*>(u);
    // A password that does not fit whole is refused, since a shortened one would derive a wrong
    // key. The -1 makes the PEM read fail.
    if (pw == nullptr || pw->data == nullptr || size < 0 || pw->len > static_cast<unsigned>(size)) {
        return -1;
    }
    std::memcpy(buf, pw->data, pw->len);
    return static_cast<int>(pw->len);
}

// The largest size for which both the length and the length plus one, for the added terminator,
// fit in 32 bits.
constexpr size_t kMaxFile = 0xFFFFFFFEU;

}  // namespace

// The size comes from seeking to the end, so the file must be seekable. An empty file gives a
// one-byte block and length 0; null therefore means failure, and *len is then left unset.
unsigned char* SEC_readDERCodeFromFile(const char* file, unsigned* len) {
    if (file == nullptr || len == nullptr) {
        return nullptr;
    }
    std::unique_ptr<FILE, FileClose> f(std::fopen(file, "rb"));
    if (!f || std::fseek(f.get(), 0, SEEK_END) != 0) {
        return nullptr;
    }
    long size = std::ftell(f.get());
    if (size < 0 || static_cast<unsigned long>(size) > kMaxFile || std::fseek(f.get(), 0, SEEK_SET) != 0) {
        return nullptr;
    }
    auto* block = static_cast<unsigned char*>(crypt_detail::Alloc(static_cast<size_t>(size) + 1));
    if (block == nullptr) {
        return nullptr;
    }
    if (std::fread(block, 1, static_cast<size_t>(size), f.get()) != static_cast<size_t>(size)) {
        belu_free(block);
        return nullptr;
    }
    // The zero is not counted in *len. It lets a PEM file read this way go to PEM_decode, which
    // needs a terminated string.
    block[size] = 0;
    *len = static_cast<unsigned>(size);
    return block;
}

// Returns the bytes written, to be compared with len: 60 for a len of 100 means the write broke
// off. This writes in place, while SEC_replaceFileContent keeps the old content until the new is
// complete.
unsigned SEC_saveDERCodeToFile(const unsigned char* data, unsigned len, const char* file) {
    if (file == nullptr || (data == nullptr && len != 0)) {
        return 0;
    }
    // Key material: readable by the owner only.
    int fd = ::open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return 0;
    }
    const size_t done = crypt_detail::WriteAll(fd, data, len);
    ::close(fd);
    return static_cast<unsigned>(done);
}

BELU_PemObject* PEM_decode(const char* text, unsigned type, const unsigned char* password, unsigned passwordLen,
                           unsigned* derLen) {
    if (text == nullptr || type != PEM_OBJ_PRIVATE_KEY) {
        return nullptr;
    }
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(text, -1));
    if (!bio) {
        return nullptr;
    }
    Password pw{password, passwordLen};
    std::unique_ptr<EVP_PKEY, PkeyFree> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, &PasswordCallback, &pw));
    if (!key) {
        ERR_clear_error();
        return nullptr;
    }
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Free> p8(EVP_PKEY2PKCS8(key.get()));
    unsigned char* der = nullptr;
    int n = p8 ? i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &der) : -1;
    if (n <= 0) {
        ERR_clear_error();
        return nullptr;
    }
    auto* obj =
        static_cast<BELU_PemObject*>(crypt_detail::Alloc(offsetof(BELU_PemObject, der) + static_cast<size_t>(n)));
    if (obj != nullptr) {
        obj->type = type;
        obj->derLen = static_cast<uint32_t>(n);
        std::memcpy(obj->der, der, static_cast<size_t>(n));
        if (derLen != nullptr) {
            *derLen = obj->derLen;
        }
    }
    OPENSSL_clear_free(der, static_cast<size_t>(n));
    return obj;
}

char* PEM_encode(const BELU_PemObject* key, unsigned type, unsigned format, unsigned cipherAlgId,
                 const unsigned char* password, unsigned passwordLen) {
    if (key == nullptr || type != PEM_OBJ_PRIVATE_KEY || key->type != type || format != PEM_FORMAT_PKCS8 ||
        (cipherAlgId & ~CRYPT_SYM_PADDING_FLAG) != CRYPT_SYM_AES256_CBC || password == nullptr ||
        passwordLen > 0x7FFFFFFF) {
        return nullptr;
    }
    const unsigned char* p = key->der;
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Free> p8(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, key->derLen));
    std::unique_ptr<EVP_PKEY, PkeyFree> pkey(p8 ? EVP_PKCS82PKEY(p8.get()) : nullptr);
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    if (!pkey || !bio ||
        PEM_write_bio_PKCS8PrivateKey(bio.get(), pkey.get(), EVP_aes_256_cbc(), reinterpret_cast<const char*>(password),
                                      static_cast<int>(passwordLen), nullptr, nullptr) != 1) {
        ERR_clear_error();
        return nullptr;
    }
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    if (n <= 0) {
        return nullptr;
    }
    auto* text = static_cast<char*>(crypt_detail::Alloc(static_cast<size_t>(n) + 1));
    if (text != nullptr) {
        std::memcpy(text, data, static_cast<size_t>(n));
        text[n] = 0;
    }
    return text;
}
