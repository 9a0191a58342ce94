/* Cipher, digest and key-file exports of zel_commonlib: AES-256-CBC with
   PKCS#7 padding, SHA-1, SHA-256, HMAC-SHA256, PBKDF2-HMAC-SHA256, checks
   and re-encryption of PEM private-key files, hex conversion.

   Results: 0 success; 1 a missing argument, a table index out of range, a
   key file in the wrong state or too small an output buffer; any other
   value is the crypto layer's own code.

   Every cipher call takes (key, keyLen, iv, ivLen, in, inLen, out, outLen,
   extra): *outLen is the capacity of out on entry and the length written on
   success; extra is reserved (may be NULL). AES-256-CBC needs a 32-byte key
   and a 16-byte IV; encryption needs (inLen / 16 + 1) * 16 bytes of room. */
#ifndef ZEL_CRYPTO_CIPHER_H
#define ZEL_CRYPTO_CIPHER_H

#include "zel/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Cipher index 0: AES-256-CBC. Digest index 0: SHA-1, 1: SHA-256, 2: MD5. */

ZEL_CAPI unsigned int ZEL_AES_CBC_Encrypt(const unsigned char* key, unsigned int keyLen, const unsigned char* iv,
                                          unsigned int ivLen, const unsigned char* in, unsigned int inLen,
                                          unsigned char* out, unsigned int* outLen, void* extra);
ZEL_CAPI unsigned int ZEL_AES_CBC_Decrypt(const unsigned char* key, unsigned int keyLen, const unsigned char* iv,
                                          unsigned int ivLen, const unsigned char* in, unsigned int inLen,
                                          unsigned char* out, unsigned int* outLen, void* extra);
ZEL_CAPI unsigned int ZEL_AES_CBC_GetblockSize(void);
ZEL_CAPI unsigned int ZEL_AES_CBC_GetivLen(void);
ZEL_CAPI unsigned int ZEL_AES_CBC_GetkeyLen(void);

ZEL_CAPI unsigned int ZEL_CPYPT_Encrypt(unsigned int cipherIndex, const unsigned char* key, unsigned int keyLen,
                                        const unsigned char* iv, unsigned int ivLen, const unsigned char* in,
                                        unsigned int inLen, unsigned char* out, unsigned int* outLen, void* extra);
ZEL_CAPI unsigned int ZEL_CPYPT_Decrypt(unsigned int cipherIndex, const unsigned char* key, unsigned int keyLen,
                                        const unsigned char* iv, unsigned int ivLen, const unsigned char* in,
                                        unsigned int inLen, unsigned char* out, unsigned int* outLen, void* extra);
/* Sizes of a cipher; 0 for an index out of range. */
ZEL_CAPI unsigned int ZEL_CRYPT_GetblockSize(unsigned int cipherIndex);
ZEL_CAPI unsigned int ZEL_CRYPT_GetivLen(unsigned int cipherIndex);
ZEL_CAPI unsigned int ZEL_CRYPT_GetkeyLen(unsigned int cipherIndex);

/* Digest length; 0 for an index out of range. */
ZEL_CAPI unsigned int ZEL_CRYPT_MD_size(unsigned int mdIndex);
/* One-shot digest; *outLen as for the ciphers. */
ZEL_CAPI unsigned int ZEL_CRYPT_digest(unsigned int mdIndex, const unsigned char* in, unsigned int inLen,
                                       unsigned char* out, unsigned int* outLen, void* extra);
/* Streaming digest: Init makes *ctx; Final writes the digest, after which
   Reset starts a new message; Free releases the context. */
ZEL_CAPI unsigned int ZEL_CRYPT_digestInit(void** ctx, unsigned int mdIndex);
ZEL_CAPI unsigned int ZEL_CRYPT_digestUpdate(void* ctx, const unsigned char* in, unsigned int inLen);
ZEL_CAPI unsigned int ZEL_CRYPT_digestFinal(void* ctx, unsigned char* out, unsigned int* outLen);
ZEL_CAPI unsigned int ZEL_CRYPT_digestReset(void* ctx);
ZEL_CAPI void ZEL_CRYPT_digestFree(void* ctx);

ZEL_CAPI unsigned int ZEL_CRYPT_MD_size_Sha1(void);
ZEL_CAPI unsigned int ZEL_CRYPT_digest_Sha1(const unsigned char* in, unsigned int inLen, unsigned char* out,
                                            unsigned int* outLen, void* extra);
