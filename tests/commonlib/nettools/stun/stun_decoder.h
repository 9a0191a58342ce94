// An independent reader of Binding Requests for the tests: walks the
// attributes and checks MESSAGE-INTEGRITY with OpenSSL and FINGERPRINT with
// zlib over the bytes as sent.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <zlib.h>

// Reads a Binding Request from raw bytes and recomputes its checksums without the library's own
// code. DecodeRequest checks the header, then walks the attributes with Get16 and Get32 and
// records what it meets here. The has flags tell presence and the ok flags correctness, so an
// absent attribute leaves both false.
struct DecodedRequest {
    bool wellFormed = false;
    uint16_t type = 0;
    std::vector<uint8_t> transactionId;
    bool hasUsername = false;
    std::string username;
    bool hasIntegrity = false;
    bool integrityOk = false;
    bool hasFingerprint = false;
    bool fingerprintOk = false;
    std::vector<uint16_t> order;  // attribute types as they appear
};

inline uint16_t Get16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

inline uint32_t Get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}

inline DecodedRequest DecodeRequest(const uint8_t* msg, size_t len, const std::string& password) {
    DecodedRequest d;
    // The length field must match the size given and be a multiple of 4; otherwise the defaults
    // come back with wellFormed false.
    if (len < 20 || Get32(msg + 4) != 0x2112A442 || Get16(msg + 2) + 20u != len || Get16(msg + 2) % 4 != 0) {
        return d;
    }
    d.type = Get16(msg);
    d.transactionId.assign(msg + 8, msg + 20);
    size_t off = 20;
    while (off + 4 <= len) {
        const uint16_t type = Get16(msg + off);
        const uint16_t alen = Get16(msg + off + 2);
        // Values are padded to 4 bytes: 6 becomes 8, and 16 stays 16.
        const size_t padded = (alen + 3u) & ~3u;
        if (off + 4 + padded > len) {
            // What was read so far is kept, but wellFormed stays false.
            return d;
        }
        const uint8_t* value = msg + off + 4;
        d.order.push_back(type);
        // Both checksums cover the bytes before their attribute, with a changed length field, so
        // the change is made in a copy.
        std::vector<uint8_t> copy(msg, msg + off);
        if (type == 0x0006) {
            d.hasUsername = true;
            d.username.assign(reinterpret_cast<const char*>(value), alen);
        } else if (type == 0x0008 && alen == 20) {
            d.hasIntegrity = true;
            // The length field counts up to the end of this attribute.
            const uint16_t covered = static_cast<uint16_t>(off + 24 - 20);
            copy[2] = static_cast<uint8_t>(covered >> 8);
            copy[3] = static_cast<uint8_t>(covered);
            uint8_t mac[20];
            unsigned macLen = 0;
            HMAC(EVP_sha1(), password.data(), static_cast<int>(password.size()), copy.data(), copy.size(), mac,
                 &macLen);
            d.integrityOk = macLen == 20 && std::memcmp(mac, value, 20) == 0;
        } else if (type == 0x8028 && alen == 4) {
            d.hasFingerprint = true;
            // An attribute at 64 gives 64 + 8 - 20 = 52.
            const uint16_t covered = static_cast<uint16_t>(off + 8 - 20);
            copy[2] = static_cast<uint8_t>(covered >> 8);
            copy[3] = static_cast<uint8_t>(covered);
            const uint32_t crc = static_cast<uint32_t>(crc32(0L, copy.data(), static_cast<uInt>(copy.size())));
            d.fingerprintOk = (crc ^ 0x5354554Eu) == Get32(value);
        }
        off += 4 + padded;
    }
    // off and len are multiples of 4 here, so the walk leaves no tail.
    d.wellFormed = off == len;
    return d;
}
