#include "platform/sspi/ntlm_wire.h"

#include <cstring>

namespace ntlm {

namespace {

constexpr uint8_t kSignature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
constexpr uint32_t kNegotiateType = 1;
constexpr uint32_t kChallengeType = 2;
constexpr uint32_t kAuthenticateType = 3;
constexpr size_t kTargetNameField = 12;
constexpr size_t kFlagsField = 20;
constexpr size_t kServerChallengeField = 24;
constexpr size_t kTargetInfoField = 40;
// Windows 10.0, build 0, NTLMSSP revision 15.
constexpr uint8_t kVersion[8] = {10, 0, 0, 0, 0, 0, 0, 15};

uint16_t get_u16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t get_u32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

uint64_t get_u64(const uint8_t* p) {
    return static_cast<uint64_t>(get_u32(p)) | (static_cast<uint64_t>(get_u32(p + 4)) << 32);
}

struct Field {
    size_t offset;
    size_t length;
};

// A length and offset pair at at: the bytes must lie in the payload, after
// the fixed header. The max-length word is not used.
bool read_field(const uint8_t* msg, size_t len, size_t at, Field* out) {
    const uint64_t length = get_u16(msg + at);
    const uint64_t offset = get_u32(msg + at + 4);
    if (offset + length > len || (length != 0 && offset < kChallengeHeaderSize)) {
        return false;
    }
    *out = Field{static_cast<size_t>(offset), static_cast<size_t>(length)};
    return true;
}

// AV pairs up to and with MsvAvEOL, every value inside the block; the two
// values read later must have their fixed sizes.
ChallengeFault check_target_info(const uint8_t* info, size_t len, Challenge* out) {
    size_t at = 0;
    while (len - at >= 4) {
        const uint16_t id = get_u16(info + at);
        const size_t value_len = get_u16(info + at + 2);
        const uint8_t* value = info + at + 4;
        if (value_len > len - at - 4) {
            return ChallengeFault::BadTargetInfo;
        }
        if (id == kAvEol) {
            if (value_len != 0) {
                return ChallengeFault::BadTargetInfo;
            }
            out->target_info_len = at + 4;
            return ChallengeFault::None;
        }
        if ((id == kAvTimestamp && value_len != 8) || (id == kAvFlags && value_len != 4)) {
            return ChallengeFault::BadTargetInfo;
        }
        if (id == kAvTimestamp) {
            out->timestamp = get_u64(value);
        }
        at += 4 + value_len;
    }
    return ChallengeFault::BadTargetInfo;
}

void put_bytes(Bytes& out, const uint8_t* data, size_t len) {
    out.insert(out.end(), data, data + len);
}

void put_header(Bytes& out, uint32_t type) {
    put_bytes(out, kSignature, sizeof(kSignature));
    put_u32(out, type);
}

void put_field(Bytes& out, size_t length, size_t offset) {
    put_u16(out, static_cast<uint16_t>(length));
    put_u16(out, static_cast<uint16_t>(length));
    put_u32(out, static_cast<uint32_t>(offset));
}

}  // namespace

const char* fault_text(ChallengeFault fault) {
    switch (fault) {
        case ChallengeFault::None:
            return "well-formed";
        case ChallengeFault::TooShort:
            return "shorter than its header";
        case ChallengeFault::BadSignature:
            return "no NTLMSSP signature";
        case ChallengeFault::NotAChallenge:
            return "not a challenge message";
        case ChallengeFault::FieldOutside:
            return "a field lies outside the message";
        case ChallengeFault::EmptyTargetName:
            return "target type without a target name";
        case ChallengeFault::NoTargetInfo:
            return "no target information";
        case ChallengeFault::BadTargetInfo:
            return "malformed target information";
    }
    return "malformed";
}

ChallengeFault check_challenge(const uint8_t* msg, size_t len, Challenge* out) {
    if (msg == nullptr || len < kChallengeHeaderSize) {
        return ChallengeFault::TooShort;
    }
    if (std::memcmp(msg, kSignature, sizeof(kSignature)) != 0) {
        return ChallengeFault::BadSignature;
    }
    if (get_u32(msg + 8) != kChallengeType) {
        return ChallengeFault::NotAChallenge;
    }
    Field name{};
    Field info{};
    if (!read_field(msg, len, kTargetNameField, &name) || !read_field(msg, len, kTargetInfoField, &info)) {
        return ChallengeFault::FieldOutside;
    }
    Challenge parsed;
    parsed.flags = get_u32(msg + kFlagsField);
    if ((parsed.flags & (kTargetTypeDomain | kTargetTypeServer)) != 0 && name.length == 0) {
        return ChallengeFault::EmptyTargetName;
    }
    if (info.length == 0) {
        return ChallengeFault::NoTargetInfo;
    }
    const ChallengeFault fault = check_target_info(msg + info.offset, info.length, &parsed);
    if (fault != ChallengeFault::None) {
        return fault;
    }
    std::memcpy(parsed.server_challenge, msg + kServerChallengeField, sizeof(parsed.server_challenge));
    parsed.target_info = msg + info.offset;
    if (out != nullptr) {
        *out = parsed;
    }
    return ChallengeFault::None;
}

Bytes build_negotiate() {
    // Signature, type, flags, empty domain and workstation fields, version.
    constexpr size_t kSize = 40;
    Bytes out;
    out.reserve(kSize);
    put_header(out, kNegotiateType);
    put_u32(out, kClientFlags);
    put_field(out, 0, kSize);
    put_field(out, 0, kSize);
    put_bytes(out, kVersion, sizeof(kVersion));
    return out;
}

Bytes build_authenticate(const Authenticate& f) {
    // Six fields, the flags and the version, then the payload in the order
    // of the fields; no session key is exchanged.
    constexpr size_t kPayloadAt = 72;
    const Bytes* payload[] = {&f.lm_response, &f.nt_response, &f.domain, &f.user, &f.workstation};
    Bytes out;
    put_header(out, kAuthenticateType);
    size_t at = kPayloadAt;
    for (const Bytes* part : payload) {
        put_field(out, part->size(), at);
        at += part->size();
    }
    put_field(out, 0, at);
    put_u32(out, f.flags);
    // The version is only told when both sides agreed on NEGOTIATE_VERSION;
    // otherwise the field stays, zeroed, so the payload offset is the same.
    static constexpr uint8_t kNoVersion[sizeof(kVersion)] = {};
    put_bytes(out, (f.flags & kNegotiateVersion) != 0 ? kVersion : kNoVersion, sizeof(kVersion));
    for (const Bytes* part : payload) {
        put_bytes(out, part->data(), part->size());
    }
    return out;
}

void put_u16(Bytes& out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value & 0xFF));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

void put_u32(Bytes& out, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<uint8_t>((value >> (8 * i)) & 0xFF));
    }
}

void put_u64(Bytes& out, uint64_t value) {
    put_u32(out, static_cast<uint32_t>(value & 0xFFFFFFFFU));
    put_u32(out, static_cast<uint32_t>(value >> 32));
}

}  // namespace ntlm
