#include "commonlib/nettools/stun/stun_message.h"

#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <zlib.h>

#include "platform/vardex/vardex.h"
#include "zel/crypto_random.h"

namespace stun {
namespace {

void Put16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// Rounds up to the next multiple of 4, the alignment STUN requires of attributes: 13 becomes 16,
// 16 stays 16.
size_t Pad4(size_t n) {
    return (n + 3) & ~static_cast<size_t>(3);
}

// Fetched once: every build on every thread shares it.
const EVP_MD* Sha1() {
    static const EVP_MD* md = EVP_sha1();
    return md;
}

bool AddStunHead(uint8_t* data) {
    Put16(data, kBindingRequest);
    Put16(data + 2, 0);
    Put32(data + 4, kMagicCookie);
    uint8_t id[12] = {};
    ZEL_CPYPT_RealRandom(id, sizeof id);
    return memcpy_s(data + 8, 12, id, sizeof id) == 0;
}

// Adds an attribute of valueLen bytes when it fits; the caller writes the
// value. Padding is zeroed so that no stale buffer bytes go on the wire.
bool AddAttr(uint8_t* data, size_t* bodyLen, uint16_t type, const void* value, size_t valueLen) {
    // The attribute states its unpadded length, while the body grows by the padded size: a 13-byte
    // value adds 4 + 16 = 20.
    const size_t after = *bodyLen + 4 + Pad4(valueLen);
    if (after >= kMaxBodyLen) {
        return false;
    }
    uint8_t* p = data + kHeaderLen + *bodyLen;
    Put16(p, type);
    Put16(p + 2, static_cast<uint32_t>(valueLen));
    std::memcpy(p + 4, value, valueLen);
    std::memset(p + 4 + valueLen, 0, Pad4(valueLen) - valueLen);
    *bodyLen = after;
    Put16(data + 2, static_cast<uint32_t>(after));
    return true;
}

}  // namespace

void Put32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

bool ComputeIntegrity(uint8_t* msg, size_t bodyLen, const void* key, size_t keyLen, uint8_t out[kIntegrityLen]) {
    const uint8_t saved[2] = {msg[2], msg[3]};
    Put16(msg + 2, static_cast<uint32_t>(bodyLen + 4 + kIntegrityLen));
    static const uint8_t kEmpty = 0;
    unsigned len = 0;
    const bool ok = keyLen <= 0x7FFFFFFF &&
                    HMAC(Sha1(), keyLen != 0 ? key : &kEmpty, static_cast<int>(keyLen), msg, kHeaderLen + bodyLen, out,
                         &len) != nullptr &&
                    len == kIntegrityLen;
    msg[2] = saved[0];
    msg[3] = saved[1];
    return ok;
}

uint32_t ComputeFingerprint(uint8_t* msg, size_t bodyLen) {
    const uint8_t saved[2] = {msg[2], msg[3]};
    Put16(msg + 2, static_cast<uint32_t>(bodyLen + 8));
    const uint32_t crc = static_cast<uint32_t>(crc32(0L, msg, static_cast<uInt>(kHeaderLen + bodyLen)));
    msg[2] = saved[0];
    msg[3] = saved[1];
    return crc ^ kFingerprintXor;
}

RequestCredentials::~RequestCredentials() {
    // A plain memset on an object about to die may be optimised away; OPENSSL_cleanse is not.
    OPENSSL_cleanse(localPwd, sizeof localPwd);
}

BuildResult BuildBindingRequest(const RequestCredentials& cred, uint8_t* data, size_t* len) {
    if (!AddStunHead(data)) {
        return BuildResult::HeadFailed;
    }
    size_t body = 0;
    // remote ":" local; one that does not fit is left out, which is no error.
    char user[sizeof cred.remoteUfrag + 1 + sizeof cred.localUfrag];
    std::memcpy(user, cred.remoteUfrag, cred.remoteUfragLen);
    user[cred.remoteUfragLen] = ':';
    std::memcpy(user + cred.remoteUfragLen + 1, cred.localUfrag, cred.localUfragLen);
    AddAttr(data, &body, kAttrUsername, user, cred.remoteUfragLen + 1 + cred.localUfragLen);

    uint8_t mac[kIntegrityLen];
    if (!ComputeIntegrity(data, body, cred.localPwd, cred.localPwdLen, mac)) {
        return BuildResult::IntegrityFailed;
    }
    AddAttr(data, &body, kAttrMessageIntegrity, mac, sizeof mac);

    uint8_t fp[4];
    Put32(fp, ComputeFingerprint(data, body));
    AddAttr(data, &body, kAttrFingerprint, fp, sizeof fp);
    *len = kHeaderLen + body;
    return BuildResult::Ok;
}

}  // namespace stun
