// MediaSocket: queuing packets, the send thread, and the send-side exports.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "commonlib/mediaSocket/MediaSocket.h"
#include "commonlib/mediaSocket/media_socket_log.h"
#include "commonlib/mediaSocket/media_stats.h"

using namespace media;

namespace {

constexpr uint32_t kIdlePauseMs = 5;
// Packets one round of the send thread takes from a type at most, few
// enough that the other types still get their turn soon. A type with one
// channel sends them in one gathered write.
constexpr int kMaxBatch = 32;
// With several channels the packets still go round robin, and each
// channel gets at most this many of a round's packets in one write: a
// receiver that reads one connection after the other then holds at most
// (channels - 1) x 2 packets ahead of the next one, below the seven at
// which audio reordering gives up on a missing packet.
constexpr int kMaxPerChannel = 2;

// Packets a round takes from a type with n channels.
int BatchSize(size_t n) {
    if (n <= 1) return kMaxBatch;
    return static_cast<int>(std::min<size_t>(n * kMaxPerChannel, kMaxBatch));
}
constexpr int kSendTries = 5;
constexpr uint32_t kInterruptPauseMs = 5;

// Shared by the send threads of all sessions.
std::atomic<uint32_t> g_wsaNotInitCount{0};
std::atomic<uint64_t> g_wsaNotInitTime{0};
std::atomic<uint32_t> g_sendDataErrCount{0};
std::atomic<uint64_t> g_sendDataErrTime{0};

bool IsWouldBlock(int err) {
    return err == DREM_WSAEWOULDBLOCK || err == 11 || err == 10036;
}
bool IsInterrupted(int err) {
    return err == DREM_WSAEINTR || err == 4;
}
bool IsGone(int err) {
    return err == DREM_WSAENOTCONN || err == 32;
}

// A record without channels counts as not connected.
bool AnyConnected(const SocketInfo& info) {
    for (const auto& chan : info.sockMgr)
        if (chan.state.load() == kChanConnected) return true;
    return false;
}

// Advances and returns the sequence number of pktType; sendMutex held.
uint32_t NextSeq(uint32_t (&pkgSeq)[kSeqCounterCount], int pktType) {
    const int slot = SeqCounterIndex(pktType);
    // A packet type without a counter gets this marker and advances nothing.
    if (slot < 0) return 0xFFFFFFFFU;
    return ++pkgSeq[slot];
}

}  // namespace

// Each call uses up a number; it is not a way to look at the current one. It takes sendMutex
// itself, so a caller already holding that lock would deadlock and has to use NextSeq.
uint32_t MediaSocket::GetPkgSeq(int pktType, const std::shared_ptr<SocketInfo>& info) {
    if (!info) return 0xFFFFFFFFU;
    std::lock_guard<std::mutex> lock(info->sendMutex);
    return NextSeq(info->pkgSeq, pktType);
}

std::string MediaSocket::PrivateHeadToString(const PrivateHead* ph) {
    return media::PrivateHeadToString(ph);
}

std::string MediaSocket::RtpHeadToString(int pktType, const uint8_t* buf) {
    return media::RtpHeadToString(pktType, buf);
}

