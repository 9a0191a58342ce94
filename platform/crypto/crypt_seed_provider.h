// A minimal in-process provider whose only algorithm is a seed source that
// hands out the bytes of the DRBG's entropy and nonce callbacks, so that a
// libcrypto hash DRBG can be seeded through them.
#pragma once

#include <openssl/types.h>

#include "platform/crypto/crypt_api.h"

namespace crypt_detail {

// Seeding callbacks of one generator; a seed context points at them.
struct SeedCallbacks {
    BELU_CRYPT_GetSeedFunc getEntropy = nullptr;
    BELU_CRYPT_CleanSeedFunc cleanupEntropy = nullptr;
    BELU_CRYPT_GetSeedFunc getNonce = nullptr;
    BELU_CRYPT_CleanSeedFunc cleanupNonce = nullptr;
    unsigned strengthBits = 256;
    // Set when a callback delivered nothing, so the caller can tell a
    // seeding failure from other refusals.
    bool failed = false;
};

// Library context holding the default provider and the seed provider,
// created once; NULL when it cannot be had.
OSSL_LIB_CTX* SeedLibCtx();
// Algorithm name of the seed source in SeedLibCtx().
inline constexpr const char* kSeedAlgorithm = "ZEL-SEED";
// Parameter through which a seed context receives its SeedCallbacks*.
inline constexpr const char* kSeedCallbacksParam = "zel-seed-callbacks";

}  // namespace crypt_detail
