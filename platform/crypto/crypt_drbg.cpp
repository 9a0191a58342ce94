// The process-wide DRBG: a libcrypto hash DRBG whose parent is the seed
// source of crypt_seed_provider, so that every seed and nonce comes from the
// caller's callbacks.
#include <atomic>
#include <mutex>
#include <shared_mutex>

#include <pthread.h>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "platform/crypto/crypt_api.h"
#include "platform/crypto/crypt_internal.h"
#include "platform/crypto/crypt_seed_provider.h"
#include "platform/os_adapter/no_destructor.h"
#include "platform/os_adapter/writer_first_rwlock.h"

namespace {

using crypt_detail::Failure;
using crypt_seam::Call;
using drem_util::WriterFirstRwLock;

struct Generator {
    // Draws hold it shared, set-up and clean-up exclusively, so a clean-up
    // waits for draws in progress and no draw sees a freed context.
    WriterFirstRwLock lock;
    // Parent of drbg.
    EVP_RAND_CTX* seed = nullptr;
    // Non-null means the generator is set up; it is tested under the lock before each use.
    EVP_RAND_CTX* drbg = nullptr;
    // The seed source is given the address of this member, so it must be filled before Build runs
    // and stay in place while the contexts live.
    crypt_detail::SeedCallbacks callbacks;
    // Atomic because BELU_CRYPT_enable_drbg writes it under the shared lock, next to running
    // draws. It starts false and set-up leaves it so: draws need a BELU_CRYPT_enable_drbg(1) after
    // BELU_CRYPT_rand_init.
    std::atomic<bool> enabled{false};
};

Generator& Gen() {
    static drem_util::NoDestructor<Generator> g;  // draws may run during static destruction
    return g.get();
}

// Set in a forked child: its copy of the state must not repeat the
// parent's output, so the first draw there reseeds.
std::atomic<bool> g_forked{false};

// Does no more than an atomic store, because the child of a threaded process may hold copies of
// locks that nobody will release.
void OnForkChild() {
    g_forked.store(true, std::memory_order_relaxed);
}

// The caller holds the lock exclusively. The child context goes before its parent, and null
// pointers are accepted, so a half-finished Build can be undone here too.
void FreeContexts(Generator& g) {
    EVP_RAND_CTX_free(g.drbg);
    EVP_RAND_CTX_free(g.seed);
    g.drbg = nullptr;
    g.seed = nullptr;
    g.enabled.store(false);
}

// Creates and seeds the parent first, then the DRBG on top of it. Needs the exclusive lock, both
// contexts null and g.callbacks filled. On failure it may leave contexts in g, which the caller
// must release with FreeContexts.
unsigned Build(Generator& g, const BELU_CRYPT_DrbgConfig& cfg, const char* digest, unsigned strength) {
    OSSL_LIB_CTX* lib = crypt_detail::SeedLibCtx();
    if (lib == nullptr) {
        return CRYPT_ERR_INTERNAL;
    }
    EVP_RAND* seedAlg = EVP_RAND_fetch(lib, crypt_detail::kSeedAlgorithm, nullptr);
    EVP_RAND* drbgAlg = EVP_RAND_fetch(lib, "HASH-DRBG", nullptr);
    // If either fetch failed, g.seed stays null, so the single test below covers both algorithms
    // and the context itself.
    if (seedAlg != nullptr && drbgAlg != nullptr) {
        g.seed = EVP_RAND_CTX_new(seedAlg, nullptr);
    }
    EVP_RAND_free(seedAlg);
    if (g.seed == nullptr) {
        EVP_RAND_free(drbgAlg);
        return CRYPT_ERR_INTERNAL;
    }
    // The octet_ptr parameter carries the address of the callbacks itself.
    void* callbacks = &g.callbacks;
    OSSL_PARAM seedParams[] = {
        OSSL_PARAM_construct_octet_ptr(crypt_detail::kSeedCallbacksParam, &callbacks, sizeof g.callbacks),
        OSSL_PARAM_construct_end(),
    };
    // The parent must be instantiated before the child, which draws its own seed from it.
    if (EVP_RAND_CTX_set_params(g.seed, seedParams) != 1 ||
        EVP_RAND_instantiate(g.seed, strength, 0, nullptr, 0, nullptr) != 1) {
        EVP_RAND_free(drbgAlg);
        return CRYPT_ERR_INTERNAL;
    }
    g.drbg = EVP_RAND_CTX_new(drbgAlg, g.seed);
    EVP_RAND_free(drbgAlg);
    // Draws hold the RwLock only shared, so several may enter the same context at once;
    // libcrypto's own lock serialises them there.
    if (g.drbg == nullptr || EVP_RAND_enable_locking(g.drbg) != 1) {
        return CRYPT_ERR_INTERNAL;
    }
    // Copies in local variables, because an OSSL_PARAM stores the address of its value and needs
    // the exact integer width. They must live until the set_params call below.
    unsigned requests = cfg.reseedInterval;
    uint64_t seconds = cfg.reseedTimeInterval;
    // Room for the digest, the two optional intervals and the end marker.
    OSSL_PARAM params[4];
    size_t n = 0;
    params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_DRBG_PARAM_DIGEST, const_cast<char*>(digest), 0);
    if (requests != 0) {
        params[n++] = OSSL_PARAM_construct_uint(OSSL_DRBG_PARAM_RESEED_REQUESTS, &requests);
    }
    if (seconds != 0) {
        params[n++] = OSSL_PARAM_construct_uint64(OSSL_DRBG_PARAM_RESEED_TIME_INTERVAL, &seconds);
    }
    params[n] = OSSL_PARAM_construct_end();
    // The digest has to be known before the DRBG is instantiated.
    if (EVP_RAND_CTX_set_params(g.drbg, params) != 1) {
        return CRYPT_ERR_INTERNAL;
    }
    if (EVP_RAND_instantiate(g.drbg, strength, 0, cfg.pers, cfg.pers != nullptr ? cfg.persLen : 0, nullptr) != 1) {
        // The failed flag tells a seeding callback that gave nothing from a refusal by libcrypto.
        return g.callbacks.failed ? CRYPT_ERR_ENTROPY : CRYPT_ERR_INTERNAL;
    }
    return CRYPT_SUCCESS;
}

}  // namespace

