// Digests, HMAC and PBKDF2.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "platform/crypto/crypt_api.h"
#include "platform/crypto/crypt_internal.h"

namespace {

// Kept apart from DigestOf so that the HMAC id works for HMAC and PBKDF2 only: 49 gives SHA-256
// here, while CRYPT_MD_size(49) is 0 and CRYPT_digest refuses it.
const EVP_MD* MacDigestOf(unsigned macAlgId) {
    if (macAlgId == CRYPT_MAC_HMAC_SHA256) {
        return EVP_sha256();
    }
    return crypt_detail::DigestOf(macAlgId);
}

}  // namespace

// The returned objects belong to libcrypto and are not freed by callers.
const EVP_MD* crypt_detail::DigestOf(unsigned algId) {
    switch (algId) {
        case CRYPT_MD_MD5:
            return EVP_md5();
        case CRYPT_MD_SHA1:
            return EVP_sha1();
        case CRYPT_MD_SHA256:
            return EVP_sha256();
        default:
            return nullptr;
    }
}

unsigned CRYPT_libraryInit() {
    if (unsigned code = crypt_detail::Failure(crypt_seam::Call::LibraryInit)) {
        return code;
    }
    return OPENSSL_init_crypto(0, nullptr) == 1 ? CRYPT_SUCCESS : CRYPT_ERR_INTERNAL;
}

unsigned CRYPT_MD_size(unsigned algId) {
    const EVP_MD* md = crypt_detail::DigestOf(algId);
    // For example 43 gives 32, 41 gives 20 and 40 gives 16.
    return md == nullptr ? 0 : static_cast<unsigned>(EVP_MD_get_size(md));
}

unsigned CRYPT_digest(unsigned algId, const unsigned char* in, unsigned inLen, unsigned char* out, unsigned* outLen,
                      void* /*extra*/) {
    const EVP_MD* md = crypt_detail::DigestOf(algId);
    if (md == nullptr) {
        return CRYPT_ERR_ALGID;
    }
    if (out == nullptr || outLen == nullptr || (in == nullptr && inLen != 0)) {
        return CRYPT_ERR_NULL_PTR;
    }
    if (*outLen < static_cast<unsigned>(EVP_MD_get_size(md))) {
        return CRYPT_ERR_BUF_SMALL;
    }
    static const unsigned char kEmpty = 0;
    unsigned len = 0;
    if (EVP_Digest(in != nullptr ? in : &kEmpty, inLen, out, &len, md, nullptr) != 1) {
        return CRYPT_ERR_INTERNAL;
    }
    *outLen = len;
    return CRYPT_SUCCESS;
}

unsigned CRYPT_digestInit(CRYPT_CTX* ctx, unsigned algId) {
    if (ctx == nullptr) {
        return CRYPT_ERR_NULL_PTR;
    }
    const EVP_MD* md = crypt_detail::DigestOf(algId);
    if (md == nullptr) {
        return CRYPT_ERR_ALGID;
    }
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    if (c == nullptr) {
        return CRYPT_ERR_MALLOC;
    }
    if (EVP_DigestInit_ex2(c, md, nullptr) != 1) {
        // The context is not handed out on this path, so it is released here and *ctx stays
        // untouched.
        EVP_MD_CTX_free(c);
        return CRYPT_ERR_INTERNAL;
    }
    *ctx = c;
    return CRYPT_SUCCESS;
}

unsigned CRYPT_digestUpdate(CRYPT_CTX ctx, const unsigned char* in, unsigned inLen) {
    if (ctx == nullptr || (in == nullptr && inLen != 0)) {
        return CRYPT_ERR_NULL_PTR;
    }
    if (inLen == 0) {
        return CRYPT_SUCCESS;
    }
    // A refusal by libcrypto is reported as a call out of order.
    return EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx), in, inLen) == 1 ? CRYPT_SUCCESS : CRYPT_ERR_STATE;
}

