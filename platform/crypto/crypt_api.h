// Crypto layer over OpenSSL 3 libcrypto: symmetric ciphers, digests, HMAC,
// the process-wide DRBG, PEM/DER key files, PBKDF2 and the system random
// source. Nothing here is exported from the shared library.
//
// Results: 0 (CRYPT_SUCCESS) on success, else one of the CRYPT_ERR_ codes
// below. Size queries return the size, 0 for an unknown algorithm. Every
// block this layer hands out (file contents, key objects, PEM texts) is
// released with belu_free, which wipes it first.
#pragma once

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------- result codes
inline constexpr unsigned CRYPT_SUCCESS = 0;
inline constexpr unsigned CRYPT_ERR_NULL_PTR = 0x73010001;     // a required pointer is NULL
inline constexpr unsigned CRYPT_ERR_ALGID = 0x73010002;        // unknown or unsuitable algorithm id
inline constexpr unsigned CRYPT_ERR_INVALID_ARG = 0x73010003;  // length or value out of range
inline constexpr unsigned CRYPT_ERR_BUF_SMALL = 0x73010004;    // output capacity too small
inline constexpr unsigned CRYPT_ERR_MALLOC = 0x73010005;       // out of memory
inline constexpr unsigned CRYPT_ERR_INTERNAL = 0x73010006;     // libcrypto refused the operation
inline constexpr unsigned CRYPT_ERR_NOT_INIT = 0x73010007;     // DRBG not set up (or cleaned up)
inline constexpr unsigned CRYPT_ERR_ENTROPY = 0x73010008;      // seeding callbacks gave no bytes
inline constexpr unsigned CRYPT_ERR_STATE = 0x73010009;        // call out of order (e.g. set up twice)
inline constexpr unsigned CRYPT_ERR_DECRYPT = 0x7301000A;      // bad padding or truncated cipher text

// ---------------------------------------------------------------- algorithm ids
inline constexpr unsigned CRYPT_MD_MD5 = 40;
inline constexpr unsigned CRYPT_MD_SHA1 = 41;
inline constexpr unsigned CRYPT_MD_SHA256 = 43;
inline constexpr unsigned CRYPT_SYM_AES256_CBC = 27;
inline constexpr unsigned CRYPT_MAC_HMAC_SHA256 = 49;
// Added to a cipher id: PKCS#7 padding on encryption, checked and removed
// on decryption. Without it the input must be a whole number of blocks.
// Size queries ignore the flag.
inline constexpr unsigned CRYPT_SYM_PADDING_FLAG = 0x10000;
inline constexpr unsigned CRYPT_KDF_PBKDF2 = 1;
inline constexpr unsigned PEM_OBJ_PRIVATE_KEY = 9;
inline constexpr unsigned PEM_FORMAT_PKCS8 = 2;

// Library start-up; safe to call many times.
unsigned CRYPT_libraryInit();

// ---------------------------------------------------------------- symmetric ciphers
// *outLen is the capacity of out on entry and the length written on success
// (unchanged on failure). extra is reserved and may be NULL. Encryption with
// the padding flag needs (inLen / block + 1) * block bytes of room.
unsigned CRYPT_encrypt(unsigned algId, const unsigned char* key, unsigned keyLen, const unsigned char* iv,
                       unsigned ivLen, const unsigned char* in, unsigned inLen, unsigned char* out, unsigned* outLen,
                       void* extra);
unsigned CRYPT_decrypt(unsigned algId, const unsigned char* key, unsigned keyLen, const unsigned char* iv,
                       unsigned ivLen, const unsigned char* in, unsigned inLen, unsigned char* out, unsigned* outLen,
                       void* extra);
unsigned CRYPT_SYM_blockSize(unsigned algId);
unsigned CRYPT_SYM_ivLen(unsigned algId);
unsigned CRYPT_SYM_keyLen(unsigned algId);

// ---------------------------------------------------------------- digests
using CRYPT_CTX = void*;
unsigned CRYPT_MD_size(unsigned algId);
// One-shot digest; *outLen as for the ciphers. extra is reserved.
unsigned CRYPT_digest(unsigned algId, const unsigned char* in, unsigned inLen, unsigned char* out, unsigned* outLen,
                      void* extra);
// Streaming digest: Init makes *ctx, Final writes the digest (the context
// can then be Reset for a new message), Free releases it (NULL is fine).
unsigned CRYPT_digestInit(CRYPT_CTX* ctx, unsigned algId);
unsigned CRYPT_digestUpdate(CRYPT_CTX ctx, const unsigned char* in, unsigned inLen);
unsigned CRYPT_digestFinal(CRYPT_CTX ctx, unsigned char* out, unsigned* outLen);
unsigned CRYPT_digestReset(CRYPT_CTX ctx);
void CRYPT_digestFree(CRYPT_CTX ctx);

// HMAC with the digest behind algId (49: SHA-256; 41 and 43 are accepted
// as their plain digests). *outLen as for the ciphers. extra is reserved.
unsigned CRYPT_hmac(unsigned algId, const unsigned char* key, unsigned keyLen, const unsigned char* in, unsigned inLen,
                    unsigned char* out, unsigned* outLen, void* extra);

