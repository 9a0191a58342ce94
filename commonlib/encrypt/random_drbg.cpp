#include "commonlib/encrypt/random_drbg.h"

#include <array>
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <shared_mutex>

#include "commonlib/encrypt/encrypt_log.h"
#include "platform/crypto/crypt_api.h"
#include "platform/os_adapter/drem_os.h"
#include "platform/os_adapter/no_destructor.h"
#include "platform/os_adapter/writer_first_rwlock.h"
#include "zel/crypto_random.h"

namespace {

// Draws hold it shared, set-up and clean-up exclusively: a clean-up waits
// for the draws in progress and a draw never sees the generator go away
// between its set-up check and its bytes. Draws still run side by side; the
// generator serialises them itself. Never destroyed: draws may still come
// while statics are being destroyed.
drem_util::WriterFirstRwLock& DrbgLock() {
    static drem_util::NoDestructor<drem_util::WriterFirstRwLock> lock;
    return lock.get();
}
// Written under DrbgLock held exclusively.
std::atomic<uint32_t> g_setUp{0};

// Log lines written while DrbgLock is held, kept until it is released: the
// host's hook may itself draw, set up or clean up, and DrbgLock is neither
// re-entrant nor lets a reader in past a waiting writer. While an instance
// lives, the system source's error lines on this thread go to it too (they
// come from seeding callbacks, inside a set-up or a draw's reseed).
class HeldLockLog {
public:
    HeldLockLog() : outer_(t_current) { t_current = this; }
    ~HeldLockLog() {
        t_current = outer_;
        Flush();
    }
    HeldLockLog(const HeldLockLog&) = delete;
    HeldLockLog& operator=(const HeldLockLog&) = delete;

    // The collector of the calling thread, nullptr when none lives.
    static HeldLockLog* Current() { return t_current; }

    void Add(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
        if (count_ == lines_.size()) {
            return;  // a set-up and a draw write five at most
        }
        va_list ap;
        va_start(ap, fmt);
        std::vsnprintf(lines_[count_].data(), lines_[count_].size(), fmt, ap);
        va_end(ap);
        ++count_;
    }

    // Hands the lines kept so far to the hook, in order. Call it with
    // DrbgLock released.
    void Flush() {
        for (size_t i = 0; i < count_; ++i) {
            encrypt_log("%s", lines_[i].data());
        }
        count_ = 0;
    }

private:
    static inline thread_local HeldLockLog* t_current = nullptr;
    HeldLockLog* outer_;
    std::array<std::array<char, 128>, 16> lines_{};
    size_t count_ = 0;
};

// A failure of the system source's call `what`: kept for later when it
// happens with DrbgLock held, written at once otherwise.
void LogSysError(const char* what, int err) {
    if (HeldLockLog* held = HeldLockLog::Current()) {
        held->Add("Error during %s errno = %d\n", what, err);
    } else {
        encrypt_log("Error during %s errno = %d\n", what, err);
    }
}

// The block passes to the crypto layer, which gives it back through the clean-up callbacks; *out
// is set only on success.
unsigned SeedBlock(unsigned char** out, unsigned len) {
    if (out == nullptr || len == 0) {
        return 0;
    }
    auto* buf = static_cast<unsigned char*>(DREM_MemMallocS(len, 0, __LINE__, __FILE__));
    if (buf == nullptr) {
        return 0;
    }
    if (sys_gen_random(buf, len) != 0) {
        DREM_MemFreeD(buf, __LINE__, __FILE__);
        return 0;
    }
    *out = buf;
    return len;
}

void FreeSeedBlock(unsigned char* buf) {
    if (buf != nullptr) {
        DREM_MemFreeD(buf, __LINE__, __FILE__);
    }
}

// Fixed for every process: it keeps this library's generator apart from
// other instances of the same algorithm.
void FillPersonalization(unsigned char (&pers)[32]) {
    static constexpr uint32_t kWords[8] = {0x7A656C5FU, 0x636F6D6DU, 0x6F6E6C69U, 0x625F6472U,
                                           0x62675F70U, 0x6572735FU, 0x76315F73U, 0x68613235U};
    for (unsigned i = 0; i < 8; ++i) {
        for (unsigned b = 0; b < 4; ++b) {
            // Shifting takes the low byte first whatever the machine's byte order, so the bytes
            // are the same everywhere; word 1 fills pers[4] to pers[7].
            pers[i * 4 + b] = static_cast<unsigned char>(kWords[i] >> (8 * b));
        }
    }
}

}  // namespace

