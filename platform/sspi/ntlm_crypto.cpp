#include "platform/sspi/ntlm_crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/provider.h>

namespace ntlm {

namespace {

// MD4 lives in OpenSSL 3's legacy provider. Loading it into the default
// library context would make every legacy algorithm available to the whole
// host; a context of our own keeps it here. The digest is fetched once and
// kept for the process, so no handshake fetches (and keeps) anything.
class Md4Provider {
public:
    Md4Provider() {
        m_ctx = OSSL_LIB_CTX_new();
        if (m_ctx == nullptr) {
            return;
        }
        m_legacy = OSSL_PROVIDER_load(m_ctx, "legacy");
        if (m_legacy != nullptr) {
            m_md4 = EVP_MD_fetch(m_ctx, "MD4", nullptr);
        }
    }
    ~Md4Provider() {
        EVP_MD_free(m_md4);
        if (m_legacy != nullptr) {
            OSSL_PROVIDER_unload(m_legacy);
        }
        OSSL_LIB_CTX_free(m_ctx);
    }
    Md4Provider(const Md4Provider&) = delete;
    Md4Provider& operator=(const Md4Provider&) = delete;

    const EVP_MD* md4() const { return m_md4; }

private:
    OSSL_LIB_CTX* m_ctx = nullptr;
    OSSL_PROVIDER* m_legacy = nullptr;
    EVP_MD* m_md4 = nullptr;
};

const EVP_MD* md4_digest() {
    static Md4Provider provider;
    return provider.md4();
}

}  // namespace

bool md4(std::span<const uint8_t> data, uint8_t out[kDigestSize]) {
    const EVP_MD* md = md4_digest();
    unsigned int len = 0;
    return md != nullptr && EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) == 1 && len == kDigestSize;
}

bool hmac_md5(std::span<const uint8_t> key, std::initializer_list<std::span<const uint8_t>> parts,
              uint8_t out[kDigestSize]) {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* ctx = mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr;
    char digest[] = "MD5";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
    bool ok = ctx != nullptr && EVP_MAC_init(ctx, key.data(), key.size(), params) == 1;
    for (const std::span<const uint8_t>& part : parts) {
        ok = ok && EVP_MAC_update(ctx, part.data(), part.size()) == 1;
    }
    size_t len = 0;
    ok = ok && EVP_MAC_final(ctx, out, &len, kDigestSize) == 1 && len == kDigestSize;
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    return ok;
}

void wipe(void* data, size_t len) {
    if (data != nullptr && len != 0) {
        OPENSSL_cleanse(data, len);
    }
}

}  // namespace ntlm