// PBKDF2 (kdfId CRYPT_KDF_PBKDF2) with the HMAC of macAlgId; writes keyLen
// bytes to out. iterations and keyLen must be at least 1.
unsigned PKCS5_deriveKey(unsigned macAlgId, unsigned kdfId, unsigned iterations, unsigned keyLen,
                         const unsigned char* password, unsigned passwordLen, const unsigned char* salt,
                         unsigned saltLen, unsigned char* out);

// ---------------------------------------------------------------- DRBG
// Seeding callbacks: deliver len fresh bytes in a block of their own (stored
// in *out) and return len, or 0 on failure; the clean-up callback releases
// that block (the layer wipes it before). ctx is the layer's, never to be read.
using BELU_CRYPT_GetSeedFunc = unsigned (*)(void* ctx, unsigned char** out, unsigned strengthBits, unsigned len);
using BELU_CRYPT_CleanSeedFunc = void (*)(void* ctx, unsigned char* buf);

struct BELU_CRYPT_DrbgConfig {
    uint32_t algId;  // CRYPT_MD_SHA256 (hash DRBG over SHA-256) or CRYPT_MD_SHA1
    uint32_t reserved0;
    const unsigned char* pers;  // personalization input, may be NULL
    uint32_t persLen;
    BELU_CRYPT_GetSeedFunc getEntropy;
    BELU_CRYPT_CleanSeedFunc cleanupEntropy;
    uint32_t reserved1;
    BELU_CRYPT_GetSeedFunc getNonce;
    BELU_CRYPT_CleanSeedFunc cleanupNonce;
    uint8_t reserved2[16];
    uint32_t reserved3;
    uint32_t reseedInterval;      // generate requests between reseeds (0: libcrypto's default)
    uint32_t reseedTimeInterval;  // seconds between reseeds (0: libcrypto's default)
};

// Switches the generator to use from many threads. The generator of this
// layer always takes its own lock, so this only returns 0.
unsigned BELU_CRYPT_enableDrbgMultithread();
// Sets up the process-wide generator and seeds it through the callbacks.
// CRYPT_ERR_STATE when it is already set up.
unsigned BELU_CRYPT_rand_init(const BELU_CRYPT_DrbgConfig* config, void* reserved);
// Switches draws on (1) or off (0); draws fail with CRYPT_ERR_NOT_INIT while off.
unsigned BELU_CRYPT_enable_drbg(int enable);
// Any length; thread-safe, also against rand_cleanup. A process that forked
// reseeds before its first draw, so parent and child never share output.
unsigned BELU_CRYPT_rand_bytes(unsigned char* buf, unsigned len);
// Releases the generator; draws fail with CRYPT_ERR_NOT_INIT until the next
// rand_init. Waits for draws in progress. Safe to call when not set up.
void BELU_CRYPT_rand_cleanup();

// ---------------------------------------------------------------- key files
// Whole content of a file as a NUL-terminated block (the NUL not counted in
// *len); NULL when it cannot be read.
unsigned char* SEC_readDERCodeFromFile(const char* file, unsigned* len);
// Writes len bytes to file (created or truncated); returns the count written.
unsigned SEC_saveDERCodeToFile(const unsigned char* data, unsigned len, const char* file);
// As SEC_saveDERCodeToFile, but file is replaced as a whole by an owner-only file (len, or 0 and file unchanged).
unsigned SEC_replaceFileContent(const unsigned char* data, unsigned len, const char* file);

// A decoded key: its type and its unencrypted PKCS#8 DER encoding.
struct BELU_PemObject {
    uint32_t type;  // PEM_OBJ_PRIVATE_KEY
    uint32_t derLen;
    unsigned char der[1];  // derLen bytes
};
// Decodes the PEM text of a private key (type 9), encrypted or not; password
// NULL means none is known (an encrypted key then fails; never prompts).
// Returns the key object and its DER length in *derLen, or NULL.
BELU_PemObject* PEM_decode(const char* text, unsigned type, const unsigned char* password, unsigned passwordLen,
                           unsigned* derLen);
// PEM text of the key, encrypted as PKCS#8 (format 2) with the cipher of
// cipherAlgId (27, with or without the padding flag) under password; NULL
// on failure. The text is NUL-terminated.
char* PEM_encode(const BELU_PemObject* key, unsigned type, unsigned format, unsigned cipherAlgId,
                 const unsigned char* password, unsigned passwordLen);

// Wipes and frees a block of this layer; NULL is fine.
void belu_free(void* block);

// ---------------------------------------------------------------- system random source
// Stand-ins for the system's crypto provider, over getrandom(2). A failure
// leaves its errno for DREM_GetLastErr.
using HCRYPTPROV = uintptr_t;
inline constexpr uint32_t PROV_RSA_FULL = 1;
inline constexpr uint32_t CRYPT_VERIFYCONTEXT = 0xF0000000;
inline constexpr const char* MS_DEF_PROV_A = "Microsoft Base Cryptographic Provider v1.0";
bool CryptAcquireContextA(HCRYPTPROV* prov, const char* container, const char* provider, uint32_t provType,
                          uint32_t flags);
bool CryptGenRandom(HCRYPTPROV prov, uint32_t len, unsigned char* buf);
bool CryptReleaseContext(HCRYPTPROV prov, uint32_t flags);
// Fills buf with len bytes of getrandom(2), resuming after signals: what
// CryptGenRandom draws once its context is checked, for other layers that
// need the kernel's bytes without a provider handle. The test seam of this
// layer does not reach it.
bool SysRandomBytes(unsigned char* buf, size_t len);
