// MediaSocket: queuing packets, the send thread, and the send-side exports.
#include <cstring>

#include "commonlib/mediaSocket/MediaSocket.h"
#include "commonlib/mediaSocket/media_socket_log.h"
#include "commonlib/mediaSocket/media_stats.h"

using namespace media;

namespace {

constexpr uint32_t kIdlePauseMs = 5;
constexpr int kSendTries = 5;
constexpr uint32_t kInterruptPauseMs = 5;

// Shared by the send threads of all sessions.
std::atomic<uint32_t> g_wsaNotInitCount{0};
std::atomic<uint64_t> g_wsaNotInitTime{0};
std::atomic<uint32_t> g_sendDataErrCount{0};
std::atomic<uint64_t> g_sendDataErrTime{0};

bool IsWouldBlock(int err) { return err == DREM_WSAEWOULDBLOCK || err == 11 || err == 10036; }
bool IsInterrupted(int err) { return err == DREM_WSAEINTR || err == 4; }
bool IsGone(int err) { return err == DREM_WSAENOTCONN || err == 32; }

bool AnyConnected(const SocketInfo& info) {
    for (const auto& chan : info.sockMgr)
        if (chan.state.load() == kChanConnected) return true;
    return false;
}

// Advances and returns the sequence number of pktType; sendMutex held.
uint32_t NextSeq(uint32_t (&pkgSeq)[kSeqCounterCount], int pktType) {
    const int slot = SeqCounterIndex(pktType);
    if (slot < 0) return 0xFFFFFFFFU;
    return ++pkgSeq[slot];
}

}  // namespace

uint32_t MediaSocket::GetPkgSeq(int pktType, const std::shared_ptr<SocketInfo>& info) {
    if (!info) return 0xFFFFFFFFU;
    std::lock_guard<std::mutex> lock(info->sendMutex);
    return NextSeq(info->pkgSeq, pktType);
}

std::string MediaSocket::PrivateHeadToString(const PrivateHead* ph) { return media::PrivateHeadToString(ph); }

std::string MediaSocket::RtpHeadToString(int pktType, const uint8_t* buf) { return media::RtpHeadToString(pktType, buf); }

int MediaSocket::MediaSend(int pktType, int mediaType, const uint8_t* data, int len, uint32_t channel) {
    if (!IsValidMediaType(mediaType)) {
        MS_LOG("ERROR", "MediaSend") << "Invalid param! session id: " << sessionId
                                     << ", mediaType: " << GetMediaTypeName(mediaType);
        return kErrParam;
    }
    // A packet type the header test refuses would make the send thread
    // empty the ring, losing the packets queued with it.
    if (len < 0 || len > kMaxPayloadLen || (data == nullptr && len > 0) || pktType < 0 || pktType > 0xFF ||
        !IsValidPktType(static_cast<uint8_t>(pktType))) {
        MS_LOG("ERROR", "MediaSend") << "Invalid param! session id: " << sessionId
                                     << ", mediaType: " << GetMediaTypeName(mediaType) << ", pktType: " << pktType
                                     << ", len: " << len;
        return kErrParam;
    }
    std::shared_ptr<SocketInfo> info = GetSocketInfoByType(mediaType);
    if (!info) {
        MS_LOG("WARN", "MediaSend") << "sockInfo is nullptr, session id: " << sessionId
                                    << ", mediaType: " << GetMediaTypeName(mediaType);
        return kErrNotCreated;
    }
    if (!HasOpenSockChan(info->sockMgr)) DoEventCallback(info, MediaEvent{kEventReCreate, kErrQueuedNoSocket});
    if (!AnyConnected(*info)) {
        Bump(info->stats.noConnectSendCount);
        return kMediaOk;
    }
    if (!HasOpenSockChan(info->sockMgr)) return kErrConnGone;

    bool madeRing = false;
    int room = 0;
    int result = kMediaOk;
    {
        std::lock_guard<std::mutex> lock(info->sendMutex);
        if (!info->sendBuffer) {
            info->sendBuffer = std::make_shared<RingBuffer>(kFallbackRingSize);
            madeRing = true;
        }
        RingBuffer& ring = *info->sendBuffer;
        room = ring.Free();
        // Whole or not at all: a packet cut short would leave the ring
        // holding bytes that are no packet.
        if (room < kHeadSize + len) {
            result = kErrRingFull;
            if (room >= kHeadSize) CountPacket(info->stats.sendPacketStats, pktType, false);
        } else {
            uint8_t head[kHeadSize];
            WritePrivateHead(head, pktType, mediaType, channel, NextSeq(info->pkgSeq, pktType), len);
            ring.Write(head, kHeadSize);
            if (len > 0) ring.Write(data, len);
            CountPacket(info->stats.sendPacketStats, pktType, true);
        }
    }
    if (madeRing) {
        MS_LOG("WARN", "MediaSend") << "sendBuffer is null! new a sendBuff; session id: " << sessionId
                                    << ", mediaType: " << GetMediaTypeName(mediaType);
    }
    if (result == kMediaOk) {
        WakeSendThread();
    } else if (room < kHeadSize) {
        MS_LOG("WARN", "MediaSend") << "Write Private Header error! session id: " << sessionId
                                    << ", mediaType: " << GetMediaTypeName(mediaType) << ", write len: " << room
                                    << ", len: " << kHeadSize;
    } else {
        MS_LOG("WARN", "MediaSend") << "Write Body error! session id: " << sessionId
                                    << ", mediaType: " << GetMediaTypeName(mediaType)
                                    << ", write len: " << room - kHeadSize << ", len: " << len
                                    << ", realWriteLen:" << room << ", dataLen: " << len;
    }
    return result;
}