unsigned BELU_CRYPT_enableDrbgMultithread() {
    return Failure(Call::EnableDrbgMultithread);
}

unsigned BELU_CRYPT_rand_init(const BELU_CRYPT_DrbgConfig* config, void* /*reserved*/) {
    if (unsigned code = Failure(Call::RandInit)) {
        return code;
    }
    if (config == nullptr || config->getEntropy == nullptr || config->cleanupEntropy == nullptr ||
        (config->pers == nullptr && config->persLen != 0)) {
        return CRYPT_ERR_NULL_PTR;
    }
    const char* digest = nullptr;
    unsigned strength = 0;
    if (config->algId == CRYPT_MD_SHA256) {
        digest = "SHA256";
        strength = 256;
    } else if (config->algId == CRYPT_MD_SHA1) {
        digest = "SHA1";
        strength = 128;
    } else {
        return CRYPT_ERR_ALGID;
    }
    static std::once_flag forkHook;
    std::call_once(forkHook, [] { pthread_atfork(nullptr, nullptr, &OnForkChild); });

    Generator& g = Gen();
    std::unique_lock<WriterFirstRwLock> lk(g.lock);
    if (g.drbg != nullptr) {
        return CRYPT_ERR_STATE;
    }
    g.callbacks = crypt_detail::SeedCallbacks{
        config->getEntropy, config->cleanupEntropy, config->getNonce, config->cleanupNonce, strength, false};
    unsigned rc = Build(g, *config, digest, strength);
    if (rc != CRYPT_SUCCESS) {
        FreeContexts(g);
        ERR_clear_error();
    }
    return rc;
}

unsigned BELU_CRYPT_enable_drbg(int enable) {
    if (unsigned code = Failure(Call::EnableDrbg)) {
        return code;
    }
    Generator& g = Gen();
    std::shared_lock<WriterFirstRwLock> lk(g.lock);
    if (g.drbg == nullptr) {
        return CRYPT_ERR_NOT_INIT;
    }
    g.enabled.store(enable != 0);
    return CRYPT_SUCCESS;
}

unsigned BELU_CRYPT_rand_bytes(unsigned char* buf, unsigned len) {
    if (unsigned code = Failure(Call::RandBytes)) {
        return code;
    }
    if (buf == nullptr) {
        return CRYPT_ERR_NULL_PTR;
    }
    if (len == 0) {
        return CRYPT_SUCCESS;
    }
    crypt_detail::RunDrawHook();
    Generator& g = Gen();
    std::shared_lock<WriterFirstRwLock> lk(g.lock);
    if (g.drbg == nullptr || !g.enabled.load(std::memory_order_relaxed)) {
        return CRYPT_ERR_NOT_INIT;
    }
    if (g_forked.exchange(false, std::memory_order_relaxed) &&
        EVP_RAND_reseed(g.drbg, 0, nullptr, 0, nullptr, 0) != 1) {
        // Not reseeded: no output rather than the parent's.
        g_forked.store(true, std::memory_order_relaxed);
        ERR_clear_error();
        return CRYPT_ERR_ENTROPY;
    }
    if (EVP_RAND_generate(g.drbg, buf, len, 0, 0, nullptr, 0) != 1) {
        ERR_clear_error();
        return CRYPT_ERR_INTERNAL;
    }
    return CRYPT_SUCCESS;
}

void BELU_CRYPT_rand_cleanup() {
    Generator& g = Gen();
    std::unique_lock<WriterFirstRwLock> lk(g.lock);
    FreeContexts(g);
}
