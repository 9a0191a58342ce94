// MediaSocket: the receive thread, framing of received bytes, reordering
// and delivery to the host.
#include <cctype>
#include <cstring>
#include <memory>
#include <new>

#include "commonlib/mediaSocket/MediaSocket.h"
#include "commonlib/mediaSocket/media_socket_log.h"
#include "commonlib/mediaSocket/media_stats.h"
#include "commonlib/mediaSocket/recv_framing.h"

using namespace media;

namespace {

constexpr int kPollWaitMs = 10;
constexpr uint32_t kPollErrorPauseMs = 5;
constexpr uint32_t kAllFreePauseMs = 100;
// A readable socket is read until it has nothing more, in reads of this
// size, so that a backlog on one connection is framed in one go rather
// than a few packets per pass; at most kMaxReadsPerPass reads, so that
// the other connections get their turn.
constexpr int kReadLen = 64 * 1024;
constexpr int kMaxReadsPerPass = 16;

// A pattern must itself be lower case, because CheckDirtyData lowers the received bytes and not
// the pattern.
struct DirtyDataReason {
    int errorCode;
    const char* pattern;
    int eventId;
};
// Texts a server or a proxy in between sends instead of media, matched in
// lower case.
constexpr DirtyDataReason kDirtyData[] = {
    {403, "403 forbidden", kEventForbidden},
    {403, "403forbidden", kEventForbidden},
};

}  // namespace

class MediaSocket::RecvSink final : public RecvFramingSink {
public:
    RecvSink(MediaSocket& ms, const std::shared_ptr<SocketInfo>& info) : ms_(ms), info_(info) {}

    void OnPacket(SockChan& chan, const uint8_t* pkt, int len) override { ms_.DeliverPacket(info_, chan, pkt, len); }

    void OnLengthError(SockChan& chan, int headLen, int failedSize, int pktType) override {
        if (CountFormPasses(Load(chan.stats.recvPacketStats.packetErrCount))) {
            MS_LOG("WARN", "PutRecvBuffer")
                << "packet length error! session id: " << ms_.sessionId << ", len: " << headLen
                << ", currSize: " << failedSize << info_->RecvStatsToString();
        }
        UpdateRecvStats(*info_, chan, kPacketStats, pktType, false);
    }

    void OnDataLoss(SockChan& chan) override {
        if (CountFormPasses(Load(chan.stats.dataLoss))) {
            MS_LOG("WARN", "PutRecvBuffer")
                << "data loss; session id: " << ms_.sessionId << ", " << info_->RecvStatsToString();
        }
        UpdateRecvStats(*info_, chan, kDataLoss, 0, false);
        ms_.CheckDirtyData(chan);
    }

    void OnReadHeadError(SockChan& chan) override {
        if (CountFormPasses(Load(chan.stats.readHeadErrCount))) {
            MS_LOG("WARN", "PutRecvBuffer")
                << "read head error! session id: " << ms_.sessionId << ", " << info_->RecvStatsToString();
        }
        UpdateRecvStats(*info_, chan, kReadHeadErrCount, 0, false);
    }

    void OnWriteBufferError(SockChan& chan) override { UpdateRecvStats(*info_, chan, kWriteBufferErrCount, 0, false); }

private:
    MediaSocket& ms_;
    const std::shared_ptr<SocketInfo>& info_;
};