int MediaSocket::SocketSendThread() {
    MS_LOG("INFO", "SocketSendThread") << "SocketSendThread enter. session id: " << sessionId;
    uint8_t buffer[kMaxPacketLen] = {};
    while (sendThreadRunning.load()) {
        sendPending.store(false);
        bool idle = true;
        for (int type = 0; type < kMediaTypeCount; ++type) {
            std::shared_ptr<SocketInfo> info = GetSocketInfoByType(type);
            if (!info || !AnyConnected(*info)) continue;
            int r = 0;
            {
                std::lock_guard<std::mutex> lock(info->sendMutex);
                if (!info->sendBuffer || info->sendBuffer->Used() == 0) continue;
                r = info->sendBuffer->ReadOnePkt(buffer, sizeof buffer);
            }
            idle = false;
            if (r < 1) {
                if (CountFormPasses(Load(info->stats.readOnePktErrCount))) {
                    MS_LOG("WARN", "SocketSendThread") << "packet error! session id: " << sessionId
                                                       << ", mediaType: " << GetMediaTypeName(type)
                                                       << info->SendStatsToString();
                }
                UpdateSendInfoStats(*info, kReadOnePktErrCount, 0, false);
                DoEventCallback(info, MediaEvent{kEventRingCleared, kErrRingShort});
            } else {
                DoSend(info, buffer, r);
            }
        }
        if (idle) PauseSend(kIdlePauseMs);
    }
    MS_LOG("INFO", "SocketSendThread") << "SocketSendThread leave. session id: " << sessionId;
    return 0;
}

int MediaSocket::DoSend(const std::shared_ptr<SocketInfo>& info, const uint8_t* pkt, int len) {
    auto& chans = info->sockMgr;
    const uint32_t n = static_cast<uint32_t>(chans.size());
    if (n == 0) return kErrFailed;
    uint32_t& rr = info->rrIndex;
    rr %= n;
    uint32_t passed = 0;
    for (; passed < n; ++passed) {
        SockChan& c = chans[rr];
        const uint32_t state = c.state.load();
        if (c.fd.load() != -1 && state == kChanConnected) break;
        if (state != kChanConnecting) DoEventCallbackOfSockChan(c, MediaEvent{kEventReCreate, kErrChanNotConnected});
        rr = (rr + 1) % n;
    }
    if (passed == n) return kErrNotCreated;
    SockChan& chan = chans[rr];
    rr = (rr + 1) % n;
    const int fd = chan.fd.load();
    if (fd == -1 || chan.state.load() != kChanConnected) return kErrNotCreated;
    if (chan.sendRestLen > 0) {
        // The channel's stream must carry the rest of its last packet
        // before anything else.
        const int fr = FlushSendRest(chan, fd);
        if (fr < 0) return HandleSendResult(*info, chan, fd, pkt, len, fr);
    }
    return HandleSendResult(*info, chan, fd, pkt, len, SendData(chan, fd, pkt, len));
}

