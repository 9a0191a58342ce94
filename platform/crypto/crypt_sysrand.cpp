// The system's crypto provider, reduced to what random seeding needs: a
// verify-only context and getrandom(2).
#include <cerrno>
#include <cstring>

#include <sys/random.h>

#include "platform/crypto/crypt_api.h"
#include "platform/crypto/crypt_internal.h"

namespace {

// No key containers exist: every verify context is the same handle.
constexpr HCRYPTPROV kVerifyContext = 0x5EED;

}  // namespace

// Requests that would need a stored key, a named container or another provider type are refused
// with EINVAL. Further flag bits are tolerated as long as the verify-only ones are all set.
bool CryptAcquireContextA(HCRYPTPROV* prov, const char* container, const char* provider, uint32_t provType,
                          uint32_t flags) {
    if (prov == nullptr || container != nullptr || provType != PROV_RSA_FULL ||
        (flags & CRYPT_VERIFYCONTEXT) != CRYPT_VERIFYCONTEXT ||
        (provider != nullptr && std::strcmp(provider, MS_DEF_PROV_A) != 0)) {
        errno = EINVAL;
        return false;
    }
    *prov = kVerifyContext;
    return true;
}

bool CryptGenRandom(HCRYPTPROV prov, uint32_t len, unsigned char* buf) {
    if (prov != kVerifyContext || (buf == nullptr && len != 0)) {
        errno = EINVAL;
        return false;
    }
    if (crypt_detail::Failure(crypt_seam::Call::SysRandom) != 0) {
        errno = EIO;
        return false;
    }
    return SysRandomBytes(buf, len);
}

bool SysRandomBytes(unsigned char* buf, size_t len) {
    size_t done = 0;
    while (done < len) {
        ssize_t n = getrandom(buf + done, len - done, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool CryptReleaseContext(HCRYPTPROV prov, uint32_t flags) {
    if (prov != kVerifyContext || flags != 0) {
        errno = EINVAL;
        return false;
    }
    return true;
}