int MediaSocket::SocketRecvThread() {
    MS_LOG("INFO", "SocketRecvThread") << "SocketRecvThread enter. session id: " << sessionId;
    DREM_PthreadSetName("TCPSocketRecvThread");
    // Made once: the data path allocates nothing.
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kReadLen]());
    if (!buffer) {
        MS_LOG("ERROR", "SocketRecvThread") << "no read buffer, session id: " << sessionId;
        return 0;
    }
    DREM_PollFd table[kFdsCount];
    while (recvThreadRunning.load()) {
        GetFds(table);
        const int ready = DREM_Poll(table, kFdsCount, kPollWaitMs);
        if (ready < 0) {
            if (CountFormPasses(pollErrCount.load())) {
                MS_LOG("WARN", "SocketRecvThread")
                    << "session id: " << sessionId << ", nready: " << ready << ", errno: " << DREM_GetLastSocketErr();
            }
            pollErrCount.fetch_add(1);
            PauseRecv(kPollErrorPauseMs);
        } else if (ready > 0) {
            int freeEntries = 0;
            for (int i = 0; i < kFdsCount; ++i) {
                if (table[i].fd == -1) {
                    ++freeEntries;
                    continue;
                }
                RecvFromEntry(i, table[i], buffer.get());
            }
            if (freeEntries == kFdsCount) PauseRecv(kAllFreePauseMs);
        }
        if (parkedCount.load() > 0) RetryParked();
    }
    MS_LOG("INFO", "SocketRecvThread") << "SocketRecvThread leave. session id: " << sessionId;
    return 0;
}

void MediaSocket::RecvFromEntry(int index, const DREM_PollFd& entry, uint8_t* buf) {
    const int fd = entry.fd;
    const short ev = entry.revents;
    const bool readable = (ev & kPollReadable) != 0;
    if (!readable && !(ev & DREM_POLLHUP)) {
        if (ev == 0) return;
        const uint32_t before = pollErrCount.fetch_add(1);
        if (CountFormPasses(before)) {
            MS_LOG("WARN", "SocketRecvThread")
                << "recv poll failed, session id: " << sessionId << ", revents: " << ev << ", errCount: " << before + 1;
        }
        return;
    }
    std::shared_ptr<SocketInfo> info;
    SockChan* chan = nullptr;
    uint32_t gen = 0;
    for (int reads = 0; reads < kMaxReadsPerPass; ++reads) {
        int r = 0;
        int err = 0;
        int sysErr = 0;
        {
            std::shared_lock<std::shared_mutex> lock(fdMutex);
            // The entry changed since the poll: its socket may be closed and
            // the number reused by now.
            if (fds[static_cast<size_t>(index)].fd.load() != fd) return;
            if (reads == 0) {
                info = GetSocketInfoByFd(fd);
                if (info) {
                    chan = &GetSockChanByFd(info, fd);
                    gen = chan->gen.load();
                }
            } else if (chan->gen.load() != gen) {
                return;  // a new connection: its own poll reports it
            }
            r = DREM_Recv(fd, buf, kReadLen, 0);
            if (r <= 0) {
                err = DREM_GetLastSocketErr();
                sysErr = DREM_GetLastErr();
            }
        }
        // The socket was on its way out while it was read: what it gave belongs
        // to nobody any more.
        if (chan == nullptr || chan == &GetSockChanByFd(nullptr, -1)) return;
        if (readable && r > 0) {
            PutRecvBufferOn(info, *chan, gen, buf, r);
            // A short read took all the socket had.
            if (r < kReadLen) return;
            continue;
        }
        // Emptied by the reads before: nothing went wrong.
        if (reads > 0 && r < 0 && err == DREM_WSAEWOULDBLOCK) return;
        if (readable) {
            const uint32_t before = recvErrCount.fetch_add(1);
            if (CountFormPasses(before) && TimeFormPasses(lastRecvErrLogTime, LogTimeRule::MoreThan1000)) {
                MS_LOG("WARN", "SocketRecvThread")
                    << "recv failed, session id: " << sessionId << ", error: " << sysErr << ", lastError: " << err
                    << ", errCount: " << before + 1 << ", recvLen: " << r;
            }
        }
        CheckAndReCreateChan(info, *chan, gen, ev, r, err);
        return;
    }
}

// Entry for a caller that knows only the descriptor. It looks up record and channel, then joins
// the path the receive thread uses.
int MediaSocket::PutRecvBuffer(int fd, const uint8_t* data, int len) {
    std::shared_ptr<SocketInfo> info = GetSocketInfoByFd(fd);
    if (!info) {
        MS_LOG("ERROR", "PutRecvBuffer") << "not found socket! session id: " << sessionId << ", fd: " << fd;
        return kErrUnknownChannel;
    }
    SockChan& chan = GetSockChanByFd(info, fd);
    // The lookup returns a reference even when nothing matches, so an fd of -1 is the sign that no
    // live channel was found.
    if (chan.fd.load() == -1) {
        MS_LOG("ERROR", "PutRecvBuffer") << "not found socket channel! session id: " << sessionId << ", fd: " << fd;
        return kErrUnknownChannel;
    }
    return PutRecvBufferOn(info, chan, chan.gen.load(), data, len);
}