int MediaSocket::FlushSendRest(SockChan& chan, int fd) {
    if (chan.sendRestGen != chan.gen.load()) {
        chan.sendRestLen = 0;  // the connection it belonged to is gone
        return 0;
    }
    const int left = chan.sendRestLen - chan.sendRestOff;
    const int r = SendData(chan, fd, chan.sendRest + chan.sendRestOff, left);
    if (r < 0) return r;
    if (r < left) {
        chan.sendRestOff += r;
        return kErrSendWouldBlock;
    }
    chan.sendRestLen = 0;
    chan.sendRestOff = 0;
    return 0;
}

int MediaSocket::HandleSendResult(SocketInfo& info, SockChan& chan, int fd, const uint8_t* pkt, int len, int r) {
    const auto countOneSend = [&] { UpdateSendStats(info, chan, kSendCount, 0, true); };
    if (r == kErrSendZero) {
        const ServerTarget target = info.GetServer();
        MS_LOG("WARN", "DoSend") << "socket already close, session id: " << sessionId << ", send; addr: "
                                 << target.serverAddr << ":" << target.port << ", sendLen: " << len;
        MediaReCreateChannelOfSockChan(chan);
        countOneSend();
        return 0;
    }
    if (r == kErrSendWouldBlock || r == kErrConnGone) {
        const uint32_t count = Load(chan.stats.sendErrCount);
        if (CountFormPasses(count) &&
            TimeFormPasses(TimeRef(chan.stats.lastSendErrLogTime), LogTimeRule::AtLeast1000)) {
            MS_LOG("WARN", "DoSend") << "send data EWOULDBLOCK error! session id: " << sessionId << ", ret: " << r
                                     << ", sendErrCount : " << count;
        }
        UpdateSendStats(info, chan, kSendErrCount, 0, false);
        DoEventCallbackOfSockChan(chan, MediaEvent{kEventSendFailed, r});
        countOneSend();
        return 0;
    }
    if (r == kErrWsaNotInitialised) {
        const uint32_t count = g_wsaNotInitCount.load();
        if (CountFormPasses(count)) {
            const uint64_t last = g_wsaNotInitTime.load();
            if (TimeFormPasses(g_wsaNotInitTime, LogTimeRule::AtLeast1000)) {
                MS_LOG("ERROR", "DoSend") << "WSANOTINITIALISED error! session id: " << sessionId
                                          << ", currTime: " << g_wsaNotInitTime.load() << ", lastTime: " << last;
            }
            DREM_InitSocket();
        }
        g_wsaNotInitCount.fetch_add(1);
        countOneSend();
        return 0;
    }
    if (r < 0) {
        const uint32_t count = Load(chan.stats.sendErrCount);
        if (CountFormPasses(count) &&
            TimeFormPasses(TimeRef(chan.stats.lastSendErrLogTime), LogTimeRule::AtLeast1000)) {
            const ServerTarget target = info.GetServer();
            MS_LOG("WARN", "DoSend") << "send data error! session id: " << sessionId << ", sock: " << fd
                                     << ", addr: " << target.serverAddr << ":" << target.port << ", sendLen: " << len
                                     << ", errcode: " << r
                                     << PrivateHeadToString(reinterpret_cast<const PrivateHead*>(pkt))
                                     << ", sendErrCount: " << count;
        }
        UpdateSendStats(info, chan, kSendErrCount, 0, false);
        countOneSend();
        return 0;
    }
    UpdateSendStats(info, chan, kSendSuccessCount, 0, true);
    if (r == len) {
        countOneSend();
        return r;
    }
    // Keep the rest for the channel's next turn, so the peer never sees a
    // torn frame.
    std::memcpy(chan.sendRest, pkt + r, static_cast<size_t>(len - r));
    chan.sendRestLen = len - r;
    chan.sendRestOff = 0;
    chan.sendRestGen = chan.gen.load();
    const uint32_t count = Load(chan.stats.sendLenErrorCount);
    if (CountFormPasses(count) && TimeFormPasses(TimeRef(chan.stats.lastSendErrLogTime), LogTimeRule::AtLeast1000)) {
        MS_LOG("WARN", "DoSend") << "tcp sendbuff full error! session id: " << sessionId << ", sendLen: " << len
                                 << ", tx: " << r << ", sendLenErrorCount : " << count;
    }
    UpdateSendStats(info, chan, kSendLenErrorCount, 0, false);
    DoEventCallbackOfSockChan(chan, MediaEvent{kEventSendFailed, kErrSendWouldBlock});
    countOneSend();
    return r;
}

