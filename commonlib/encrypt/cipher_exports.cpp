// AES-256-CBC exports, by name and by cipher index.
#include "commonlib/encrypt/crypt_tables.h"
#include "platform/crypto/crypt_api.h"
#include "zel/crypto_cipher.h"

namespace {

// Translates the index and passes the id to the given size query. An unknown index yields 0, which
// callers must read as "no such cipher" and not as success; ZEL_CommonEncrypt tests the block size
// for it.
unsigned SizeOf(unsigned cipherIndex, unsigned (*query)(unsigned)) {
    const auto id = crypt_tables::CipherId(cipherIndex);
    return id ? query(*id) : 0;
}

}  // namespace

extern "C" {

// The padding is always on, so the output is longer than the input: 16 bytes of plaintext become
// 32, and 15 become 16. The caller's buffer has to allow for that.
unsigned int ZEL_AES_CBC_Encrypt(const unsigned char* key, unsigned int keyLen, const unsigned char* iv,
                                 unsigned int ivLen, const unsigned char* in, unsigned int inLen, unsigned char* out,
                                 unsigned int* outLen, void* extra) {
    return CRYPT_encrypt(crypt_tables::Aes256CbcPadded(), key, keyLen, iv, ivLen, in, inLen, out, outLen, extra);
}

unsigned int ZEL_AES_CBC_Decrypt(const unsigned char* key, unsigned int keyLen, const unsigned char* iv,
                                 unsigned int ivLen, const unsigned char* in, unsigned int inLen, unsigned char* out,
                                 unsigned int* outLen, void* extra) {
    return CRYPT_decrypt(crypt_tables::Aes256CbcPadded(), key, keyLen, iv, ivLen, in, inLen, out, outLen, extra);
}

// AES works on 16-byte blocks whatever the key length; padding does not alter this, so the id is
// passed without it.
unsigned int ZEL_AES_CBC_GetblockSize(void) {
    return CRYPT_SYM_blockSize(CRYPT_SYM_AES256_CBC);
}

unsigned int ZEL_AES_CBC_GetivLen(void) {
    return CRYPT_SYM_ivLen(CRYPT_SYM_AES256_CBC);
}

// AES-256 takes a 32-byte key.
unsigned int ZEL_AES_CBC_GetkeyLen(void) {
    return CRYPT_SYM_keyLen(CRYPT_SYM_AES256_CBC);
}

unsigned int ZEL_CPYPT_Encrypt(unsigned int cipherIndex, const unsigned char* key, unsigned int keyLen,
                               const unsigned char* iv, unsigned int ivLen, const unsigned char* in, unsigned int inLen,
                               unsigned char* out, unsigned int* outLen, void* extra) {
    const auto id = crypt_tables::CipherId(cipherIndex);
    // An index without a table entry is refused before the crypto layer is called, so out and
    // *outLen stay as they were.
    if (!id) {
        return crypt_tables::kBadArgument;
    }
    return CRYPT_encrypt(*id, key, keyLen, iv, ivLen, in, inLen, out, outLen, extra);
}

// Must be given the same index, key and IV as the encryption. The index is looked up the same way,
// so both directions agree on the padding.
unsigned int ZEL_CPYPT_Decrypt(unsigned int cipherIndex, const unsigned char* key, unsigned int keyLen,
                               const unsigned char* iv, unsigned int ivLen, const unsigned char* in, unsigned int inLen,
                               unsigned char* out, unsigned int* outLen, void* extra) {
    const auto id = crypt_tables::CipherId(cipherIndex);
    if (!id) {
        return crypt_tables::kBadArgument;
    }
    return CRYPT_decrypt(*id, key, keyLen, iv, ivLen, in, inLen, out, outLen, extra);
}

unsigned int ZEL_CRYPT_GetblockSize(unsigned int cipherIndex) {
    return SizeOf(cipherIndex, &CRYPT_SYM_blockSize);
}

// In CBC mode the IV is one block long, so index 0 gives the same figure here as for the block
// size.
unsigned int ZEL_CRYPT_GetivLen(unsigned int cipherIndex) {
    return SizeOf(cipherIndex, &CRYPT_SYM_ivLen);
}

unsigned int ZEL_CRYPT_GetkeyLen(unsigned int cipherIndex) {
    return SizeOf(cipherIndex, &CRYPT_SYM_keyLen);
}

}  // extern "C"
