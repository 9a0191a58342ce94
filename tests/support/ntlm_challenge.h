// NTLM challenge (type-2) messages for tests: a well-formed one as a proxy
// would send it, and the little-endian field writers to spoil it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace ntlm_test {

// Byte offsets of the challenge's fixed fields.
inline constexpr size_t kTargetNameField = 12;  // length, max length, offset
inline constexpr size_t kFlagsField = 20;
inline constexpr size_t kTargetInfoField = 40;
inline constexpr size_t kHeaderSize = 56;  // with the version field

// UNICODE, REQUEST_TARGET, NTLM, ALWAYS_SIGN, TARGET_TYPE_DOMAIN, extended
// session security, TARGET_INFO, VERSION, 128 and 56.
inline constexpr uint32_t kDomainChallengeFlags = 0xA2898205;

inline void put_u16(std::string& msg, size_t at, uint16_t value) {
    msg[at] = static_cast<char>(value & 0xFF);
    msg[at + 1] = static_cast<char>(value >> 8);
}

inline void put_u32(std::string& msg, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        msg[at + static_cast<size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
    }
}

// ASCII text as UTF-16LE.
inline std::string utf16(const std::string& text) {
    std::string out;
    for (char c : text) {
        out += c;
        out += '\0';
    }
    return out;
}

inline std::string av_pair(uint16_t id, const std::string& value) {
    std::string pair(4, '\0');
    put_u16(pair, 0, id);
    put_u16(pair, 2, static_cast<uint16_t>(value.size()));
    return pair + value;
}

// The time now in 100 ns units since 1601, little-endian; acceptors and
// initiators refuse clocks minutes apart.
inline std::string filetime_now() {
    const auto since_1970 =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
    const uint64_t value = static_cast<uint64_t>(since_1970.count() / 100) + 116444736000000000ULL;
    std::string out(8, '\0');
    for (int i = 0; i < 8; ++i) {
        out[static_cast<size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
    }
    return out;
}

// NetBIOS domain and computer names, DNS names, a timestamp, the end.
inline std::string default_target_info() {
    return av_pair(2, utf16("TESTDOM")) + av_pair(1, utf16("PROXY")) + av_pair(4, utf16("testdom.test")) +
           av_pair(3, utf16("proxy.testdom.test")) + av_pair(7, filetime_now()) + av_pair(0, "");
}

struct Challenge {
    uint32_t flags = kDomainChallengeFlags;
    std::string target_name = utf16("TESTDOM");
    std::string target_info = default_target_info();
    std::string server_challenge = std::string("\x01\x23\x45\x67\x89\xab\xcd\xef", 8);
};

// Header with the version field, then the target name, then the target info.
inline std::string build(const Challenge& c) {
    std::string msg(kHeaderSize, '\0');
    msg.replace(0, 8, std::string("NTLMSSP\0", 8));
    put_u32(msg, 8, 2);
    const size_t name_at = kHeaderSize;
    const size_t info_at = name_at + c.target_name.size();
    put_u16(msg, kTargetNameField, static_cast<uint16_t>(c.target_name.size()));
    put_u16(msg, kTargetNameField + 2, static_cast<uint16_t>(c.target_name.size()));
    put_u32(msg, kTargetNameField + 4, static_cast<uint32_t>(name_at));
    put_u32(msg, kFlagsField, c.flags);
    msg.replace(24, 8, c.server_challenge);
    put_u16(msg, kTargetInfoField, static_cast<uint16_t>(c.target_info.size()));
    put_u16(msg, kTargetInfoField + 2, static_cast<uint16_t>(c.target_info.size()));
    put_u32(msg, kTargetInfoField + 4, static_cast<uint32_t>(info_at));
    msg.replace(48, 8, std::string("\x0a\x00\x63\x45\x00\x00\x00\x0f", 8));
    return msg + c.target_name + c.target_info;
}

inline std::string build() {
    return build(Challenge{});
}

}  // namespace ntlm_test