int MediaSocket::SendOnce(SockChan& chan, int fd, const uint8_t* data, int len, int* err) {
    std::shared_lock<std::shared_mutex> lock(fdMutex);
    if (chan.fd.load() != fd) {
        *err = DREM_WSAENOTCONN;  // the channel's socket went meanwhile
        return -1;
    }
    const int r = DREM_Send(fd, data, len, 0);
    *err = r > 0 ? 0 : DREM_GetLastSocketErr();
    return r;
}

int MediaSocket::SendData(SockChan& chan, int fd, const uint8_t* data, int len) {
    int tries = kSendTries;
    int code = 0;
    int err = 0;
    for (;;) {
        const int r = SendOnce(chan, fd, data, len, &err);
        if (r != -1 && r != 0) return r;
        if (r == 0) {
            MS_LOG("WARN", "SendData") << "send data error! session id: " << sessionId
                                       << ", send size is 0, errno: " << err << ", ret: " << kErrSendZero;
            return kErrSendZero;
        }
        if (IsWouldBlock(err)) return kErrSendWouldBlock;
        if (!IsInterrupted(err)) break;
        --tries;
        code = kErrSendInterrupted;
        MS_LOG("WARN", "SendData") << "send data error! session id: " << sessionId << ", EINTR errno: " << err;
        DREM_SleepMs(kInterruptPauseMs);
        if (tries == 0) return kErrSendInterrupted;
    }
    if (IsGone(err)) {
        code = kErrConnGone;
    } else if (err == DREM_WSANOTINITIALISED) {
        code = kErrWsaNotInitialised;
    } else {
        code = code == kErrSendInterrupted ? kErrSendInterrupted : kErrSendOther;
    }
    if (CountFormPasses(g_sendDataErrCount.load()) && TimeFormPasses(g_sendDataErrTime, LogTimeRule::MoreThan1000)) {
        MS_LOG("WARN", "SendData") << "send data error! session id: " << sessionId << ", errno: " << err
                                   << ", sock: " << fd << ", sendSize: " << -1 << ", sendLen: " << len
                                   << ", tryCount: " << tries << ", ret: " << code;
    }
    g_sendDataErrCount.fetch_add(1);
    return code;
}

int MediaSocket::MediaGetChannelBufSize(int mediaType) {
    const std::string name = GetMediaTypeName(mediaType);
    int refused = kMediaOk;
    std::shared_ptr<SocketInfo> info = RecordFor(mediaType, "MediaGetChannelBufSize", refused);
    if (!info) return refused;
    int used = -1;
    {
        std::lock_guard<std::mutex> lock(info->sendMutex);
        if (info->sendBuffer) used = info->sendBuffer->Used();
    }
    if (used < 0) {
        MS_LOG("ERROR", "MediaGetChannelBufSize") << "buffer not exist! session id: " << sessionId << ", mediaType: " << name;
        return kErrNoSendRing;
    }
    return used;
}

int MediaSocket::MediaSetTcpBufSize(int mediaType, int size, int isRecv) {
    const std::string name = GetMediaTypeName(mediaType);
    int refused = kMediaOk;
    std::shared_ptr<SocketInfo> info = RecordFor(mediaType, "MediaSetTcpBufSize", refused);
    if (!info) return refused;
    const int option = isRecv != 0 ? DREM_SO_RCVBUF : DREM_SO_SNDBUF;
    std::string text = "MediaSetTcpBufSize session id: " + std::to_string(sessionId) + ", mediaType: " + name;
    for (auto& chan : info->sockMgr) {
        int value = 0;
        {
            std::shared_lock<std::shared_mutex> lock(fdMutex);
            const int fd = chan.fd.load();
            if (fd == -1) continue;
            DREM_SetSockOpt(fd, DREM_SOL_SOCKET, option, &size, sizeof size);
            int length = sizeof value;
            DREM_GetSockOpt(fd, DREM_SOL_SOCKET, option, &value, &length);
        }
        text += std::string(", tcp ") + (isRecv != 0 ? "recv" : "send") + " buff len: " + std::to_string(value);
    }
    MS_LOG("INFO", "MediaSetTcpBufSize") << text;
    return kMediaOk;
}
