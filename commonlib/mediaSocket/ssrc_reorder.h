// Audio RTP reordering: audio arrives over up to four TCP connections, so
// packets of one stream can overtake each other. Per SSRC a small queue
// holds packets that arrived ahead of a missing one and gives up waiting
// once seven are held. Used only on a session's receive thread.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace media {

struct StoredPacket {
    int16_t len;
    uint8_t data[2048];
};

// Receives the packets in the order they leave the queue.
class ReorderSink {
public:
    virtual void Deliver(const uint8_t* payload, int len) = 0;

protected:
    ~ReorderSink() = default;
};

struct SsrcReorder {
    static constexpr int kDepth = 7;

    uint32_t ssrc = 0;
    // Packets ahead of lastSeq, unordered: at most kDepth, so a scan finds
    // the smallest. Slot storage is made when the stream first needs it.
    struct Queued {
        uint16_t seq;
        int slot;
    };
    Queued sortBuffer[kDepth] = {};
    int queued = 0;
    std::unique_ptr<StoredPacket[]> slots;
    uint16_t lastSeq = 0;
    uint64_t lastUse = 0;
};

class SsrcReorderSet {
public:
    // At most this many streams are followed; the least recently used one
    // goes (its queue delivered first) to make room.
    static constexpr int kMaxEntries = 32;
    // A packet this far behind the last delivered one is taken as the
    // stream starting over rather than a late copy.
    static constexpr uint16_t kMaxMisorder = 100;

    SsrcReorderSet();

    // payload is an RTP packet without the private header.
    void Process(const uint8_t* payload, int len, ReorderSink& sink);

    int EntryCount() const { return static_cast<int>(entries_.size()); }
    // Packets waiting for the stream (0 when unknown).
    int QueuedFor(uint32_t ssrc) const;

private:
    SsrcReorder* Find(uint32_t ssrc);
    SsrcReorder& Open(uint32_t ssrc, uint16_t seq, ReorderSink& sink);
    static bool IsQueued(const SsrcReorder& e, uint16_t seq);
    static void Enqueue(SsrcReorder& e, uint16_t seq, const uint8_t* payload, int len);
    static int Smallest(const SsrcReorder& e);
    static void Release(SsrcReorder& e, int index, ReorderSink& sink);
    static void Drain(SsrcReorder& e, ReorderSink& sink);
    static void Flush(SsrcReorder& e, ReorderSink& sink);

    std::vector<SsrcReorder> entries_;
    uint64_t tick_ = 0;
};

}  // namespace media
