/*
 * Writes the private header byte by byte in network order and turns private, RTP and RTCP headers
 * into text for people to read. Going through single bytes keeps the code independent of host byte
 * order and of the buffer's alignment. Buffer sizes are not passed in, so each caller has to
 * guarantee the bytes that a function touches.
 */
#include "commonlib/mediaSocket/private_head.h"

#include <arpa/inet.h>

#include <cstring>

#include "commonlib/mediaSocket/media_types.h"

namespace media {

namespace {
// Each byte is widened to 32 bits unsigned before its shift; as a plain int, a first byte of 0x80
// or more would be shifted into the sign bit.
uint32_t Be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
uint16_t Be16(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
void PutBe32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}
}  // namespace

void WritePrivateHead(uint8_t* out, int pktType, int mediaType, uint32_t channel, uint32_t pkgSeq, int payloadLen) {
    out[0] = kHeadTag;
    out[1] = kHeadVersion;
    out[2] = static_cast<uint8_t>(pktType);
    out[3] = static_cast<uint8_t>(mediaType);
    PutBe32(out + 4, channel);
    PutBe32(out + 8, pkgSeq);
    // The length counts the header too: a payload of 1000 gives 1016, stored as 0x03 0xF8. The
    // field has 16 bits, so payloadLen must stay within 65519 or the value wraps.
    const uint16_t total = static_cast<uint16_t>(kHeadSize + payloadLen);
    out[12] = static_cast<uint8_t>(total >> 8);
    out[13] = static_cast<uint8_t>(total);
    out[14] = 0;
    out[15] = 0;
}

// Returns the announced length unchecked, header included; 16 means an empty payload, and smaller
// values are possible in damaged input.
uint16_t ReadHeadLen(const uint8_t* head) {
    return Be16(head + 12);
}

std::string PrivateHeadToString(const PrivateHead* ph) {
    if (ph == nullptr) return "ph is nul";
    std::string s;
    s += ", tag: " + std::to_string(ph->tag);
    s += ", version: " + std::to_string(ph->version);
    s += ", pktType: " + std::to_string(ph->pktType);
    s += ", mediaType: ";
    s += MediaTypeName(ph->mediaType);
    s += ", channel: " + std::to_string(ntohl(ph->channel));
    s += ", pkgSeq: " + std::to_string(ntohl(ph->pkgSeq));
    s += ", head_Len: " + std::to_string(ntohs(ph->head_Len));
    return s;
}

// Needs 12 readable bytes for pktType 0, 36 for pktType 1 and 2 for other types.
std::string RtpHeadToString(int pktType, const uint8_t* buf) {
    if (buf == nullptr) return "buf is null";
    std::string s;
    // Bits are printed lowest first in groups of four, so 0x80 appears as 0000 0001, the reverse
    // of the usual notation.
    for (int byte = 0; byte < 2; ++byte) {
        for (int bit = 0; bit < 8; ++bit) {
            if (bit % 4 == 0) s += ' ';
            s += ((buf[byte] >> bit) & 1) ? '1' : '0';
        }
    }
    const unsigned v = buf[0] >> 6;
    const unsigned p = (buf[0] >> 5) & 1;
    if (pktType == 0) {
        s += " rtp, bit2V: " + std::to_string(v);
        s += ", bit1P: " + std::to_string(p);
        s += ", bit1X: " + std::to_string((buf[0] >> 4) & 1);
        s += ", bit4CC: " + std::to_string(buf[0] & 0x0F);
        // The marker is the top bit and the payload type the other seven: 0xE0 gives bit1M 1 and
        // bit7PT 96.
        s += ", bit1M: " + std::to_string(buf[1] >> 7);
        s += ", bit7PT: " + std::to_string(buf[1] & 0x7F);
        s += ", usSeq: " + std::to_string(Be16(buf + 2));
        s += ", ulTimeStamp: " + std::to_string(Be32(buf + 4));
        s += ", ulSsrc: " + std::to_string(Be32(buf + 8));
    } else if (pktType == 1) {
        s += " rtcp, bit2V: " + std::to_string(v);
        s += ", bit1P: " + std::to_string(p);
        s += ", bit5RC: " + std::to_string(buf[0] & 0x1F);
        s += ", bitPTRR: " + std::to_string(buf[1]);
        s += ", length: " + std::to_string(Be16(buf + 2));
        s += ", ulSsrc: " + std::to_string(Be32(buf + 4));
        s += ", SSRC_1: " + std::to_string(Be32(buf + 8));
        // The offsets fit a receiver report with two 24-byte report blocks, starting at 8 and 32;
        // lastSR lies 16 bytes into the first. The count in bit5RC is not consulted.
        s += ", lastSR: " + std::to_string(Be32(buf + 24));
        s += ", SSRC_2: " + std::to_string(Be32(buf + 32));
    } else {
        s += ", not found pktType; pktType: " + std::to_string(pktType);
    }
    return s;
}

}  // namespace media
