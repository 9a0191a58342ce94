// The counter record the host reads: its layout, and which counter each
// update moves, per packet type and per level (channel, media type).
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "commonlib/mediaSocket/MediaSocket.h"
#include "zel/media.h"

namespace {

// Pins the memory layout of the counter records and checks which counters each update raises. The
// update tests copy a record into an array of 32-bit words and compare every word, so a stray
// increment is noticed as well as a missing one. UpdatePacketStats is tried on a lone PacketStats
// first, then the update functions on a media type's record and its channel together, and finally
// the text form. The word positions used later rest on the order of fields that the first test
// fixes.
TEST(MediaStats, FieldOffsetsAsTheHostReadsThem) {
    // The offsets show the nested records: each PacketStats takes 60 bytes, from 12 to 72 and from
    // 100 to 160. The reserved word at 84 puts the 8 byte lastSendErrLogTime at 88, a multiple of
    // 8.
    struct Field {
        const char* name;
        size_t offset;
        size_t expected;
    } fields[] = {
        {"writeBufferErrCount", offsetof(MediaStats, writeBufferErrCount), 0},
        {"readHeadErrCount", offsetof(MediaStats, readHeadErrCount), 4},
        {"dataLoss", offsetof(MediaStats, dataLoss), 8},
        {"recvPacketStats", offsetof(MediaStats, recvPacketStats), 12},
        {"sendCount", offsetof(MediaStats, sendCount), 72},
        {"sendSuccessCount", offsetof(MediaStats, sendSuccessCount), 76},
        {"sendErrCount", offsetof(MediaStats, sendErrCount), 80},
        {"reserved", offsetof(MediaStats, reserved), 84},
        {"lastSendErrLogTime", offsetof(MediaStats, lastSendErrLogTime), 88},
        {"sendLenErrorCount", offsetof(MediaStats, sendLenErrorCount), 96},
        {"sendPacketStats", offsetof(MediaStats, sendPacketStats), 100},
        {"readOnePktErrCount", offsetof(MediaStats, readOnePktErrCount), 160},
        {"noConnectSendCount", offsetof(MediaStats, noConnectSendCount), 164},
        {"packetErrCount", offsetof(PacketStats, packetErrCount), 0},
        {"packetKeepaliveErrCount", offsetof(PacketStats, packetKeepaliveErrCount), 24},
        {"packetSuccessCount", offsetof(PacketStats, packetSuccessCount), 28},
        {"packetKeepaliveSuccessCount", offsetof(PacketStats, packetKeepaliveSuccessCount), 52},
        {"packetUnknowCount", offsetof(PacketStats, packetUnknowCount), 56},
    };
    for (const auto& f : fields) EXPECT_EQ(f.offset, f.expected) << f.name;
    // The last counter starts at 164 and ends at 168. That is a multiple of 8, so no padding
    // follows it.
    EXPECT_EQ(sizeof(MediaStats), 168u);
}

// The 15 counters of a PacketStats in their declared order.
struct Words {
    uint32_t w[15];
};
Words Counters(const PacketStats& ps) {
    Words out;
    // The copy reads the fields as an array without casting pointers. It takes 60 bytes, exactly
    // the 15 counters.
    std::memcpy(out.w, &ps, sizeof out.w);
    return out;
}

TEST(MediaStats, PacketCountersPerPacketType) {
    // Index of the per-type slot that rises besides the side's total; 14 is
    // packetUnknowCount, shared by both sides.
    struct Case {
        // Types 0 to 4 and 128 have a slot of their own on each side. Others, negative ones
        // included, land in slot 14 whether they succeeded or failed.
        int pktType;
        int errSlot;
        int successSlot;
    } cases[] = {
        {0, 1, 8},   {1, 2, 9},   {2, 3, 10},  {3, 4, 11},    {4, 5, 12},   {128, 6, 13},
        {5, 14, 14}, {6, 14, 14}, {9, 14, 14}, {129, 14, 14}, {-1, 14, 14},
    };
    for (const auto& c : cases) {
        for (bool success : {false, true}) {
            PacketStats ps;
            // A local PacketStats may start with arbitrary contents, and the exact comparison
            // below needs zeros.
            std::memset(&ps, 0, sizeof ps);
            MediaSocket::UpdatePacketStats(ps, c.pktType, success);
            // Slots 0 to 6 count errors and 7 to 13 successes, each group led by its total. A
            // successful type 128 raises slots 7 and 13, a failed one slots 0 and 6.
            const int total = success ? 7 : 0;
            const int slot = success ? c.successSlot : c.errSlot;
            const Words got = Counters(ps);
            for (int i = 0; i < 15; ++i) {
                // Every slot is compared, so exactly two rise per update and the other 13 must
                // stay at 0.
                const uint32_t want = (i == total || i == slot) ? 1u : 0u;
                EXPECT_EQ(got.w[i], want) << "type " << c.pktType << " success " << success << " slot " << i;
            }
        }
    }
}

// Which counter each update code moves, and in which blocks.
TEST(MediaStats, UpdatesReachTheirCounterAtBothLevels) {
    // The codes are separate for each function: 3 is writeBufferErrCount when receiving, but an
    // unknown code when sending. Codes a function does not know raise packetUnknowCount of its own
    // side.
    struct Case {
        const char* name;
        // The lambdas capture nothing, which lets them convert to a plain function pointer.
        void (*update)(SocketInfo&, SockChan&);
        size_t offset;  // of the counter that rises
        // UpdateSendInfoStats takes no channel, so its two rows expect a rise in the media type's
        // record alone.
        bool inChannel;
        bool inRecord;
    } cases[] = {
        {"recv packet", [](SocketInfo& i, SockChan& c) { MediaSocket::UpdateRecvStats(i, c, 0, 1, true); },
         offsetof(MediaStats, recvPacketStats.packetRtcpSuccessCount), true, true},
        {"dataLoss", [](SocketInfo& i, SockChan& c) { MediaSocket::UpdateRecvStats(i, c, 1, 0, false); },
         offsetof(MediaStats, dataLoss), true, true},
        {"readHeadErrCount", [](SocketInfo& i, SockChan& c) { MediaSocket::UpdateRecvStats(i, c, 2, 0, false); },
         offsetof(MediaStats, readHeadErrCount), true, true},
        {"writeBufferErrCount", [](SocketInfo& i, SockChan& c) { MediaSocket::UpdateRecvStats(i, c, 3, 0, false); },
         offsetof(MediaStats, writeBufferErrCount), true, true},
        {"recv other", [](SocketInfo& i, SockChan& c) { MediaSocket::UpdateRecvStats(i, c, 9, 0, false); },
         offsetof(MediaStats, recvPacketStats.packetUnknowCount), true, true},
        {"sendErrCount", [](SocketInfo& i, SockChan& c) { MediaSocket::UpdateSendStats(i, c, 5, 0, false); },
         offsetof(MediaStats, sendErrCount), true, true},
        {"sendLenErrorCount", [](SocketInfo& i, SockChan& c) { MediaSocket::UpdateSendStats(i, c, 6, 0, false); },
         offsetof(MediaStats, sendLenErrorCount), true, true},
        {"sendSuccessCount", [](SocketInfo& i, SockChan& c) { MediaSocket::UpdateSendStats(i, c, 7, 0, true); },
         offsetof(MediaStats, sendSuccessCount), true, true},
        {"sendCount", [](SocketInfo& i, SockChan& c) { MediaSocket::UpdateSendStats(i, c, 8, 0, true); },
         offsetof(MediaStats, sendCount), true, true},
        {"send other", [](SocketInfo& i, SockChan& c) { MediaSocket::UpdateSendStats(i, c, 3, 0, true); },
         offsetof(MediaStats, sendPacketStats.packetUnknowCount), true, true},
        {"readOnePktErrCount", [](SocketInfo& i, SockChan&) { MediaSocket::UpdateSendInfoStats(i, 4, 0, false); },
         offsetof(MediaStats, readOnePktErrCount), false, true},
        {"send info other", [](SocketInfo& i, SockChan&) { MediaSocket::UpdateSendInfoStats(i, 7, 0, false); },
         offsetof(MediaStats, sendPacketStats.packetUnknowCount), false, true},
    };
    for (const auto& c : cases) {
        // A new record for each case keeps the expected values at 0 or 1. The test relies on its
        // counters and those of its channel starting at zero.
        SocketInfo info(1);
        SockChan& chan = info.sockMgr[0];
        c.update(info, chan);
        // The same check runs on the channel's block and then on the record's. A block that
        // expects no rise must stay zero throughout.
        for (const auto& [block, expectRise] : {std::pair{&chan.stats, c.inChannel}, {&info.stats, c.inRecord}}) {
            // 168 bytes make 42 words. The two words of lastSendErrLogTime are among them, so none
            // of these updates may set the time.
            uint32_t words[sizeof(MediaStats) / 4];
            std::memcpy(words, block, sizeof words);
            for (size_t off = 0; off < sizeof(MediaStats); off += 4) {
                // A packet counted by type also counts in its side's total.
                const bool total = c.offset == offsetof(MediaStats, recvPacketStats.packetRtcpSuccessCount) &&
                                   off == offsetof(MediaStats, recvPacketStats.packetSuccessCount);
                // Only the packet row expects two rises: the RTCP success counter and the success
                // total of the receiving side.
                const uint32_t want = (expectRise && (off == c.offset || total)) ? 1u : 0u;
                EXPECT_EQ(words[off / 4], want) << c.name << " offset " << off;
            }
        }
    }
}

TEST(MediaStats, PacketStatsTextLeavesOutTypes2To4) {
    Words values;
    // Each counter gets its position plus one, so a field printed under the wrong name shows by
    // its number.
    for (uint32_t i = 0; i < 15; ++i) values.w[i] = i + 1;
    PacketStats ps;
    std::memcpy(&ps, values.w, sizeof ps);
    // The values 4 to 6 and 11 to 13 are absent from the text: the error and success counters of
    // types 2 to 4. The totals, 1 and 8, are still printed.
    EXPECT_EQ(MediaSocket::PacketStatsToString(ps),
              ", packetErrCount: 1, packetRtpErrCount: 2, packetRtcpErrCount: 3, packetKeepaliveErrCount: 7"
              ", packetSuccessCount: 8, packetRtpSuccessCount: 9, packetRtcpSuccessCount: 10"
              ", packetKeepaliveSuccessCount: 14, packetUnknowCount: 15");
}

}  // namespace
