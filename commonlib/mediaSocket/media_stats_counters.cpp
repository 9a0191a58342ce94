/*
 * Does the counting, copying and printing for statistics blocks that other threads may be updating
 * at the same moment. Each field is accessed through a relaxed atomic reference, so a single
 * number is never torn, but numbers read one after another can stem from different moments. No
 * lock is taken, which lets the receive and send paths count without waiting for a reader.
 */
#include <cstring>

#include "commonlib/mediaSocket/media_stats.h"

namespace media {

namespace {
void SnapshotPacketStats(const PacketStats& f, PacketStats& t) {
    t.packetErrCount = Load(f.packetErrCount);
    t.packetRtpErrCount = Load(f.packetRtpErrCount);
    t.packetRtcpErrCount = Load(f.packetRtcpErrCount);
    t.packetType2ErrCount = Load(f.packetType2ErrCount);
    t.packetType3ErrCount = Load(f.packetType3ErrCount);
    t.packetType4ErrCount = Load(f.packetType4ErrCount);
    t.packetKeepaliveErrCount = Load(f.packetKeepaliveErrCount);
    t.packetSuccessCount = Load(f.packetSuccessCount);
    t.packetRtpSuccessCount = Load(f.packetRtpSuccessCount);
    t.packetRtcpSuccessCount = Load(f.packetRtcpSuccessCount);
    t.packetType2SuccessCount = Load(f.packetType2SuccessCount);
    t.packetType3SuccessCount = Load(f.packetType3SuccessCount);
    t.packetType4SuccessCount = Load(f.packetType4SuccessCount);
    t.packetKeepaliveSuccessCount = Load(f.packetKeepaliveSuccessCount);
    t.packetUnknowCount = Load(f.packetUnknowCount);
}
}  // namespace

// f and t must be different blocks, since t is wiped before f is read. A send counted between two
// loads can make the copy show more successes than sends: sendCount is loaded first,
// sendSuccessCount after it.
void SnapshotStats(const MediaStats& f, MediaStats& t) {
    // Clears padding too, so a bytewise copy of t carries no leftover stack contents.
    std::memset(&t, 0, sizeof t);
    t.writeBufferErrCount = Load(f.writeBufferErrCount);
    t.readHeadErrCount = Load(f.readHeadErrCount);
    t.dataLoss = Load(f.dataLoss);
    SnapshotPacketStats(f.recvPacketStats, t.recvPacketStats);
    t.sendCount = Load(f.sendCount);
    t.sendSuccessCount = Load(f.sendSuccessCount);
    t.sendErrCount = Load(f.sendErrCount);
    t.reserved = Load(f.reserved);
    // This field is 64 bits wide and needs TimeRef instead of Load; the const_cast only serves
    // atomic_ref, and nothing is written to f.
    t.lastSendErrLogTime = TimeRef(const_cast<MediaStats&>(f).lastSendErrLogTime).load(std::memory_order_relaxed);
    t.sendLenErrorCount = Load(f.sendLenErrorCount);
    SnapshotPacketStats(f.sendPacketStats, t.sendPacketStats);
    t.readOnePktErrCount = Load(f.readOnePktErrCount);
    t.noConnectSendCount = Load(f.noConnectSendCount);
}

// Raises two counters per packet: the total for the outcome, then the one for the type. A failed
// packet of type 1 adds one to packetErrCount and one to packetRtcpErrCount.
void CountPacket(PacketStats& ps, int pktType, bool success) {
    Bump(success ? ps.packetSuccessCount : ps.packetErrCount);
    uint32_t* slot = nullptr;
    switch (pktType) {
        case 0:
            slot = success ? &ps.packetRtpSuccessCount : &ps.packetRtpErrCount;
            break;
        case 1:
            slot = success ? &ps.packetRtcpSuccessCount : &ps.packetRtcpErrCount;
            break;
        case 2:
            slot = success ? &ps.packetType2SuccessCount : &ps.packetType2ErrCount;
            break;
        case 3:
            slot = success ? &ps.packetType3SuccessCount : &ps.packetType3ErrCount;
            break;
        case 4:
            slot = success ? &ps.packetType4SuccessCount : &ps.packetType4ErrCount;
            break;
        case 128:
            slot = success ? &ps.packetKeepaliveSuccessCount : &ps.packetKeepaliveErrCount;
            break;
        default:
            // Types 5 and 6 land here as well, although IsValidPktType accepts them. Both outcomes
            // share this counter, so only the total tells success from error.
            slot = &ps.packetUnknowCount;
            break;
    }
    Bump(*slot);
}

// The text opens with a comma because callers append it to a list already begun. Types 2 to 4 are
// not printed, so the typed numbers can add up to less than the totals.
std::string PacketStatsText(const PacketStats& ps) {
    std::string s;
    s += ", packetErrCount: " + std::to_string(Load(ps.packetErrCount));
    s += ", packetRtpErrCount: " + std::to_string(Load(ps.packetRtpErrCount));
    s += ", packetRtcpErrCount: " + std::to_string(Load(ps.packetRtcpErrCount));
    s += ", packetKeepaliveErrCount: " + std::to_string(Load(ps.packetKeepaliveErrCount));
    s += ", packetSuccessCount: " + std::to_string(Load(ps.packetSuccessCount));
    s += ", packetRtpSuccessCount: " + std::to_string(Load(ps.packetRtpSuccessCount));
    s += ", packetRtcpSuccessCount: " + std::to_string(Load(ps.packetRtcpSuccessCount));
    s += ", packetKeepaliveSuccessCount: " + std::to_string(Load(ps.packetKeepaliveSuccessCount));
    s += ", packetUnknowCount: " + std::to_string(Load(ps.packetUnknowCount));
    return s;
}

}  // namespace media