ZEL_CAPI unsigned int ZEL_CRYPT_digestInit_Sha1(void** ctx);
ZEL_CAPI unsigned int ZEL_CRYPT_digestUpdate_Sha1(void* ctx, const unsigned char* in, unsigned int inLen);
ZEL_CAPI unsigned int ZEL_CRYPT_digestFinal_Sha1(void* ctx, unsigned char* out, unsigned int* outLen);
ZEL_CAPI unsigned int ZEL_CRYPT_digestReset_Sha1(void* ctx);
ZEL_CAPI void ZEL_CRYPT_digestFree_Sha1(void* ctx);

ZEL_CAPI unsigned int ZEL_CRYPT_digest_hmac_sha256(const unsigned char* key, unsigned int keyLen,
                                                   const unsigned char* in, unsigned int inLen, unsigned char* out,
                                                   unsigned int* outLen, void* extra);

/* PBKDF2-HMAC-SHA256: keyLen bytes derived from password and salt into out. */
ZEL_CAPI unsigned int zel_pkcs5_derivekey_ex(const unsigned char* password, unsigned int passwordLen,
                                             const unsigned char* salt, unsigned int saltLen, unsigned int iterations,
                                             unsigned int keyLen, unsigned char* out);

/* Encryption under a fresh random key and IV, written into the caller's key
   and iv buffers (keep them for decryption). */
ZEL_CAPI unsigned int ZEL_CommonEncrypt(const unsigned char* plain, unsigned int plainLen, unsigned char* key,
                                        unsigned int keyLen, unsigned char* iv, unsigned int ivLen, unsigned char* out,
                                        unsigned int* outLen, void* extra);
ZEL_CAPI unsigned int ZEL_CommonDecrypt(const unsigned char* cipherText, unsigned int cipherLen,
                                        const unsigned char* key, unsigned int keyLen, const unsigned char* iv,
                                        unsigned int ivLen, unsigned char* out, unsigned int* outLen, void* extra);

/* data: the cipher text buffer; dataLen: its capacity on input to
   ZEL_CommonEncryptEx, the cipher text length after it. */
typedef struct CommonCryptRecord {
    unsigned char* data;
    unsigned int dataLen;
    unsigned char key[32];
    unsigned char iv[16];
} CommonCryptRecord;

ZEL_CAPI unsigned int ZEL_CommonEncryptEx(const unsigned char* plain, unsigned int plainLen, CommonCryptRecord* record,
                                          void* extra);
ZEL_CAPI unsigned int ZEL_CommonDecryptEx(const CommonCryptRecord* record, unsigned char* out, unsigned int* outLen,
                                          void* extra);

/* PEM private-key files. *isPlain: 1 when the key opens without a password.
 *isRight: 1 when password opens the encrypted key. */
ZEL_CAPI unsigned int ZEL_Pkey_Plaintext_Check(const char* file, unsigned int* isPlain);
ZEL_CAPI unsigned int ZEL_Pkey_Ciphertext_Passwd_Check(const char* file, const char* password, unsigned int passwordLen,
                                                       unsigned int* isRight);
/* Writes the unencrypted key of file to outFile as PKCS#8 encrypted under
   password with the cipher of cipherIndex; outFile is replaced as a whole
   and readable by its owner only. */
ZEL_CAPI unsigned int ZEL_Pkey_Plaintext_Encode(const char* file, const char* password, unsigned int passwordLen,
                                                unsigned int cipherIndex, const char* outFile);

/* len bytes as 2 * len lower-case hex digits and a NUL (outSize at least
   2 * len + 1). */
ZEL_CAPI void zel_cvt_hex(const unsigned char* in, unsigned int len, char* out, unsigned int outSize);
/* hexLen hex digits to bytes; at most outLen bytes are converted and the
   rest of out is zeroed. Odd lengths and non-hex characters leave out
   untouched. */
ZEL_CAPI void zel_cvt_bin(const char* hex, unsigned int hexLen, unsigned char* out, unsigned int outLen);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
static_assert(sizeof(void*) != 4 || sizeof(CommonCryptRecord) == 56, "32-bit layout of CommonCryptRecord");
#endif

#endif
