// Bytes to lower-case hex text and back.
#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "commonlib/encrypt/encrypt_log.h"
#include "zel/crypto_cipher.h"

namespace {

constexpr char kDigits[] = "0123456789abcdef";

int Nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

extern "C" {

void zel_cvt_hex(const unsigned char* in, unsigned int len, char* out, unsigned int outSize) {
    if (len == 0) {
        return;
    }
    // The whole text must fit before a digit is written.
    if (in == nullptr || out == nullptr || outSize < 2ULL * len + 1) {
        encrypt_log("secure func return err: %d", in == nullptr || out == nullptr ? EINVAL : ERANGE);
        if (out != nullptr && outSize > 0) {
            out[0] = '\0';
        }
        return;
    }
    for (unsigned i = 0; i < len; ++i) {
        out[2 * i] = kDigits[in[i] >> 4];
        out[2 * i + 1] = kDigits[in[i] & 0x0F];
    }
    out[2 * static_cast<size_t>(len)] = '\0';
}

void zel_cvt_bin(const char* hex, unsigned int hexLen, unsigned char* out, unsigned int outLen) {
    if (hex == nullptr || out == nullptr || hexLen % 2 != 0) {
        encrypt_log("Error secure function return error");
        return;
    }
    // Every digit is checked before out changes: a bad text leaves it as it was.
    for (unsigned i = 0; i < hexLen; ++i) {
        if (Nibble(hex[i]) < 0) {
            encrypt_log("Error secure function return error");
            return;
        }
    }
    const unsigned pairs = hexLen / 2;
    for (unsigned j = 0; j < outLen; ++j) {
        out[j] = j < pairs ? static_cast<unsigned char>(Nibble(hex[2 * j]) << 4 | Nibble(hex[2 * j + 1])) : 0;
    }
}

}  // extern "C"
