// NTLMSSP message layouts: the negotiate (type 1), challenge (type 2) and
// authenticate (type 3) messages, all little-endian. The challenge comes
// from the network and is checked whole before any field of it is used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ntlm {

using Bytes = std::vector<uint8_t>;

inline constexpr uint32_t kNegotiateUnicode = 0x00000001;
inline constexpr uint32_t kNegotiateOem = 0x00000002;
inline constexpr uint32_t kRequestTarget = 0x00000004;
inline constexpr uint32_t kNegotiateNtlm = 0x00000200;
inline constexpr uint32_t kNegotiateAlwaysSign = 0x00008000;
inline constexpr uint32_t kTargetTypeDomain = 0x00010000;
inline constexpr uint32_t kTargetTypeServer = 0x00020000;
inline constexpr uint32_t kNegotiateExtendedSessionSecurity = 0x00080000;
inline constexpr uint32_t kNegotiateTargetInfo = 0x00800000;
inline constexpr uint32_t kNegotiateVersion = 0x02000000;
inline constexpr uint32_t kNegotiate128 = 0x20000000;
inline constexpr uint32_t kNegotiate56 = 0x80000000;

// AV pair ids of the target information.
inline constexpr uint16_t kAvEol = 0;
inline constexpr uint16_t kAvFlags = 6;
inline constexpr uint16_t kAvTimestamp = 7;

// Fixed part of a challenge: signature, type, target name fields, flags,
// server challenge, reserved and target info fields.
inline constexpr size_t kChallengeHeaderSize = 48;

enum class ChallengeFault {
    None,
    TooShort,         // shorter than the fixed header
    BadSignature,     // not "NTLMSSP\0"
    NotAChallenge,    // message type other than 2
    FieldOutside,     // a length and offset reach past the message
    EmptyTargetName,  // a target type is announced without a name
    NoTargetInfo,     // no target information (NTLMv2 needs it)
    BadTargetInfo,    // AV pairs overrun, malformed or without an end
};

// Words of a fault for a log line.
const char* fault_text(ChallengeFault fault);

// What the authenticate message needs from a checked challenge; the views
// point into the message checked.
struct Challenge {
    uint32_t flags = 0;
    uint8_t server_challenge[8] = {};
    const uint8_t* target_info = nullptr;
    size_t target_info_len = 0;         // up to and with the terminating pair
    std::optional<uint64_t> timestamp;  // the server's, when it sent one
};

ChallengeFault check_challenge(const uint8_t* msg, size_t len, Challenge* out);

// Flags this client asks for in its negotiate message.
inline constexpr uint32_t kClientFlags = kNegotiateUnicode | kNegotiateOem | kRequestTarget | kNegotiateNtlm |
                                         kNegotiateAlwaysSign | kNegotiateExtendedSessionSecurity | kNegotiateVersion |
                                         kNegotiate128 | kNegotiate56;

// A negotiate message without domain and workstation.
Bytes build_negotiate();

// The texts and responses of an authenticate message, already encoded.
struct Authenticate {
    uint32_t flags = 0;
    Bytes lm_response;
    Bytes nt_response;
    Bytes domain;
    Bytes user;
    Bytes workstation;
};
Bytes build_authenticate(const Authenticate& fields);

void put_u16(Bytes& out, uint16_t value);
void put_u32(Bytes& out, uint32_t value);
void put_u64(Bytes& out, uint64_t value);

}  // namespace ntlm