// Checks the arguments and puts head and payload into the send ring of the media type. No socket
// is written here; SocketSendThread does that later. So kMediaOk means the packet was queued or,
// with no channel connected, dropped and counted, never that it was sent.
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
    // Comes before the connection test, which returns early: with no socket at all, this event is
    // what asks for a new one.
    if (!HasOpenSockChan(info->sockMgr)) DoEventCallback(info, MediaEvent{kEventReCreate, kErrQueuedNoSocket});
    if (!AnyConnected(*info)) {
        Bump(info->stats.noConnectSendCount);
        return kMediaOk;
    }
    // Looked at again because a socket can go while its channel still reads as connected.
    if (!HasOpenSockChan(info->sockMgr)) return kErrConnGone;

    bool madeRing = false;
    int room = 0;
    int result = kMediaOk;
    {
        // One lock covers the ring, the sequence counters and the packet counts. Head and payload
        // therefore stay next to each other, and packets lie in the ring in the order of their
        // numbers.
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
            // A packet is counted as failed only if its head would have fitted; with less room
            // than that it is refused without being counted here.
            if (room >= kHeadSize) CountPacket(info->stats.sendPacketStats, pktType, false);
        } else {
            uint8_t head[kHeadSize];
            // The number is drawn only once the packet is known to fit, so a refused packet leaves
            // no gap in the sequence.
            WritePrivateHead(head, pktType, mediaType, channel, NextSeq(info->pkgSeq, pktType), len);
            ring.Write(head, kHeadSize);
            if (len > 0) ring.Write(data, len);
            CountPacket(info->stats.sendPacketStats, pktType, true);
        }
    }
    // Logged only now that sendMutex is released, so writing the line does not hold up the send
    // thread or other senders.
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
    // Made once: the data path allocates nothing.
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[static_cast<size_t>(kMaxBatch) * kMaxPacketLen]());
    if (!buffer) {
        MS_LOG("ERROR", "SocketSendThread") << "no send buffer, session id: " << sessionId;
        return 0;
    }
    const uint8_t* pkts[kMaxBatch];
    int lens[kMaxBatch];
    while (sendThreadRunning.load()) {
        sendPending.store(false);
        bool idle = true;
        for (int type = 0; type < kMediaTypeCount; ++type) {
            std::shared_ptr<SocketInfo> info = GetSocketInfoByType(type);
            if (!info || !AnyConnected(*info)) continue;
            const int most = BatchSize(info->sockMgr.size());
            int count = 0;
            int r = 0;
            {
                std::lock_guard<std::mutex> lock(info->sendMutex);
                if (!info->sendBuffer || info->sendBuffer->Used() == 0) continue;
                RingBuffer& ring = *info->sendBuffer;
                do {
                    uint8_t* at = buffer.get() + static_cast<size_t>(count) * kMaxPacketLen;
                    r = ring.ReadOnePkt(at, kMaxPacketLen);
                    if (r < 1) break;
                    pkts[count] = at;
                    lens[count] = r;
                    ++count;
                } while (count < most && ring.Used() > 0);
            }
            idle = false;
            if (count > 0) DoSendBatch(info, pkts, lens, count);
            if (r < 1) {
                if (CountFormPasses(Load(info->stats.readOnePktErrCount))) {
                    MS_LOG("WARN", "SocketSendThread")
                        << "packet error! session id: " << sessionId << ", mediaType: " << GetMediaTypeName(type)
                        << info->SendStatsToString();
                }
                UpdateSendInfoStats(*info, kReadOnePktErrCount, 0, false);
                DoEventCallback(info, MediaEvent{kEventRingCleared, kErrRingShort});
            }
        }
        if (idle) PauseSend(kIdlePauseMs);
    }
    MS_LOG("INFO", "SocketSendThread") << "SocketSendThread leave. session id: " << sessionId;
    return 0;
}

SockChan* MediaSocket::PickSendChan(SocketInfo& info, int* result) {
    auto& chans = info.sockMgr;
    const uint32_t n = static_cast<uint32_t>(chans.size());
    if (n == 0) {
        *result = kErrFailed;
        return nullptr;
    }
    uint32_t& rr = info.rrIndex;
    rr %= n;
    uint32_t passed = 0;
    for (; passed < n; ++passed) {
        SockChan& c = chans[rr];
        const uint32_t state = c.state.load();
        if (c.fd.load() != -1 && state == kChanConnected) break;
        if (state != kChanConnecting) DoEventCallbackOfSockChan(c, MediaEvent{kEventReCreate, kErrChanNotConnected});
        rr = (rr + 1) % n;
    }
    *result = kErrNotCreated;
    if (passed == n) return nullptr;
    SockChan& chan = chans[rr];
    rr = (rr + 1) % n;
    if (chan.fd.load() == -1 || chan.state.load() != kChanConnected) return nullptr;
    return &chan;
}

int MediaSocket::DoSend(const std::shared_ptr<SocketInfo>& info, const uint8_t* pkt, int len) {
    int result = 0;
    SockChan* chan = PickSendChan(*info, &result);
    if (chan == nullptr) return result;
    return SendOnChan(*info, *chan, pkt, len);
}

