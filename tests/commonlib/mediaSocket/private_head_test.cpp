/*
 * Pins the 16-byte private head that precedes a media payload: which first four bytes count as the
 * start of a head, where the writer puts each field, and how heads are printed. The tests build
 * bytes with WritePrivateHead or by hand and compare them with literal values, so a change of
 * layout or log text shows up here. The RTP and RTCP printers are checked the same way on
 * hand-made packets.
 */
#include "commonlib/mediaSocket/private_head.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(PrivateHead, HeaderTest) {
    // The rows sit on the edges of the accepted ranges: third byte 0x06 and 0x80 pass while 0x07
    // and 0x81 fail, and fourth byte 0x03 passes while 0x04 fails.
    struct Case {
        uint8_t b[4];
        bool ok;
    } cases[] = {
        {{0xFF, 0x03, 0x00, 0x01}, true},  {{0xFF, 0x03, 0x80, 0x03}, true},  {{0xFF, 0x03, 0x06, 0x00}, true},
        {{0xFF, 0x03, 0x81, 0x01}, false}, {{0xFF, 0x03, 0x07, 0x00}, false}, {{0xFF, 0x02, 0x00, 0x00}, false},
        {{0xFF, 0x03, 0x00, 0x04}, false}, {{0xFE, 0x03, 0x00, 0x00}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(media::IsHeadStart(c.b[0], c.b[1], c.b[2], c.b[3]), c.ok)
            << int(c.b[0]) << " " << int(c.b[1]) << " " << int(c.b[2]) << " " << int(c.b[3]);
    }
}

TEST(PrivateHead, WrittenBytesAreBigEndian) {
    uint8_t h[16];
    // The last argument is the payload size, but the head stores the total: 2032 + 16 = 2048,
    // which is 0x08 0x00 at bytes 12 and 13.
    media::WritePrivateHead(h, 1, 2, 0x01020304, 0xA0B0C0D0, 2032);
    const uint8_t want[16] = {0xFF, 3, 1, 2, 1, 2, 3, 4, 0xA0, 0xB0, 0xC0, 0xD0, 0x08, 0x00, 0, 0};
    EXPECT_EQ(0, memcmp(h, want, 16));
    EXPECT_EQ(media::ReadHeadLen(h), 2048);
}

TEST(PrivateHead, SequenceCounterSharing) {
    EXPECT_EQ(media::SeqCounterIndex(0), 0);
    EXPECT_EQ(media::SeqCounterIndex(6), 6);
    // 0x80 lies outside the plain range yet shares counter 5; a type without a counter gives -1,
    // which must not be used as an index.
    EXPECT_EQ(media::SeqCounterIndex(0x80), 5);
    EXPECT_EQ(media::SeqCounterIndex(9), -1);
    EXPECT_EQ(media::SeqCounterIndex(-1), -1);
}

TEST(PrivateHead, ToString) {
    EXPECT_EQ(media::PrivateHeadToString(nullptr), "ph is nul");
    uint8_t h[16];
    media::WritePrivateHead(h, 0, 1, 7, 3, 84);
    PrivateHead ph;
    memcpy(&ph, h, 16);
    EXPECT_EQ(media::PrivateHeadToString(&ph),
              ", tag: 255, version: 3, pktType: 0, mediaType: Audio, channel: 7, pkgSeq: 3, head_Len: 100");
    // Byte 3 is the media type, and 9 has no name, so the text falls back to the unknown label.
    h[3] = 9;
    memcpy(&ph, h, 16);
    EXPECT_NE(media::PrivateHeadToString(&ph).find("mediaType: Unknow"), std::string::npos);
}

TEST(PrivateHead, RtpHeadToString) {
    EXPECT_EQ(media::RtpHeadToString(0, nullptr), "buf is null");
    const uint8_t rtp[12] = {0x80, 0x60, 0x01, 0x02, 0, 0, 0, 10, 0, 0, 0, 20};
    const std::string s = media::RtpHeadToString(0, rtp);
    // rfind with position 0 matches only at the very start. The bit groups list each byte lowest
    // bit first, so 0x80 prints as 0000 0001 and 0x60 as 0000 0110.
    EXPECT_EQ(s.rfind(" 0000 0001 0000 0110 rtp, bit2V: 2", 0), 0u) << s;
    EXPECT_NE(s.find("bit1M: 0, bit7PT: 96, usSeq: 258, ulTimeStamp: 10, ulSsrc: 20"), std::string::npos) << s;
    // The set bytes are the low ends of big-endian 32-bit fields: 4 to 7, 8 to 11, 24 to 27 and 32
    // to 35.
    uint8_t rtcp[36] = {0x81, 201, 0, 7};
    rtcp[7] = 5;
    rtcp[11] = 6;
    rtcp[27] = 8;
    rtcp[35] = 9;
    const std::string r = media::RtpHeadToString(1, rtcp);
    EXPECT_NE(r.find(" rtcp, bit2V: 2, bit1P: 0, bit5RC: 1, bitPTRR: 201, length: 7, ulSsrc: 5, SSRC_1: 6, lastSR: 8, "
                     "SSRC_2: 9"),
              std::string::npos)
        << r;
    EXPECT_NE(media::RtpHeadToString(4, rtp).find(", not found pktType; pktType: 4"), std::string::npos);
}

}  // namespace
