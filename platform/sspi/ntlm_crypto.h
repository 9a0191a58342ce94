// The hashes of NTLMv2 over OpenSSL libcrypto: MD4 (from the legacy
// provider, loaded once into a library context of this layer's own) and
// HMAC-MD5. The client's random bytes come from the crypto layer's system
// source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace ntlm {

inline constexpr size_t kDigestSize = 16;

// false when MD4 is not available (no legacy provider).
bool md4(std::span<const uint8_t> data, uint8_t out[kDigestSize]);
// HMAC-MD5 of the parts one after the other.
bool hmac_md5(std::span<const uint8_t> key, std::initializer_list<std::span<const uint8_t>> parts,
              uint8_t out[kDigestSize]);
// Overwrites secret bytes so the compiler cannot drop it.
void wipe(void* data, size_t len);

}  // namespace ntlm