int MediaSocket::SendOnChan(SocketInfo& info, SockChan& chan, const uint8_t* pkt, int len) {
    const int fd = chan.fd.load();
    if (chan.sendRestLen > 0) {
        // The channel's stream must carry the rest of its last packet
        // before anything else.
        const int fr = FlushSendRest(chan, fd);
        if (fr < 0) return HandleSendResult(info, chan, fd, pkt, len, fr, 0);
    }
    uint32_t gen = 0;
    const int r = SendData(chan, fd, pkt, len, &gen);
    return HandleSendResult(info, chan, fd, pkt, len, r, gen);
}

void MediaSocket::DoSendBatch(const std::shared_ptr<SocketInfo>& info, const uint8_t* const* pkts, const int* lens,
                              int count) {
    if (count <= 1) {
        if (count == 1) DoSend(info, pkts[0], lens[0]);
        return;
    }
    // Each packet takes the channel it would take alone, with the same
    // events for the channels passed over; a packet without one is dropped
    // as DoSend drops it.
    SockChan* chanOf[kMaxBatch];
    for (int i = 0; i < count; ++i) {
        int result = 0;
        chanOf[i] = PickSendChan(*info, &result);
    }
    bool done[kMaxBatch] = {};
    for (int first = 0; first < count; ++first) {
        if (done[first] || chanOf[first] == nullptr) continue;
        SockChan& chan = *chanOf[first];
        const uint8_t* groupPkts[kMaxBatch];
        int groupLens[kMaxBatch];
        int n = 0;
        for (int i = first; i < count; ++i) {
            if (chanOf[i] != &chan) continue;
            groupPkts[n] = pkts[i];
            groupLens[n] = lens[i];
            ++n;
            done[i] = true;
        }
        SendGroupOnChan(info, chan, groupPkts, groupLens, n);
    }
}

void MediaSocket::SendGroupOnChan(const std::shared_ptr<SocketInfo>& record, SockChan& chan, const uint8_t* const* pkts,
                                  const int* lens, int count) {
    SocketInfo& info = *record;
    // The failure of an earlier packet may have re-created or closed the
    // channel since the packets were picked: a packet that finds it so is
    // picked again, as it would be alone.
    const auto canSend = [&chan] { return chan.fd.load() != -1 && chan.state.load() == kChanConnected; };
    if (!canSend()) {
        for (int i = 0; i < count; ++i) DoSend(record, pkts[i], lens[i]);
        return;
    }
    int next = 0;
    const int fd = chan.fd.load();
    bool restFlushed = true;
    if (count > 1 && chan.sendRestLen > 0) {
        const int fr = FlushSendRest(chan, fd);
        if (fr < 0) {
            HandleSendResult(info, chan, fd, pkts[0], lens[0], fr, 0);
            next = 1;
            restFlushed = false;
        }
    }
    if (count > 1 && restFlushed) {
        DREM_IoVec iov[kMaxBatch];
        int total = 0;
        for (int i = 0; i < count; ++i) {
            iov[i] = DREM_IoVec{pkts[i], lens[i]};
            total += lens[i];
        }
        uint32_t gen = 0;
        const int r = SendDataV(chan, fd, iov, count, total, &gen);
        if (r <= 0) {
            // The first packet meets the failure, as it would alone.
            HandleSendResult(info, chan, fd, pkts[0], lens[0], r, gen);
            next = 1;
        } else {
            int left = r;
            while (next < count && left >= lens[next]) {
                HandleSendResult(info, chan, fd, pkts[next], lens[next], lens[next], gen);
                left -= lens[next];
                ++next;
            }
            if (left > 0) {
                // Cut inside this packet: its rest goes first on the channel.
                HandleSendResult(info, chan, fd, pkts[next], lens[next], left, gen);
                ++next;
            }
        }
    }
    // What the write did not take goes one by one on the same channel while
    // it can send, as each would have gone alone.
    for (; next < count; ++next) {
        if (canSend()) {
            SendOnChan(info, chan, pkts[next], lens[next]);
        } else {
            DoSend(record, pkts[next], lens[next]);
        }
    }
}