unsigned CRYPT_digestFinal(CRYPT_CTX ctx, unsigned char* out, unsigned* outLen) {
    if (ctx == nullptr || out == nullptr || outLen == nullptr) {
        return CRYPT_ERR_NULL_PTR;
    }
    auto* c = static_cast<EVP_MD_CTX*>(ctx);
    // The context remembers its digest, so the caller does not pass the algorithm id again. The
    // pointer is borrowed from the context.
    const EVP_MD* md = EVP_MD_CTX_get0_md(c);
    if (md == nullptr) {
        return CRYPT_ERR_STATE;
    }
    // Tested before finalising: the running digest is still intact, and the caller can repeat the
    // call with a larger buffer.
    if (*outLen < static_cast<unsigned>(EVP_MD_get_size(md))) {
        return CRYPT_ERR_BUF_SMALL;
    }
    unsigned len = 0;
    // The _ex form keeps the digest set in the context, which CRYPT_digestReset relies on.
    if (EVP_DigestFinal_ex(c, out, &len) != 1) {
        return CRYPT_ERR_STATE;
    }
    *outLen = len;
    return CRYPT_SUCCESS;
}

unsigned CRYPT_digestReset(CRYPT_CTX ctx) {
    if (ctx == nullptr) {
        return CRYPT_ERR_NULL_PTR;
    }
    return EVP_DigestInit_ex2(static_cast<EVP_MD_CTX*>(ctx), nullptr, nullptr) == 1 ? CRYPT_SUCCESS : CRYPT_ERR_STATE;
}

void CRYPT_digestFree(CRYPT_CTX ctx) {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx));
}

unsigned CRYPT_hmac(unsigned algId, const unsigned char* key, unsigned keyLen, const unsigned char* in, unsigned inLen,
                    unsigned char* out, unsigned* outLen, void* /*extra*/) {
    const EVP_MD* md = MacDigestOf(algId);
    if (md == nullptr) {
        return CRYPT_ERR_ALGID;
    }
    if (out == nullptr || outLen == nullptr || (key == nullptr && keyLen != 0) || (in == nullptr && inLen != 0)) {
        return CRYPT_ERR_NULL_PTR;
    }
    if (*outLen < static_cast<unsigned>(EVP_MD_get_size(md))) {
        return CRYPT_ERR_BUF_SMALL;
    }
    static const unsigned char kEmpty = 0;
    unsigned len = 0;
    if (HMAC(md, key != nullptr ? key : &kEmpty, static_cast<int>(keyLen), in != nullptr ? in : &kEmpty, inLen, out,
             &len) == nullptr) {
        return CRYPT_ERR_INTERNAL;
    }
    *outLen = len;
    return CRYPT_SUCCESS;
}

unsigned PKCS5_deriveKey(unsigned macAlgId, unsigned kdfId, unsigned iterations, unsigned keyLen,
                         const unsigned char* password, unsigned passwordLen, const unsigned char* salt,
                         unsigned saltLen, unsigned char* out) {
    const EVP_MD* md = MacDigestOf(macAlgId);
    if (md == nullptr || kdfId != CRYPT_KDF_PBKDF2) {
        return CRYPT_ERR_ALGID;
    }
    if (out == nullptr || (password == nullptr && passwordLen != 0) || (salt == nullptr && saltLen != 0)) {
        return CRYPT_ERR_NULL_PTR;
    }
    constexpr unsigned kIntMax = 0x7FFFFFFF;
    if (iterations == 0 || keyLen == 0 || iterations > kIntMax || keyLen > kIntMax || passwordLen > kIntMax ||
        saltLen > kIntMax) {
        return CRYPT_ERR_INVALID_ARG;
    }
    static const unsigned char kEmpty = 0;
    int ok =
        PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password != nullptr ? password : &kEmpty),
                          static_cast<int>(passwordLen), salt != nullptr ? salt : &kEmpty, static_cast<int>(saltLen),
                          static_cast<int>(iterations), md, static_cast<int>(keyLen), out);
    return ok == 1 ? CRYPT_SUCCESS : CRYPT_ERR_INTERNAL;
}
