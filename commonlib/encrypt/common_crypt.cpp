// Encryption under a freshly drawn key and IV, and its counterpart.
#include <cstdint>

#include "commonlib/encrypt/crypt_tables.h"
#include "zel/crypto_cipher.h"
#include "zel/crypto_random.h"

namespace {

constexpr unsigned kCipherIndex = 0;
// The lengths come from the record's own fields, so the Ex calls follow the structure if its key
// or IV changes size.
constexpr unsigned kRecordKeyLen = sizeof(CommonCryptRecord::key);
constexpr unsigned kRecordIvLen = sizeof(CommonCryptRecord::iv);

}  // namespace

extern "C" {

// key and iv are outputs here: they receive fresh random bytes, and the caller must keep them to
// decrypt. *outLen carries the room in out on entry and the length of the result on return.
unsigned int ZEL_CommonEncrypt(const unsigned char* plain, unsigned int plainLen, unsigned char* key,
                               unsigned int keyLen, unsigned char* iv, unsigned int ivLen, unsigned char* out,
                               unsigned int* outLen, void* extra) {
    if (plain == nullptr || key == nullptr || iv == nullptr || out == nullptr || outLen == nullptr ||
        extra == nullptr || *outLen == 0) {
        return crypt_tables::kBadArgument;
    }
    // Empty input has no ciphertext. No key or IV is drawn, so those buffers keep their former
    // contents, and ZEL_CommonDecrypt answers a zero length in the same way.
    if (plainLen == 0) {
        out[0] = '\0';
        *outLen = 0;
        return 0;
    }
    // The room is checked before the key and IV are drawn into the
    // caller's buffers, so a refused call leaves every output as it was
    // (apart from the length).
    const uint64_t block = ZEL_CRYPT_GetblockSize(kCipherIndex);
    // Padding adds between 1 byte and a whole block: with 16-byte blocks, 15 bytes need 16 and 16
    // need 32. The 64-bit type keeps the sum from wrapping for lengths near the 32-bit limit.
    const uint64_t need = block == 0 ? 0 : (plainLen / block + 1) * block;
    if (block == 0 || need > *outLen) {
        *outLen = 0;
        return crypt_tables::kBadArgument;
    }
    const unsigned keyRc = ZEL_CPYPT_RealRandom(key, keyLen);
    const unsigned ivRc = ZEL_CPYPT_RealRandom(iv, ivLen);
    if (keyRc != 0 || ivRc != 0) {
        *outLen = 0;
        // Joining the two codes with OR gives a non-zero result if either draw failed; when both
        // fail, it may equal neither code.
        return keyRc | ivRc;
    }
    return ZEL_CPYPT_Encrypt(kCipherIndex, key, keyLen, iv, ivLen, plain, plainLen, out, outLen, extra);
}

unsigned int ZEL_CommonDecrypt(const unsigned char* cipherText, unsigned int cipherLen, const unsigned char* key,
                               unsigned int keyLen, const unsigned char* iv, unsigned int ivLen, unsigned char* out,
                               unsigned int* outLen, void* extra) {
    if (out == nullptr || key == nullptr || iv == nullptr || cipherText == nullptr || outLen == nullptr) {
        return crypt_tables::kBadArgument;
    }
    if (cipherLen == 0) {
        // The terminator is written only if out has room for it, as a capacity of 0 is accepted
        // here.
        if (*outLen > 0) {
            out[0] = '\0';
        }
        *outLen = 0;
        return 0;
    }
    return ZEL_CPYPT_Decrypt(kCipherIndex, key, keyLen, iv, ivLen, cipherText, cipherLen, out, outLen, extra);
}

// The caller supplies record->data and sets record->dataLen to its capacity beforehand; afterwards
// dataLen is the ciphertext length, which ZEL_CommonDecryptEx reads back.
unsigned int ZEL_CommonEncryptEx(const unsigned char* plain, unsigned int plainLen, CommonCryptRecord* record,
                                 void* extra) {
    if (plain == nullptr || record == nullptr || record->data == nullptr) {
        return crypt_tables::kBadArgument;
    }
    return ZEL_CommonEncrypt(plain, plainLen, record->key, kRecordKeyLen, record->iv, kRecordIvLen, record->data,
                             &record->dataLen, extra);
}

unsigned int ZEL_CommonDecryptEx(const CommonCryptRecord* record, unsigned char* out, unsigned int* outLen,
                                 void* extra) {
    if (out == nullptr || record == nullptr || outLen == nullptr || record->data == nullptr) {
        return crypt_tables::kBadArgument;
    }
    return ZEL_CommonDecrypt(record->data, record->dataLen, record->key, kRecordKeyLen, record->iv, kRecordIvLen, out,
                             outLen, extra);
}

}  // extern "C"
