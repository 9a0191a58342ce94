// The STUN Binding Request layout (RFC 5389) and its two checksums.
#pragma once

#include <cstddef>
#include <cstdint>

namespace stun {

inline constexpr size_t kHeaderLen = 20;
inline constexpr uint16_t kBindingRequest = 0x0001;
inline constexpr uint32_t kMagicCookie = 0x2112A442;
inline constexpr uint16_t kAttrUsername = 0x0006;
inline constexpr uint16_t kAttrMessageIntegrity = 0x0008;
inline constexpr uint16_t kAttrFingerprint = 0x8028;
inline constexpr uint32_t kFingerprintXor = 0x5354554E;
inline constexpr size_t kIntegrityLen = 20;
// An attribute goes in only while the message length (bytes after the
// header) stays below this; so a request never exceeds 255 bytes.
inline constexpr size_t kMaxBodyLen = 236;

// v big-endian into p[0, 4).
void Put32(uint8_t* p, uint32_t v);

// HMAC-SHA1 over msg[0, 20 + bodyLen) with the length field set to count a
// MESSAGE-INTEGRITY attribute after bodyLen (the field is put back
// afterwards). False when the HMAC cannot be computed.
bool ComputeIntegrity(uint8_t* msg, size_t bodyLen, const void* key, size_t keyLen, uint8_t out[kIntegrityLen]);
// CRC-32 of msg[0, 20 + bodyLen), with the length field set to count a
// FINGERPRINT attribute after bodyLen (put back afterwards), XOR 0x5354554E.
uint32_t ComputeFingerprint(uint8_t* msg, size_t bodyLen);

// Credentials for one request, copied out of the table (texts by length,
// not NUL-terminated); the password is wiped when the object goes.
struct RequestCredentials {
    char localUfrag[256] = {};
    char remoteUfrag[256] = {};
    char localPwd[257] = {};
    size_t localUfragLen = 0;
    size_t remoteUfragLen = 0;
    size_t localPwdLen = 0;
    uint32_t channelId = 0;

    RequestCredentials() = default;
    ~RequestCredentials();
    RequestCredentials(const RequestCredentials&) = delete;
    RequestCredentials& operator=(const RequestCredentials&) = delete;
};

enum class BuildResult { Ok, HeadFailed, IntegrityFailed };

// Writes the request into data (at least 256 bytes) and sets *len to its
// length on success.
BuildResult BuildBindingRequest(const RequestCredentials& cred, uint8_t* data, size_t* len);

}  // namespace stun