int MediaSocket::PutRecvBufferOn(const std::shared_ptr<SocketInfo>& info, SockChan& chan, uint32_t gen,
                                 const uint8_t* data, int len) {
    // Bytes read from a connection the channel no longer has.
    if (chan.gen.load() != gen) return kMediaOk;
    uint32_t ringGen = 0;
    std::shared_ptr<RingBuffer> ring = info->RecvRing(chan, &ringGen);
    if (!ring) {
        MS_LOG("WARN", "PutRecvBuffer") << "recvBuffer is null.session id: " << sessionId << ", ";
        try {
            info->SetRecvRing(chan, std::make_shared<RingBuffer>(kFallbackRingSize));
        } catch (const std::bad_alloc&) {
            return kErrAlloc;
        }
        // Fetched back instead of using the pointer just made, because ringGen must belong to the
        // very ring that is framed. Another thread may have set a different ring in between.
        ring = info->RecvRing(chan, &ringGen);
        if (!ring) return kErrAlloc;
    }
    if (ringGen != chan.framedRingGen) {
        // A replaced ring: what was pending belongs to the old one.
        chan.framedRingGen = ringGen;
        chan.pktLen = 0;
    }
    // The exchange reads and clears the request in one step, so a reset asked for later is kept
    // for the next call. The clearing itself happens here, in the code that works on the ring, and
    // the half-read packet goes with it.
    if (chan.recvReset.exchange(false)) {
        ring->Clear();
        chan.pktLen = 0;
    }
    RecvSink sink(*this, info);
    return FrameRecvBytes(*ring, chan, data, len, sink);
}

void MediaSocket::DeliverPacket(const std::shared_ptr<SocketInfo>& info, SockChan& chan, const uint8_t* pkt, int len) {
    const MediaRecvCallback cb = info->recvCallback.load();
    // Without a callback the packet goes, uncounted; it is never handed to
    // a callback set later.
    if (cb == nullptr) return;
    const int pktType = pkt[2];
    const int mediaType = pkt[3];
    if (mediaType == kMediaAudio && pktType == 0) {
        SortBufferProcess(pkt + kHeadSize, len - kHeadSize, info, 0);
    } else {
        cb(sessionId, pktType, mediaType, pkt + kHeadSize, len - kHeadSize);
    }
    UpdateRecvStats(*info, chan, kPacketStats, pktType, true);
}

void MediaSocket::SortBufferProcess(const uint8_t* payload, int len, const std::shared_ptr<SocketInfo>& info,
                                    int pktType) {
    struct Sink final : ReorderSink {
        Sink(uint32_t id, SocketInfo& rec, int type) : sessionId(id), info(rec), pktType(type) {}
        void Deliver(const uint8_t* p, int l) override {
            // Read anew for each packet released, so a callback changed or cleared while Process
            // runs takes effect from the next packet.
            const MediaRecvCallback cb = info.recvCallback.load();
            if (cb != nullptr) cb(sessionId, pktType, info.mediaType.load(), p, l);
        }
        uint32_t sessionId;
        SocketInfo& info;
        int pktType;
    } sink(sessionId, *info, pktType);
    info->ssrcReorders.Process(payload, len, sink);
}

