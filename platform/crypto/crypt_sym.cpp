// AES-256-CBC with or without PKCS#7 padding.
#include <climits>
#include <cstdint>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "platform/crypto/crypt_api.h"
#include "platform/crypto/crypt_internal.h"

namespace {

constexpr unsigned kBlock = 16;
constexpr unsigned kKeyLen = 32;
constexpr unsigned kIvLen = 16;
// EVP update calls take int lengths: longer inputs go in pieces.
constexpr unsigned kChunk = 1U << 30;

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// The padding flag is a modifier of the algorithm id, so it is masked off before the comparison.
bool IsAes256Cbc(unsigned algId) {
    return (algId & ~CRYPT_SYM_PADDING_FLAG) == CRYPT_SYM_AES256_CBC;
}

unsigned CheckArgs(unsigned algId, const unsigned char* key, unsigned keyLen, const unsigned char* iv, unsigned ivLen,
                   const unsigned char* in, unsigned inLen, const unsigned char* out, const unsigned* outLen) {
    if (!IsAes256Cbc(algId)) {
        return CRYPT_ERR_ALGID;
    }
    if (key == nullptr || iv == nullptr || out == nullptr || outLen == nullptr || (in == nullptr && inLen != 0)) {
        return CRYPT_ERR_NULL_PTR;
    }
    if (keyLen != kKeyLen || ivLen != kIvLen) {
        return CRYPT_ERR_INVALID_ARG;
    }
    return CRYPT_SUCCESS;
}

// An AES-256-CBC context set up for one message; empty on failure.
CipherCtx NewCipher(bool enc, const unsigned char* key, const unsigned char* iv, bool pad) {
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    // Padding is set explicitly in both directions, since libcrypto turns it on by default. A
    // context that fails halfway is freed on return.
    if (ctx && EVP_CipherInit_ex2(ctx.get(), EVP_aes_256_cbc(), key, iv, enc ? 1 : 0, nullptr) == 1 &&
        EVP_CIPHER_CTX_set_padding(ctx.get(), pad ? 1 : 0) == 1) {
        return ctx;
    }
    return CipherCtx();
}

// The checks of a call in either direction, then the context for it; empty
// with *rc set when the call is refused. Encryption needs whole blocks
// unless it pads, and room for the padded length; decryption needs whole
// blocks (at least one when padded) and room for all but a padded last
// block, which CRYPT_decrypt passes through a block of its own.
CipherCtx StartCall(bool enc, unsigned algId, const unsigned char* key, unsigned keyLen, const unsigned char* iv,
                    unsigned ivLen, const unsigned char* in, unsigned inLen, const unsigned char* out,
                    const unsigned* outLen, unsigned* rc) {
    *rc = CheckArgs(algId, key, keyLen, iv, ivLen, in, inLen, out, outLen);
    if (*rc != CRYPT_SUCCESS) {
        return CipherCtx();
    }
    const bool pad = (algId & CRYPT_SYM_PADDING_FLAG) != 0;
    uint64_t room = 0;
    if (enc) {
        if (!pad && inLen % kBlock != 0) {
            *rc = CRYPT_ERR_INVALID_ARG;
            return CipherCtx();
        }
        room = pad ? (static_cast<uint64_t>(inLen) / kBlock + 1) * kBlock : inLen;
    } else {
        if (inLen % kBlock != 0 || (pad && inLen == 0)) {
            *rc = CRYPT_ERR_DECRYPT;
            return CipherCtx();
        }
        room = pad ? inLen - kBlock : inLen;
    }
    if (room > *outLen) {
        *rc = CRYPT_ERR_BUF_SMALL;
        return CipherCtx();
    }
    CipherCtx ctx = NewCipher(enc, key, iv, pad);
    if (!ctx) {
        *rc = CRYPT_ERR_INTERNAL;
    }
    return ctx;
}

// Feeds in to the context in pieces; returns the bytes written to out.
bool UpdateAll(EVP_CIPHER_CTX* ctx, bool enc, const unsigned char* in, unsigned inLen, unsigned char* out,
               uint64_t* written) {
    *written = 0;
    while (inLen > 0) {
        // The largest inLen, 4294967295, takes three pieces of 1073741824 bytes and one of
        // 1073741823. The piece size is a multiple of the block size, and the context carries the
        // CBC chain from one piece to the next.
        unsigned piece = inLen < kChunk ? inLen : kChunk;
        int n = 0;
        int ok = enc ? EVP_EncryptUpdate(ctx, out + *written, &n, in, static_cast<int>(piece))
                     : EVP_DecryptUpdate(ctx, out + *written, &n, in, static_cast<int>(piece));
        if (ok != 1) {
            return false;
        }
        *written += static_cast<unsigned>(n);
        in += piece;
        inLen -= piece;
    }
    return true;
}

unsigned Encrypt(EVP_CIPHER_CTX* ctx, const unsigned char* in, unsigned inLen, unsigned char* out, unsigned* outLen) {
    uint64_t written = 0;
    int last = 0;
    if (!UpdateAll(ctx, true, in, inLen, out, &written) || EVP_EncryptFinal_ex(ctx, out + written, &last) != 1) {
        return CRYPT_ERR_INTERNAL;
    }
    *outLen = static_cast<unsigned>(written + static_cast<unsigned>(last));
    return CRYPT_SUCCESS;
}

unsigned Decrypt(EVP_CIPHER_CTX* ctx, const unsigned char* in, unsigned inLen, unsigned char* out, unsigned* outLen) {
    uint64_t written = 0;
    if (!UpdateAll(ctx, false, in, inLen, out, &written)) {
        return CRYPT_ERR_INTERNAL;
    }
    // With padding the final call writes up to a block less one byte, into
    // a local block, so that out need only hold the plain text itself.
    unsigned char tail[kBlock];
    int last = 0;
    unsigned rc = CRYPT_SUCCESS;
    if (EVP_DecryptFinal_ex(ctx, tail, &last) != 1) {
        rc = CRYPT_ERR_DECRYPT;
    } else if (written + static_cast<unsigned>(last) > *outLen) {
        rc = CRYPT_ERR_BUF_SMALL;
    } else {
        for (int i = 0; i < last; ++i) {
            out[written + static_cast<unsigned>(i)] = tail[i];
        }
        *outLen = static_cast<unsigned>(written + static_cast<unsigned>(last));
    }
    OPENSSL_cleanse(tail, sizeof tail);
    if (rc != CRYPT_SUCCESS) {
        OPENSSL_cleanse(out, static_cast<size_t>(written));
    }
    return rc;
}

unsigned RunCall(bool enc, unsigned algId, const unsigned char* key, unsigned keyLen, const unsigned char* iv,
                 unsigned ivLen, const unsigned char* in, unsigned inLen, unsigned char* out, unsigned* outLen) {
    unsigned rc = CRYPT_SUCCESS;
    CipherCtx ctx = StartCall(enc, algId, key, keyLen, iv, ivLen, in, inLen, out, outLen, &rc);
    if (!ctx) {
        return rc;
    }
    return enc ? Encrypt(ctx.get(), in, inLen, out, outLen) : Decrypt(ctx.get(), in, inLen, out, outLen);
}

}  // namespace

unsigned CRYPT_encrypt(unsigned algId, const unsigned char* key, unsigned keyLen, const unsigned char* iv,
                       unsigned ivLen, const unsigned char* in, unsigned inLen, unsigned char* out, unsigned* outLen,
                       void* /*extra*/) {
    return RunCall(true, algId, key, keyLen, iv, ivLen, in, inLen, out, outLen);
}

unsigned CRYPT_decrypt(unsigned algId, const unsigned char* key, unsigned keyLen, const unsigned char* iv,
                       unsigned ivLen, const unsigned char* in, unsigned inLen, unsigned char* out, unsigned* outLen,
                       void* /*extra*/) {
    return RunCall(false, algId, key, keyLen, iv, ivLen, in, inLen, out, outLen);
}

// The three queries ignore the padding flag and answer 0 for an unknown algorithm.
unsigned CRYPT_SYM_blockSize(unsigned algId) {
    return IsAes256Cbc(algId) ? kBlock : 0;
}

unsigned CRYPT_SYM_ivLen(unsigned algId) {
    return IsAes256Cbc(algId) ? kIvLen : 0;
}

unsigned CRYPT_SYM_keyLen(unsigned algId) {
    return IsAes256Cbc(algId) ? kKeyLen : 0;
}
