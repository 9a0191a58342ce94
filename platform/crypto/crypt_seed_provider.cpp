#include "platform/crypto/crypt_seed_provider.h"

#include <cstring>
#include <mutex>

#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>

namespace crypt_detail {
namespace {

// Holds a borrowed pointer: the SeedCallbacks object must outlive the context, and SeedFree does
// not release it.
struct SeedCtx {
    SeedCallbacks* callbacks = nullptr;
    int state = EVP_RAND_STATE_UNINITIALISED;
};

// Takes one block from a callback, checks its length and copies it out.
bool FromCallback(SeedCtx* ctx, BELU_CRYPT_GetSeedFunc get, BELU_CRYPT_CleanSeedFunc clean, unsigned char* out,
                  size_t len, unsigned strength) {
    // These refusals leave the failed flag alone, since no callback has run. The length test
    // protects the cast to unsigned below.
    if (ctx->callbacks == nullptr || get == nullptr || len > 0xFFFFFFFFU) {
        return false;
    }
    unsigned char* block = nullptr;
    unsigned got = get(ctx, &block, strength, static_cast<unsigned>(len));
    // A block longer than asked is accepted and its first len bytes are used; a shorter one counts
    // as a failure.
    bool ok = block != nullptr && got >= len;
    if (ok) {
        std::memcpy(out, block, len);
    }
    if (block != nullptr) {
        // The smaller of the two lengths keeps the wipe inside the delivered block: with 20 bytes
        // delivered for a request of 32, 20 are wiped. The wipe comes before clean, which may
        // release the block.
        OPENSSL_cleanse(block, got < len ? got : len);
        if (clean != nullptr) {
            clean(ctx, block);
        }
    }
    if (!ok) {
        ctx->callbacks->failed = true;
    }
    return ok;
}

void* SeedNew(void* /*provctx*/, void* parent, const OSSL_DISPATCH* /*parentCalls*/) {
    // A seed source is the root of a DRBG chain, so a parent of its own is refused.
    if (parent != nullptr) {
        return nullptr;
    }
    return new (std::nothrow) SeedCtx;
}

void SeedFree(void* vctx) {
    delete static_cast<SeedCtx*>(vctx);
}

int SeedInstantiate(void* vctx, unsigned /*strength*/, int /*pr*/, const unsigned char* /*pstr*/, size_t /*pstrLen*/,
                    const OSSL_PARAM* /*params*/) {
    auto* ctx = static_cast<SeedCtx*>(vctx);
    if (ctx->callbacks == nullptr) {
        return 0;
    }
    ctx->state = EVP_RAND_STATE_READY;
    return 1;
}

int SeedUninstantiate(void* vctx) {
    static_cast<SeedCtx*>(vctx)->state = EVP_RAND_STATE_UNINITIALISED;
    return 1;
}

int SeedGenerate(void* vctx, unsigned char* out, size_t outLen, unsigned strength, int /*pr*/,
                 const unsigned char* /*adin*/, size_t /*adinLen*/) {
    auto* ctx = static_cast<SeedCtx*>(vctx);
    if (ctx->state != EVP_RAND_STATE_READY) {
        return 0;
    }
    return FromCallback(ctx, ctx->callbacks->getEntropy, ctx->callbacks->cleanupEntropy, out, outLen, strength) ? 1 : 0;
}

// Succeeds without doing anything, as no seed is stored here: each request calls the callback
// afresh.
int SeedReseed(void* /*vctx*/, int /*pr*/, const unsigned char* /*ent*/, size_t /*entLen*/,
               const unsigned char* /*adin*/, size_t /*adinLen*/) {
    return 1;
}

// Called by the child DRBG when it seeds or reseeds. It delivers exactly minLen bytes whatever the
// maximum, and 0 means failure. entropy is a number of bits and reaches the callback as its
// strength.
size_t SeedGetSeed(void* vctx, unsigned char** pout, int entropy, size_t minLen, size_t /*maxLen*/, int /*pr*/,
                   const unsigned char* /*adin*/, size_t /*adinLen*/) {
    auto* ctx = static_cast<SeedCtx*>(vctx);
    if (ctx->state != EVP_RAND_STATE_READY || minLen == 0) {
        return 0;
    }
    // On success the buffer passes to the DRBG, which hands it back through SeedClearSeed;
    // allocation and release must stay in the same secure-heap family.
    auto* buf = static_cast<unsigned char*>(OPENSSL_secure_malloc(minLen));
    if (buf == nullptr) {
        return 0;
    }
    if (!FromCallback(ctx, ctx->callbacks->getEntropy, ctx->callbacks->cleanupEntropy, buf, minLen,
                      static_cast<unsigned>(entropy))) {
        OPENSSL_secure_clear_free(buf, minLen);
        return 0;
    }
    *pout = buf;
    return minLen;
}

void SeedClearSeed(void* /*vctx*/, unsigned char* out, size_t outLen) {
    OPENSSL_secure_clear_free(out, outLen);
}

size_t SeedNonce(void* vctx, unsigned char* out, unsigned strength, size_t minLen, size_t /*maxLen*/) {
    auto* ctx = static_cast<SeedCtx*>(vctx);
    if (ctx->state != EVP_RAND_STATE_READY || ctx->callbacks->getNonce == nullptr) {
        return 0;
    }
    if (out == nullptr) {
        return minLen;
    }
    return FromCallback(ctx, ctx->callbacks->getNonce, ctx->callbacks->cleanupNonce, out, minLen, strength) ? minLen
                                                                                                            : 0;
}

// There is no lock to create, but success must be reported: a DRBG that turns on its own locking
// asks its parent to do so first.
int SeedEnableLocking(void* /*vctx*/) {
    return 1;
}

// The seed source is only ever used under the lock of its child DRBG.
int SeedLock(void* /*vctx*/) {
    return 1;
}

void SeedUnlock(void* /*vctx*/) {}

int SeedGetCtxParams(void* vctx, OSSL_PARAM params[]) {
    auto* ctx = static_cast<SeedCtx*>(vctx);
    OSSL_PARAM* p = OSSL_PARAM_locate(params, OSSL_RAND_PARAM_STATE);
    if (p != nullptr && !OSSL_PARAM_set_int(p, ctx->state)) {
        return 0;
    }
    p = OSSL_PARAM_locate(params, OSSL_RAND_PARAM_STRENGTH);
    // A DRBG refuses a parent weaker than itself. Without callbacks the strength reads as 0, so
    // they should be set before the child is created.
    if (p != nullptr && !OSSL_PARAM_set_uint(p, ctx->callbacks != nullptr ? ctx->callbacks->strengthBits : 0)) {
        return 0;
    }
    p = OSSL_PARAM_locate(params, OSSL_RAND_PARAM_MAX_REQUEST);
    // One request may ask for up to 65536 bytes.
    if (p != nullptr && !OSSL_PARAM_set_size_t(p, 1U << 16)) {
        return 0;
    }
    return 1;
}

const OSSL_PARAM* SeedGettableCtxParams(void* /*vctx*/, void* /*provctx*/) {
    static const OSSL_PARAM kParams[] = {
        OSSL_PARAM_int(OSSL_RAND_PARAM_STATE, nullptr),
        OSSL_PARAM_uint(OSSL_RAND_PARAM_STRENGTH, nullptr),
        OSSL_PARAM_size_t(OSSL_RAND_PARAM_MAX_REQUEST, nullptr),
        OSSL_PARAM_END,
    };
    return kParams;
}

int SeedSetCtxParams(void* vctx, const OSSL_PARAM params[]) {
    // A missing parameter is no error and leaves the current pointer in place. Only the address is
    // taken over, nothing is copied.
    const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, kSeedCallbacksParam);
    if (p != nullptr) {
        const void* ptr = nullptr;
        size_t len = 0;
        if (!OSSL_PARAM_get_octet_ptr(p, &ptr, &len)) {
            return 0;
        }
        static_cast<SeedCtx*>(vctx)->callbacks = static_cast<SeedCallbacks*>(const_cast<void*>(ptr));
    }
    return 1;
}

const OSSL_PARAM* SeedSettableCtxParams(void* /*vctx*/, void* /*provctx*/) {
    static const OSSL_PARAM kParams[] = {
        OSSL_PARAM_octet_ptr(kSeedCallbacksParam, nullptr, 0),
        OSSL_PARAM_END,
    };
    return kParams;
}

int SeedVerifyZeroization(void* /*vctx*/) {
    return 1;
}

// Dispatch tables store untyped function pointers. The cast hides a wrong signature from the
// compiler, so each function must match its declaration in core_dispatch.h exactly.
template <typename F>
void (*Fn(F f))(void) {
    return reinterpret_cast<void (*)(void)>(f);
}

const OSSL_DISPATCH* SeedDispatch() {
    static const OSSL_DISPATCH kTable[] = {
        {OSSL_FUNC_RAND_NEWCTX, Fn(&SeedNew)},
        {OSSL_FUNC_RAND_FREECTX, Fn(&SeedFree)},
        {OSSL_FUNC_RAND_INSTANTIATE, Fn(&SeedInstantiate)},
        {OSSL_FUNC_RAND_UNINSTANTIATE, Fn(&SeedUninstantiate)},
        {OSSL_FUNC_RAND_GENERATE, Fn(&SeedGenerate)},
        {OSSL_FUNC_RAND_RESEED, Fn(&SeedReseed)},
        {OSSL_FUNC_RAND_GET_SEED, Fn(&SeedGetSeed)},
        {OSSL_FUNC_RAND_CLEAR_SEED, Fn(&SeedClearSeed)},
        {OSSL_FUNC_RAND_NONCE, Fn(&SeedNonce)},
        {OSSL_FUNC_RAND_ENABLE_LOCKING, Fn(&SeedEnableLocking)},
        {OSSL_FUNC_RAND_LOCK, Fn(&SeedLock)},
        {OSSL_FUNC_RAND_UNLOCK, Fn(&SeedUnlock)},
        {OSSL_FUNC_RAND_GET_CTX_PARAMS, Fn(&SeedGetCtxParams)},
        {OSSL_FUNC_RAND_GETTABLE_CTX_PARAMS, Fn(&SeedGettableCtxParams)},
        {OSSL_FUNC_RAND_SET_CTX_PARAMS, Fn(&SeedSetCtxParams)},
        {OSSL_FUNC_RAND_SETTABLE_CTX_PARAMS, Fn(&SeedSettableCtxParams)},
        {OSSL_FUNC_RAND_VERIFY_ZEROIZATION, Fn(&SeedVerifyZeroization)},
        {0, nullptr},
    };
    return kTable;
}

const OSSL_ALGORITHM* QueryOperation(void* /*provctx*/, int operation, int* noCache) {
    static const OSSL_ALGORITHM kRands[] = {
        {kSeedAlgorithm, "provider=zel-seed", SeedDispatch(), "seed source fed by the DRBG callbacks"},
        {nullptr, nullptr, nullptr, nullptr},
    };
    *noCache = 0;
    // A null answer tells libcrypto that this provider has nothing for the operation, and it looks
    // at the others.
    return operation == OSSL_OP_RAND ? kRands : nullptr;
}

int ProviderInit(const OSSL_CORE_HANDLE* /*handle*/, const OSSL_DISPATCH* /*in*/, const OSSL_DISPATCH** out,
                 void** provctx) {
    static const OSSL_DISPATCH kProvider[] = {
        {OSSL_FUNC_PROVIDER_QUERY_OPERATION, Fn(&QueryOperation)},
        {0, nullptr},
    };
    *out = kProvider;
    *provctx = const_cast<OSSL_DISPATCH*>(kProvider);  // any non-NULL value: the provider keeps no state
    return 1;
}

}  // namespace

// Kept for the life of the process: its providers must outlive every
// generator, including one a host never cleans up.
OSSL_LIB_CTX* SeedLibCtx() {
    // The static runs its initializer once, even with several threads arriving together. A failure
    // is remembered too: later calls return the same null without another attempt.
    static OSSL_LIB_CTX* ctx = [] {
        OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
        if (c == nullptr) {
            return c;
        }
        // The built-in has to be registered before it can be loaded by name. The default provider
        // is loaded explicitly because libcrypto stops supplying it by itself once another
        // provider is loaded.
        if (OSSL_PROVIDER_add_builtin(c, "zel-seed", &ProviderInit) != 1 ||
            OSSL_PROVIDER_load(c, "default") == nullptr || OSSL_PROVIDER_load(c, "zel-seed") == nullptr) {
            OSSL_LIB_CTX_free(c);
            return static_cast<OSSL_LIB_CTX*>(nullptr);
        }
        return c;
    }();
    return ctx;
}

}  // namespace crypt_detail
