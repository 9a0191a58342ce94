// The 16-byte header in front of every packet on a media TCP connection,
// in both directions. Multi-byte fields are big-endian on the wire.
#pragma once

#include <cstdint>
#include <string>

#pragma pack(push, 1)
struct PrivateHead {
    uint8_t tag;        // 0xFF
    uint8_t version;    // 3
    uint8_t pktType;    // 0 RTP, 1 RTCP, 2..6 host types, 0x80 keep-alive
    uint8_t mediaType;  // 0..3
    uint32_t channel;   // network order
    uint32_t pkgSeq;    // network order
    uint16_t head_Len;  // network order: 16 + payload length
    uint16_t reserved;
};
#pragma pack(pop)
static_assert(sizeof(PrivateHead) == 16, "PrivateHead is 16 bytes on the wire");

namespace media {

inline constexpr uint8_t kHeadTag = 0xFF;
inline constexpr uint8_t kHeadVersion = 3;
inline constexpr int kHeadSize = 16;
inline constexpr int kMaxPacketLen = 2048;
inline constexpr int kMaxPayloadLen = kMaxPacketLen - kHeadSize;
inline constexpr int kPktTypeKeepAlive = 0x80;
inline constexpr int kPktTypeStun = 0x81;  // detection sockets only
inline constexpr int kSeqCounterCount = 7;

inline bool IsValidPktType(uint8_t t) {
    return t <= 6 || t == kPktTypeKeepAlive;
}

// The header test over the first four bytes.
inline bool IsHeadStart(uint8_t tag, uint8_t version, uint8_t pktType, uint8_t mediaType) {
    return tag == kHeadTag && version == kHeadVersion && IsValidPktType(pktType) && mediaType <= 3;
}

// Index of the sequence counter a packet type advances, or -1 for types
// without one (they carry 0xFFFFFFFF). Keep-alives share type 5's counter.
inline int SeqCounterIndex(int pktType) {
    if (pktType >= 0 && pktType <= 6) return pktType;
    if (pktType == kPktTypeKeepAlive) return 5;
    return -1;
}

void WritePrivateHead(uint8_t* out, int pktType, int mediaType, uint32_t channel, uint32_t pkgSeq, int payloadLen);
uint16_t ReadHeadLen(const uint8_t* head);

std::string PrivateHeadToString(const PrivateHead* ph);
std::string RtpHeadToString(int pktType, const uint8_t* buf);

}  // namespace media
