// Records of a media session: SocketInfo per media type, SockChan per TCP
// channel. Fields touched by several threads (the host's, the session's
// receive and send threads, connect threads) are atomic or guarded by the
// mutex named beside them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "commonlib/mediaSocket/RingBuffer.h"
#include "commonlib/mediaSocket/media_types.h"
#include "commonlib/mediaSocket/private_head.h"
#include "commonlib/mediaSocket/ssrc_reorder.h"
#include "zel/media.h"

struct SockChan {
    std::atomic<int> fd{-1};
    std::atomic<uint32_t> state{media::kChanClosed};
    std::atomic<uint32_t> reCreateChannelCount{0};
    std::atomic<uint64_t> lastReCreateTime{0};
    std::atomic<int> mediaType{media::kMediaTypeUnset};
    std::atomic<uint16_t> localPort{0};
    // Written by the channel's connect thread, read after it was joined.
    int connectResult = 0;
    // Swapped under the record's ringMutex; the receive thread works on a
    // reference of its own.
    std::shared_ptr<RingBuffer> recvBuffer;
    // Framing state, receive thread only.
    uint8_t pktBuf[media::kMaxPacketLen] = {};
    uint16_t pktLen = 0;
    uint8_t dirtyBuf[media::kMaxPacketLen] = {};
    uint32_t dirtyLen = 0;
    MediaStats stats = {};

    // Changes whenever the channel's socket changes, so a thread that read
    // the socket earlier can tell that its bytes or its packet rest belong
    // to a connection that is gone.
    std::atomic<uint32_t> gen{0};
    // Set by a connect; the receive thread then drops the framing state
    // before it frames bytes of the new connection.
    std::atomic<bool> recvReset{false};
    // Counts ring replacements; the receive thread resets its framing when
    // its ring was replaced.
    std::atomic<uint32_t> recvRingGen{0};
    uint32_t framedRingGen = 0;
    // A hang-up whose re-creation was refused: the channel is out of the
    // poll set until the receive thread retries it.
    std::atomic<bool> parked{false};
    std::atomic<int> parkedErr{0};
    uint32_t parkedGen = 0;
    // Send thread only: the unsent rest of a packet that went out in part,
    // finished before the channel's next packet.
    uint8_t sendRest[media::kMaxPacketLen] = {};
    int sendRestLen = 0;
    int sendRestOff = 0;
    uint32_t sendRestGen = 0;

    // A new socket (or none) for the channel.
    void SetSocket(int newFd) {
        fd.store(newFd);
        gen.fetch_add(1);
    }
};

struct ServerTarget {
    std::string serverAddr;
    std::string serverDomain;
    uint16_t port = 0;
};

struct SocketInfo {
    explicit SocketInfo(int channels);
    ~SocketInfo();
    SocketInfo(const SocketInfo&) = delete;
    SocketInfo& operator=(const SocketInfo&) = delete;

    std::vector<SockChan> sockMgr;
    // serverAddr, serverDomain and port, under serverMutex.
    ServerTarget server;
    std::atomic<int> mediaType{media::kMediaTypeUnset};
    std::atomic<MediaEventCallback> eventCallback{nullptr};
    std::atomic<uint32_t> reCreateChannelCount{0};
    std::atomic<uint64_t> lastReCreateTime{0};
    std::atomic<MediaRecvCallback> recvCallback{nullptr};
    // Receive thread only.
    media::SsrcReorderSet ssrcReorders;
    // Send thread only.
    uint32_t rrIndex = 0;
    // sendBuffer (the pointer and the ring) and pkgSeq under sendMutex.
    std::shared_ptr<RingBuffer> sendBuffer;
    std::mutex sendMutex;
    uint32_t pkgSeq[media::kSeqCounterCount] = {};
    MediaStats stats = {};

    mutable std::mutex serverMutex;
    // Guards the channels' recvBuffer pointers.
    std::mutex ringMutex;
    // One structural operation (connect, re-creation, close of sockets) at
    // a time. Claimed, never waited for, so a host callback made during an
    // operation may call any export.
    std::atomic<int> busy{0};
    // Set once the type was closed: its sockets are closed by whoever holds
    // or next claims busy, and nothing arms its channels any more.
    std::atomic<bool> closed{false};

    ServerTarget GetServer() const;
    void SetServer(const std::string& addr, uint16_t port, const std::string& domain);
    // The channel's ring and its replacement count, read together.
    std::shared_ptr<RingBuffer> RecvRing(SockChan& chan, uint32_t* ringGen = nullptr);
    void SetRecvRing(SockChan& chan, std::shared_ptr<RingBuffer> ring);
    bool Owns(const SockChan& chan) const;

    std::string RecvStatsToString() const;
    std::string SendStatsToString() const;
};