unsigned sys_gen_random(unsigned char* buf, unsigned len) {
    HCRYPTPROV prov = 0;
    if (!CryptAcquireContextA(&prov, nullptr, MS_DEF_PROV_A, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) {
        LogSysError("CryptAcquireContext", DREM_GetLastErr());
        return 1;
    }
    unsigned rc = 0;
    if (!CryptGenRandom(prov, len, buf)) {
        LogSysError("CryptGenRandom", DREM_GetLastErr());
        rc = 1;
    }
    CryptReleaseContext(prov, 0);
    return rc;
}

unsigned drbg_get_entropy(void* /*ctx*/, unsigned char** out, unsigned /*ignored*/, unsigned len) {
    return SeedBlock(out, len);
}

unsigned drbg_get_nonce(void* /*ctx*/, unsigned char** out, unsigned /*ignored*/, unsigned len) {
    return SeedBlock(out, len);
}

void drbg_cleanup_entropy(void* /*ctx*/, unsigned char* buf) {
    FreeSeedBlock(buf);
}

void drbg_cleanup_nonce(void* /*ctx*/, unsigned char* buf) {
    FreeSeedBlock(buf);
}

namespace {

// The set-up itself; the caller holds DrbgLock exclusively and hands log's
// lines to the hook once it has released it.
unsigned SetUpLocked(HeldLockLog& log) {
    if (g_setUp.load() == 1) {
        return 0;
    }
    unsigned char pers[32];
    FillPersonalization(pers);
    log.Add("enter ZEL_CRYPT_RandInit.\n");
    unsigned rc = CRYPT_libraryInit();
    if (rc != 0) {
        log.Add("Error while performing Library init, ulRet = %u\n", rc);
        return rc;
    }
    BELU_CRYPT_DrbgConfig config{};
    config.algId = CRYPT_MD_SHA256;
    config.reserved0 = 0;
    config.pers = pers;
    config.persLen = sizeof pers;
    config.getEntropy = &drbg_get_entropy;
    config.cleanupEntropy = &drbg_cleanup_entropy;
    config.reserved1 = 8;
    config.getNonce = &drbg_get_nonce;
    config.cleanupNonce = &drbg_cleanup_nonce;
    config.reserved3 = 0;
    config.reseedInterval = 0xFFFFFF;
    config.reseedTimeInterval = 0xFFFFFF;

    rc = BELU_CRYPT_enableDrbgMultithread();
    if (rc != 0) {
        log.Add("BELU_CRYPT_enableDrbgMultithread failed, ulRet = %u\n", rc);
        return rc;
    }
    rc = BELU_CRYPT_rand_init(&config, nullptr);
    if (rc != 0) {
        log.Add("Error while performing default global DRBG init, ulRet = %u\n", rc);
        BELU_CRYPT_rand_cleanup();
        return rc;
    }
    rc = BELU_CRYPT_enable_drbg(1);
    if (rc != 0) {
        log.Add("BELU_CRYPT_enable_drbg failed, ulRet = %u\n", rc);
        BELU_CRYPT_rand_cleanup();
        return rc;
    }
    log.Add("ZEL_CRYPT_RandInit init success \n");
    g_setUp.store(1);
    return 0;
}

}  // namespace

unsigned int ZEL_CRYPT_RandInit(void) {
    HeldLockLog log;
    std::unique_lock<drem_util::WriterFirstRwLock> lock(DrbgLock());
    const unsigned rc = SetUpLocked(log);
    lock.unlock();
    log.Flush();
    return rc;
}

unsigned int ZEL_CPYPT_RealRandom(void* buf, unsigned int len) {
    if (buf == nullptr || len == 0) {
        return 1;
    }
    auto* bytes = static_cast<unsigned char*>(buf);
    unsigned rc = 0;
    bool drawn = false;
    // Holds what a reseed's seeding writes until the lock is gone.
    HeldLockLog log;
    {
        std::shared_lock<drem_util::WriterFirstRwLock> lock(DrbgLock());
        if (g_setUp.load() == 1) {
            rc = BELU_CRYPT_rand_bytes(bytes, len);
            drawn = true;
        }
    }
    if (!drawn) {
        // Not set up: set up and draw in one exclusive hold, so that no
        // clean-up can come between the two. Only the first draw after a
        // clean-up comes here.
        std::unique_lock<drem_util::WriterFirstRwLock> lock(DrbgLock());
        rc = SetUpLocked(log);
        if (rc != 0) {
            lock.unlock();
            log.Flush();
            encrypt_log("Error RandInit, ulRet = %u\n", rc);
            return rc;
        }
        rc = BELU_CRYPT_rand_bytes(bytes, len);
    }
    log.Flush();
    if (rc != 0) {
        encrypt_log("Error generating DRBG bits, ulRet = %u\n", rc);
    }
    return rc;
}

unsigned int ZEL_CPYPT_Cleanup(void) {
    // Exclusive: no set-up is torn down half-way and no draw loses its
    // generator, and the flag always tells the truth.
    std::unique_lock<drem_util::WriterFirstRwLock> lock(DrbgLock());
    BELU_CRYPT_rand_cleanup();
    g_setUp.store(0);
    return 0;
}
