/*
 * Holds the shared parts of a media type's record: its server target, the receive rings of its
 * channels and the text of its statistics. The target and the ring pointers are handed out as
 * copies made under their own mutexes, so callers work on without holding a lock. The statistics
 * are read without one, through atomic loads.
 */
#include "commonlib/mediaSocket/socket_info.h"

#include "commonlib/mediaSocket/media_socket_log.h"
#include "commonlib/mediaSocket/media_stats.h"

using media::Load;

// The channel list gets its final size here; SockChan holds atomics and cannot be moved, so the
// vector cannot grow later. A negative count becomes 0 instead of a huge size_t.
SocketInfo::SocketInfo(int channels) : sockMgr(static_cast<size_t>(channels > 0 ? channels : 0)) {}

SocketInfo::~SocketInfo() {
    MEDIA_LOG("INFO", media::kMediaSocketLogFile, "SocketInfo::~SocketInfo")
        << "~SocketInfo, mediaType: " << media::MediaTypeName(mediaType.load()) << "; " << RecvStatsToString()
        << SendStatsToString() << ", reCreateChannelCount: " << reCreateChannelCount.load();
}

// Returning a copy keeps address, port and domain from the same SetServer call together.
ServerTarget SocketInfo::GetServer() const {
    std::lock_guard<std::mutex> lock(serverMutex);
    return server;
}

void SocketInfo::SetServer(const std::string& addr, uint16_t port, const std::string& domain) {
    std::lock_guard<std::mutex> lock(serverMutex);
    server.serverAddr = addr;
    server.port = port;
    server.serverDomain = domain;
}

// The returned reference keeps the ring alive after SetRecvRing has replaced it. A changed count
// tells the holder that its ring is outdated.
std::shared_ptr<RingBuffer> SocketInfo::RecvRing(SockChan& chan, uint32_t* ringGen) {
    std::lock_guard<std::mutex> lock(ringMutex);
    if (ringGen != nullptr) *ringGen = chan.recvRingGen.load();
    return chan.recvBuffer;
}

void SocketInfo::SetRecvRing(SockChan& chan, std::shared_ptr<RingBuffer> ring) {
    std::lock_guard<std::mutex> lock(ringMutex);
    chan.recvBuffer = std::move(ring);
    // Raised under the same lock as the swap, so RecvRing cannot pair the new ring with the old
    // count.
    chan.recvRingGen.fetch_add(1);
}

// Tests by address: a copy of a channel's values elsewhere would not count as owned.
bool SocketInfo::Owns(const SockChan& chan) const {
    return !sockMgr.empty() && &chan >= sockMgr.data() && &chan < sockMgr.data() + sockMgr.size();
}

namespace {

std::string RecvBlockText(const MediaStats& s) {
    return "writeBufferErrCount: " + std::to_string(Load(s.writeBufferErrCount)) +
           ", readHeadErrCount: " + std::to_string(Load(s.readHeadErrCount)) +
           ", dataLoss: " + std::to_string(Load(s.dataLoss)) + media::PacketStatsText(s.recvPacketStats);
}

std::string SendBlockText(const MediaStats& s) {
    return "sendCount: " + std::to_string(Load(s.sendCount)) +
           ", sendSuccessCount: " + std::to_string(Load(s.sendSuccessCount)) +
           ", sendErrCount: " + std::to_string(Load(s.sendErrCount)) + media::PacketStatsText(s.sendPacketStats) +
           ", readOnePktErrCount: " + std::to_string(Load(s.readOnePktErrCount)) +
           ", noConnectSendCount: " + std::to_string(Load(s.noConnectSendCount));
}

}  // namespace

// The media type's block comes first, then one per channel; a channel without a socket shows as
// sock -1.
std::string SocketInfo::RecvStatsToString() const {
    std::string s = ", [RECV]: " + RecvBlockText(stats);
    for (const auto& chan : sockMgr)
        s += ", [sock: " + std::to_string(chan.fd.load()) + "], " + RecvBlockText(chan.stats);
    return s;
}

std::string SocketInfo::SendStatsToString() const {
    std::string s = ", [SEND]: " + SendBlockText(stats);
    for (const auto& chan : sockMgr)
        s += ", [sock: " + std::to_string(chan.fd.load()) + "], " + SendBlockText(chan.stats);
    return s;
}