// Looks for a known refusal text and raises one event: the row's event with its error code on a
// match, otherwise kEventDirtyData with the number of bytes. For "HTTP/1.1 403 Forbidden" the
// match is at offset 9 and the event carries 403.
int MediaSocket::CheckDirtyData(SockChan& chan) {
    std::shared_ptr<SocketInfo> info = RecordOfChan(chan);
    if (!info) return kErrFailed;
    const uint32_t len = std::min<uint32_t>(chan.dirtyLen, sizeof chan.dirtyBuf);
    MS_LOG("WARN", "CheckDirtyData") << "CheckDirtyData. session id: " << sessionId
                                     << ", mediaType: " << GetMediaTypeName(chan.mediaType.load())
                                     << ", dirtyDataLen: " << len;
    // Lowers the channel's own buffer in place, so the original case is gone afterwards.
    for (uint32_t i = 0; i < len; ++i)
        chan.dirtyBuf[i] = static_cast<uint8_t>(std::tolower(static_cast<unsigned char>(chan.dirtyBuf[i])));
    for (uint32_t p = 0; p < len; ++p) {
        for (const auto& row : kDirtyData) {
            const size_t plen = std::strlen(row.pattern);
            // The length test must come first, or memcmp would read past the saved bytes: with 20
            // bytes and p at 10, only 10 remain and the 13-character pattern is skipped. As p is
            // below len, the subtraction cannot wrap.
            if (plen > len - p || std::memcmp(chan.dirtyBuf + p, row.pattern, plen) != 0) continue;
            DoEventCallbackOfSockChan(chan, MediaEvent{row.eventId, row.errorCode});
            MS_LOG("WARN", "CheckDirtyData") << "CheckDirtyData reason: [" << row.pattern << "]";
            return kMediaOk;
        }
    }
    DoEventCallbackOfSockChan(chan, MediaEvent{kEventDirtyData, static_cast<int>(len)});
    return kMediaOk;
}

int MediaSocket::MediaRegisterRecvCallback(int mediaType, MediaRecvCallback cb) {
    const std::string name = GetMediaTypeName(mediaType);
    MS_LOG("INFO", "MediaRegisterRecvCallback")
        << "register recv callback start. session id: " << sessionId << ", mediaType: " << name;
    int refused = kMediaOk;
    std::shared_ptr<SocketInfo> info = RecordFor(mediaType, "MediaRegisterRecvCallback", refused);
    if (!info) return refused;
    // A null callback is accepted; DeliverPacket then drops the packets of this media type.
    info->recvCallback.store(cb);
    MS_LOG("INFO", "MediaRegisterRecvCallback")
        << "register recv callback succ. session id: " << sessionId << ", mediaType: " << name;
    return kMediaOk;
}

// ---------------------------------------------------------------- ring sizes

int MediaSocket::MediaSetChannelBufSize(int mediaType, int size) {
    int refused = kMediaOk;
    std::shared_ptr<SocketInfo> info = RecordFor(mediaType, "MediaSetChannelBufSize", refused);
    if (!info) return refused;
    // An odd size is clamped, not refused: zero or a negative value becomes kMinChannelBufSize.
    SetRingSizes(*info, std::min(std::max(size, kMinChannelBufSize), kMaxChannelBufSize));
    return kMediaOk;
}

// Gives every receive ring and the send ring the new capacity. A ring that already has it is left
// alone and keeps its contents; a replaced ring takes its unread bytes or queued packets with it.
void MediaSocket::SetRingSizes(SocketInfo& info, int size) {
    for (auto& chan : info.sockMgr) {
        uint32_t ringGen = 0;
        std::shared_ptr<RingBuffer> ring = info.RecvRing(chan, &ringGen);
        if (ring && ring->Capacity() == size) continue;
        // The receive thread keeps the ring it works on until it is done
        // and starts the new one with no packet pending.
        info.SetRecvRing(chan, std::make_shared<RingBuffer>(size));
    }
    std::shared_ptr<RingBuffer> fresh;
    {
        std::lock_guard<std::mutex> lock(info.sendMutex);
        if (info.sendBuffer && info.sendBuffer->Capacity() == size) return;
    }
    // Allocated between the two locked sections, so that MediaSend and the send thread do not wait
    // on sendMutex for the allocation.
    fresh = std::make_shared<RingBuffer>(size);
    std::shared_ptr<RingBuffer> old;
    {
        std::lock_guard<std::mutex> lock(info.sendMutex);
        old.swap(info.sendBuffer);
        info.sendBuffer = std::move(fresh);
    }
    // The queued packets go with the old ring, outside the lock.
}
