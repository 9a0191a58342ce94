// MediaSocket: counters of the media types and channels.
#include "commonlib/mediaSocket/media_stats.h"
#include "commonlib/mediaSocket/MediaSocket.h"
#include "commonlib/mediaSocket/media_socket_log.h"
#include "platform/vardex/vardex.h"

using namespace media;

void MediaSocket::UpdatePacketStats(PacketStats& ps, int pktType, bool success) {
    CountPacket(ps, pktType, success);
}

// Bumps the same counter in the channel's block and in the media type's block, so info has to be
// the record that chan belongs to. pktType and success matter for kPacketStats alone.
void MediaSocket::UpdateRecvStats(SocketInfo& info, SockChan& chan, int counter, int pktType, bool success) {
    for (MediaStats* s : {&chan.stats, &info.stats}) {
        switch (counter) {
            case kPacketStats:
                CountPacket(s->recvPacketStats, pktType, success);
                break;
            case kDataLoss:
                Bump(s->dataLoss);
                break;
            case kReadHeadErrCount:
                Bump(s->readHeadErrCount);
                break;
            case kWriteBufferErrCount:
                Bump(s->writeBufferErrCount);
                break;
            default:
                // A send-side number such as kSendErrCount (5) ends here and raises
                // packetUnknowCount in both blocks, but neither packetSuccessCount nor
                // packetErrCount. An unknown pktType under kPacketStats raises one of those two as
                // well.
                Bump(s->recvPacketStats.packetUnknowCount);
                break;
        }
    }
}

void MediaSocket::UpdateSendStats(SocketInfo& info, SockChan& chan, int counter, int pktType, bool success) {
    for (MediaStats* s : {&chan.stats, &info.stats}) {
        switch (counter) {
            case kPacketStats:
                CountPacket(s->sendPacketStats, pktType, success);
                break;
            case kSendErrCount:
                Bump(s->sendErrCount);
                break;
            case kSendLenErrorCount:
                Bump(s->sendLenErrorCount);
                break;
            case kSendSuccessCount:
                Bump(s->sendSuccessCount);
                break;
            case kSendCount:
                Bump(s->sendCount);
                break;
            default:
                Bump(s->sendPacketStats.packetUnknowCount);
                break;
        }
    }
}

// Takes no channel, so what it counts shows in the media type's block and in no channel's.
// kReadOnePktErrCount has its case here; in UpdateSendStats the same number falls to the default.
void MediaSocket::UpdateSendInfoStats(SocketInfo& info, int counter, int pktType, bool success) {
    switch (counter) {
        case kPacketStats:
            CountPacket(info.stats.sendPacketStats, pktType, success);
            break;
        case kReadOnePktErrCount:
            Bump(info.stats.readOnePktErrCount);
            break;
        default:
            Bump(info.stats.sendPacketStats.packetUnknowCount);
            break;
    }
}

std::string MediaSocket::PacketStatsToString(const PacketStats& ps) {
    return PacketStatsText(ps);
}

// A null out and an invalid type both give kErrParam, a valid type without a record
// kErrNotCreated; in these cases out is left untouched.
int MediaSocket::MediaGetStats(int mediaType, MediaStats* out) {
    const std::string name = GetMediaTypeName(mediaType);
    if (out == nullptr) {
        MS_LOG("ERROR", "MediaGetStats") << "pStats is null! session id: " << sessionId << ", mediaType: " << name;
        return kErrParam;
    }
    if (!IsValidMediaType(mediaType)) {
        MS_LOG("ERROR", "MediaGetStats") << "Invalid param! session id: " << sessionId << ", mediaType: " << name;
        return kErrParam;
    }
    // Holding the shared_ptr keeps the record alive until the copy is done, even if another thread
    // lets go of it meanwhile.
    std::shared_ptr<SocketInfo> info = GetSocketInfoByType(mediaType);
    if (!info) return kErrNotCreated;
    MediaStats snapshot;
    // The live block is read through atomic loads into a local one first. The byte copy to the
    // host then reads memory that no other thread is counting in.
    SnapshotStats(info->stats, snapshot);
    const int ret = memcpy_s(out, sizeof *out, &snapshot, sizeof snapshot);
    if (ret != 0) {
        MS_LOG("ERROR", "MediaGetStats") << "memcpy_s failed! session id: " << sessionId << ", mediaType: " << name
                                         << ", secRet: " << ret;
    }
    return kMediaOk;
}
