// Checks a STUN Binding Request as a server would: header, USERNAME,
// MESSAGE-INTEGRITY (HMAC-SHA1 with the local password) and FINGERPRINT.
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace media_test {

// Reads two bytes in network order; the caller must have checked that they are there.
inline uint16_t Be16(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
// Each byte is widened to unsigned before the shift. As a promoted int, a byte of 0x80 or more
// shifted by 24 would reach the sign bit.
inline uint32_t Be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// Empty when valid, else what is wrong.
inline std::string CheckBindingRequest(const std::vector<uint8_t>& m, const std::string& username,
                                       const std::string& localPwd) {
    if (m.size() < 20) return "short";
    if (Be16(m.data()) != 0x0001) return "not a Binding Request";
    // The length field does not count the 20-byte header, so a message of 20 bytes carries length
    // 0.
    if (Be16(m.data() + 2) + 20u != m.size()) return "length";
    if (Be32(m.data() + 4) != 0x2112A442) return "cookie";
    bool sawUser = false;
    bool sawIntegrity = false;
    bool sawFingerprint = false;
    size_t off = 20;
    while (off + 4 <= m.size()) {
        const uint16_t type = Be16(m.data() + off);
        const uint16_t len = Be16(m.data() + off + 2);
        const size_t value = off + 4;
        // Checked before the value is read, so the comparisons below stay inside the message.
        if (value + len > m.size()) return "attribute overruns";
        // The message as it stood with its length covering this attribute.
        std::vector<uint8_t> head(m.begin(), m.begin() + static_cast<std::ptrdiff_t>(off));
        // An attribute at offset 60 with 20 value bytes gives 60 + 4 + 20 - 20 = 64. Using the
        // final length instead would also count attributes added later, and neither the HMAC nor
        // the CRC would match.
        const uint16_t covered = static_cast<uint16_t>(off + 4 + len - 20);
        head[2] = static_cast<uint8_t>(covered >> 8);
        head[3] = static_cast<uint8_t>(covered);
        if (type == 0x0006) {
            if (std::string(m.begin() + static_cast<std::ptrdiff_t>(value),
                            m.begin() + static_cast<std::ptrdiff_t>(value + len)) != username)
                return "username";
            sawUser = true;
        } else if (type == 0x0008) {
            if (len != 20) return "integrity length";
            uint8_t mac[20];
            unsigned macLen = 0;
            HMAC(EVP_sha1(), localPwd.data(), static_cast<int>(localPwd.size()), head.data(), head.size(), mac,
                 &macLen);
            if (macLen != 20 || std::memcmp(mac, m.data() + value, 20) != 0) return "integrity";
            sawIntegrity = true;
        } else if (type == 0x8028) {
            if (len != 4) return "fingerprint length";
            const uint32_t crc =
                static_cast<uint32_t>(crc32(0, head.data(), static_cast<uInt>(head.size()))) ^ 0x5354554EU;
            if (crc != Be32(m.data() + value)) return "fingerprint";
            sawFingerprint = true;
        }
        // Values are padded to a multiple of four but the length field leaves the padding out: a
        // length of 5 moves on by 8. Other attribute types are passed over the same way.
        off = value + ((len + 3u) & ~3u);
    }
    // The loop judges only attributes that are present, so a message lacking one is caught here.
    if (!sawUser || !sawIntegrity || !sawFingerprint) return "attribute missing";
    return "";
}

}  // namespace media_test
