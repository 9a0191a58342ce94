/*
 * Maps a host's index to the crypto layer's id through bounds-checked constant tables; an entry's
 * position is its public index, so new entries go at the end and an index past it gives nullopt.
 */
#include "commonlib/encrypt/crypt_tables.h"

#include <array>

#include "platform/crypto/crypt_api.h"

namespace crypt_tables {
namespace {

constexpr std::array<unsigned, 3> kDigests = {CRYPT_MD_SHA1, CRYPT_MD_SHA256, CRYPT_MD_MD5};
constexpr std::array<unsigned, 1> kCiphers = {CRYPT_SYM_AES256_CBC | CRYPT_SYM_PADDING_FLAG};

}  // namespace

std::optional<unsigned> DigestId(unsigned mdIndex) {
    if (mdIndex >= kDigests.size()) {
        return std::nullopt;
    }
    return kDigests[mdIndex];
}

std::optional<unsigned> CipherId(unsigned cipherIndex) {
    if (cipherIndex >= kCiphers.size()) {
        return std::nullopt;
    }
    return kCiphers[cipherIndex];
}

unsigned Aes256CbcPadded() {
    return kCiphers[0];
}

}  // namespace crypt_tables