int MediaSocket::FlushSendRest(SockChan& chan, int fd) {
    if (chan.sendRestGen != chan.gen.load()) {
        chan.sendRestLen = 0;  // the connection it belonged to is gone
        return 0;
    }
    const int left = chan.sendRestLen - chan.sendRestOff;
    uint32_t gen = 0;
    const int r = SendData(chan, fd, chan.sendRest + chan.sendRestOff, left, &gen, &chan.sendRestGen);
    if (gen != chan.sendRestGen) {
        chan.sendRestLen = 0;  // replaced between the check above and the write
        return 0;
    }
    if (r < 0) return r;
    if (r < left) {
        chan.sendRestOff += r;
        return kErrSendWouldBlock;
    }
    chan.sendRestLen = 0;
    chan.sendRestOff = 0;
    return 0;
}

int MediaSocket::HandleSendResult(SocketInfo& info, SockChan& chan, int fd, const uint8_t* pkt, int len, int r,
                                  uint32_t gen) {
    const auto countOneSend = [&] { UpdateSendStats(info, chan, kSendCount, 0, true); };
    if (r == kErrSendZero) {
        const ServerTarget target = info.GetServer();
        MS_LOG("WARN", "DoSend") << "socket already close, session id: " << sessionId
                                 << ", send; addr: " << target.serverAddr << ":" << target.port << ", sendLen: " << len;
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
    // The connection the write went to, not whatever the channel has now:
    // a socket replaced since must not get the tail of this frame.
    chan.sendRestGen = gen;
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

int MediaSocket::SendOnce(SockChan& chan, int fd, const DREM_IoVec* iov, int count, int* err, uint32_t* gen,
                          const uint32_t* onlyGen) {
    std::shared_lock<std::shared_mutex> lock(fdMutex);
    // Read before the socket: a replacement moves gen on before it closes
    // the old socket, and the close waits for this hold, so a gen read here
    // with fd still the channel's is the generation of that connection.
    *gen = chan.gen.load();
    if (chan.fd.load() != fd || (onlyGen != nullptr && *gen != *onlyGen)) {
        *err = DREM_WSAENOTCONN;  // the channel's socket went meanwhile
        return -1;
    }
    const int r = count == 1 ? DREM_Send(fd, iov[0].base, iov[0].len, 0) : DREM_SendV(fd, iov, count, 0);
    *err = r > 0 ? 0 : DREM_GetLastSocketErr();
    return r;
}

int MediaSocket::SendData(SockChan& chan, int fd, const uint8_t* data, int len, uint32_t* gen,
                          const uint32_t* onlyGen) {
    const DREM_IoVec one{data, len};
    return SendDataV(chan, fd, &one, 1, len, gen, onlyGen);
}

int MediaSocket::SendDataV(SockChan& chan, int fd, const DREM_IoVec* iov, int count, int len, uint32_t* gen,
                           const uint32_t* onlyGen) {
    int tries = kSendTries;
    int code = 0;
    int err = 0;
    uint32_t seenGen = 0;
    uint32_t* const seen = gen != nullptr ? gen : &seenGen;
    for (;;) {
        const int r = SendOnce(chan, fd, iov, count, &err, seen, onlyGen);
        // Another connection than the one asked for: nothing was written.
        if (onlyGen != nullptr && *seen != *onlyGen) return kErrConnGone;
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
        MS_LOG("ERROR", "MediaGetChannelBufSize")
            << "buffer not exist! session id: " << sessionId << ", mediaType: " << name;
        return kErrNoSendRing;
    }
    return used;
}

// Sets the system's socket buffer, not the rings of this class, and only for channels that have a
// socket now; one opened later is not touched by this call.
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
            // Read back because the system may grant a size other than the one asked for; the log
            // shows the granted one.
            DREM_GetSockOpt(fd, DREM_SOL_SOCKET, option, &value, &length);
        }
        text += std::string(", tcp ") + (isRecv != 0 ? "recv" : "send") + " buff len: " + std::to_string(value);
    }
    MS_LOG("INFO", "MediaSetTcpBufSize") << text;
    return kMediaOk;
}
