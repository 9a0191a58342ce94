// The algorithm tables behind the indexed crypto exports. The tables are
// read-only: a host's index selects an entry, it never changes one.
#pragma once

#include <optional>

namespace crypt_tables {

// Result of the exports for missing arguments and indexes out of range.
inline constexpr unsigned kBadArgument = 1;

// Crypto-layer id of digest index 0 (SHA-1), 1 (SHA-256) or 2 (MD5).
std::optional<unsigned> DigestId(unsigned mdIndex);
// Crypto-layer id of cipher index 0 with the padding flag, as the cipher
// calls take it (size queries answer the same for it).
std::optional<unsigned> CipherId(unsigned cipherIndex);
// AES-256-CBC with PKCS#7 padding.
unsigned Aes256CbcPadded();

}  // namespace crypt_tables
