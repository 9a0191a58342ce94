// Digest, HMAC-SHA256 and PBKDF2 exports.
#include "commonlib/encrypt/crypt_tables.h"
#include "platform/crypto/crypt_api.h"
#include "zel/crypto_cipher.h"

extern "C" {

// Returns 0 for an unknown index, so a caller sizing a buffer from it must test for 0 first.
unsigned int ZEL_CRYPT_MD_size(unsigned int mdIndex) {
    const auto id = crypt_tables::DigestId(mdIndex);
    return id ? CRYPT_MD_size(*id) : 0;
}

unsigned int ZEL_CRYPT_digest(unsigned int mdIndex, const unsigned char* in, unsigned int inLen, unsigned char* out,
                              unsigned int* outLen, void* extra) {
    const auto id = crypt_tables::DigestId(mdIndex);
    // This tests whether an id was found, not the id's value. On a refusal nothing is hashed and
    // out is untouched.
    if (!id) {
        return crypt_tables::kBadArgument;
    }
    return CRYPT_digest(*id, in, inLen, out, outLen, extra);
}

// The algorithm is chosen once, here, and goes with the context, which is why the later steps take
// no index. An unknown index leaves *ctx unset by this call.
unsigned int ZEL_CRYPT_digestInit(void** ctx, unsigned int mdIndex) {
    const auto id = crypt_tables::DigestId(mdIndex);
    if (!id) {
        return crypt_tables::kBadArgument;
    }
    return CRYPT_digestInit(ctx, *id);
}

// May be called repeatedly between init and final to hash data in pieces; the digest depends on
// the joined bytes, not on where they were divided.
unsigned int ZEL_CRYPT_digestUpdate(void* ctx, const unsigned char* in, unsigned int inLen) {
    return CRYPT_digestUpdate(ctx, in, inLen);
}

unsigned int ZEL_CRYPT_digestFinal(void* ctx, unsigned char* out, unsigned int* outLen) {
    return CRYPT_digestFinal(ctx, out, outLen);
}

unsigned int ZEL_CRYPT_digestReset(void* ctx) {
    return CRYPT_digestReset(ctx);
}

void ZEL_CRYPT_digestFree(void* ctx) {
    CRYPT_digestFree(ctx);
}

// The SHA-1 variants name the algorithm directly, so they have no index to refuse. The size is 20
// bytes.
unsigned int ZEL_CRYPT_MD_size_Sha1(void) {
    return CRYPT_MD_size(CRYPT_MD_SHA1);
}

unsigned int ZEL_CRYPT_digest_Sha1(const unsigned char* in, unsigned int inLen, unsigned char* out,
                                   unsigned int* outLen, void* extra) {
    return CRYPT_digest(CRYPT_MD_SHA1, in, inLen, out, outLen, extra);
}

unsigned int ZEL_CRYPT_digestInit_Sha1(void** ctx) {
    return CRYPT_digestInit(ctx, CRYPT_MD_SHA1);
}

// Makes the same call as ZEL_CRYPT_digestUpdate, as the final, reset and free variants do with
// theirs, so only the init differs between the two families.
unsigned int ZEL_CRYPT_digestUpdate_Sha1(void* ctx, const unsigned char* in, unsigned int inLen) {
    return CRYPT_digestUpdate(ctx, in, inLen);
}

unsigned int ZEL_CRYPT_digestFinal_Sha1(void* ctx, unsigned char* out, unsigned int* outLen) {
    return CRYPT_digestFinal(ctx, out, outLen);
}

unsigned int ZEL_CRYPT_digestReset_Sha1(void* ctx) {
    return CRYPT_digestReset(ctx);
}

void ZEL_CRYPT_digestFree_Sha1(void* ctx) {
    CRYPT_digestFree(ctx);
}

// The full HMAC-SHA256 value is 32 bytes, whatever the lengths of key and input.
unsigned int ZEL_CRYPT_digest_hmac_sha256(const unsigned char* key, unsigned int keyLen, const unsigned char* in,
                                          unsigned int inLen, unsigned char* out, unsigned int* outLen, void* extra) {
    return CRYPT_hmac(CRYPT_MAC_HMAC_SHA256, key, keyLen, in, inLen, out, outLen, extra);
}

// keyLen is the number of bytes to derive, not the password's length, and out must hold that many.
// The same password, salt, iterations and keyLen give the same key again.
unsigned int zel_pkcs5_derivekey_ex(const unsigned char* password, unsigned int passwordLen, const unsigned char* salt,
                                    unsigned int saltLen, unsigned int iterations, unsigned int keyLen,
                                    unsigned char* out) {
    // The crypto layer takes the iterations and keyLen ahead of the password and salt, unlike this
    // export. These are plain unsigned values, so swapping them would still compile.
    return PKCS5_deriveKey(CRYPT_MAC_HMAC_SHA256, CRYPT_KDF_PBKDF2, iterations, keyLen, password, passwordLen, salt,
                           saltLen, out);
}

}  // extern "C"
