#include "commonlib/mediaSocket/ssrc_reorder.h"

#include <new>

#include "commonlib/mediaSocket/media_log_stream.h"
#include "platform/vardex/vardex.h"

namespace media {

namespace {
constexpr const char* kLogFile = "commonlib\\mediaSocket\\MediaSocket";
constexpr int kRtpFixedHeader = 12;
constexpr int kStoredMax = static_cast<int>(sizeof(StoredPacket::data));

uint16_t Be16(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
uint32_t Be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
// How far seq lies after ref in the 16-bit sequence space (0 for equal).
uint16_t Ahead(uint16_t seq, uint16_t ref) {
    return static_cast<uint16_t>(seq - ref);
}
}  // namespace

SsrcReorderSet::SsrcReorderSet() {
    entries_.reserve(kMaxEntries);
}

void SsrcReorderSet::Process(const uint8_t* payload, int len, ReorderSink& sink) {
    // Too short for the fixed header and a payload byte, or longer than a
    // media packet can be: nothing to order by.
    if (payload == nullptr || len <= kRtpFixedHeader || len > kStoredMax) {
        sink.Deliver(payload, len);
        return;
    }
    const uint16_t seq = Be16(payload + 2);
    const uint32_t ssrc = Be32(payload + 8);
    SsrcReorder* e = Find(ssrc);
    if (e == nullptr) {
        Open(ssrc, seq, sink);
        sink.Deliver(payload, len);
        return;
    }
    e->lastUse = ++tick_;
    const uint16_t ahead = Ahead(seq, e->lastSeq);
    if (ahead == 0 || ahead >= 0x8000) {
        // Already delivered, or given up on: handing it over now would
        // repeat it or break the order. Far behind means the sender
        // started over.
        if (Ahead(e->lastSeq, seq) <= kMaxMisorder) return;
        Flush(*e, sink);
        e->lastSeq = seq;
        sink.Deliver(payload, len);
        return;
    }
    if (IsQueued(*e, seq)) {
        // A repeat: the first copy stays (and may be next by now).
    } else if (ahead == 1) {
        e->lastSeq = seq;
        sink.Deliver(payload, len);
    } else {
        Enqueue(*e, seq, payload, len);
    }
    Drain(*e, sink);
    if (e->queued >= SsrcReorder::kDepth) Release(*e, Smallest(*e), sink);
}

int SsrcReorderSet::QueuedFor(uint32_t ssrc) const {
    for (const auto& e : entries_)
        if (e.ssrc == ssrc) return e.queued;
    return 0;
}

SsrcReorder* SsrcReorderSet::Find(uint32_t ssrc) {
    for (auto& e : entries_)
        if (e.ssrc == ssrc) return &e;
    return nullptr;
}

SsrcReorder& SsrcReorderSet::Open(uint32_t ssrc, uint16_t seq, ReorderSink& sink) {
    SsrcReorder* e = nullptr;
    if (static_cast<int>(entries_.size()) < kMaxEntries) {
        e = &entries_.emplace_back();
    } else {
        e = &entries_[0];
        for (auto& c : entries_)
            if (c.lastUse < e->lastUse) e = &c;
        Flush(*e, sink);
    }
    e->ssrc = ssrc;
    e->lastSeq = seq;
    e->queued = 0;
    e->lastUse = ++tick_;
    return *e;
}

bool SsrcReorderSet::IsQueued(const SsrcReorder& e, uint16_t seq) {
    for (int i = 0; i < e.queued; ++i)
        if (e.sortBuffer[i].seq == seq) return true;
    return false;
}

void SsrcReorderSet::Enqueue(SsrcReorder& e, uint16_t seq, const uint8_t* payload, int len) {
    if (!e.slots) {
        e.slots.reset(new (std::nothrow) StoredPacket[SsrcReorder::kDepth]);
        if (!e.slots) return;
    }
    bool used[SsrcReorder::kDepth] = {};
    for (int i = 0; i < e.queued; ++i) used[e.sortBuffer[i].slot] = true;
    int slot = 0;
    while (used[slot]) ++slot;  // queued < kDepth here, so a slot is free
    StoredPacket& p = e.slots[slot];
    const int ret = memcpy_s(p.data, sizeof p.data, payload, static_cast<rsize_t>(len));
    if (ret != 0) {
        MEDIA_LOG("WARN", kLogFile, "MediaSocket::SortBufferProcess")
            << "memcpy failed! ret: " << ret << ", pktLen: " << len;
    }
    p.len = static_cast<int16_t>(len);
    e.sortBuffer[e.queued++] = {seq, slot};
}

int SsrcReorderSet::Smallest(const SsrcReorder& e) {
    int best = 0;
    for (int i = 1; i < e.queued; ++i)
        if (Ahead(e.sortBuffer[i].seq, e.lastSeq) < Ahead(e.sortBuffer[best].seq, e.lastSeq)) best = i;
    return best;
}

void SsrcReorderSet::Release(SsrcReorder& e, int index, ReorderSink& sink) {
    const SsrcReorder::Queued q = e.sortBuffer[index];
    e.sortBuffer[index] = e.sortBuffer[--e.queued];
    e.lastSeq = q.seq;
    // A packet queued far ahead can end up behind the new position; out
    // now it would break the order.
    for (int i = 0; i < e.queued;) {
        const uint16_t ahead = Ahead(e.sortBuffer[i].seq, e.lastSeq);
        if (ahead == 0 || ahead >= 0x8000) {
            e.sortBuffer[i] = e.sortBuffer[--e.queued];
        } else {
            ++i;
        }
    }
    const StoredPacket& p = e.slots[q.slot];
    sink.Deliver(p.data, p.len);
}

void SsrcReorderSet::Drain(SsrcReorder& e, ReorderSink& sink) {
    for (;;) {
        int next = -1;
        for (int i = 0; i < e.queued; ++i)
            if (Ahead(e.sortBuffer[i].seq, e.lastSeq) == 1) next = i;
        if (next < 0) return;
        Release(e, next, sink);
    }
}

void SsrcReorderSet::Flush(SsrcReorder& e, ReorderSink& sink) {
    while (e.queued > 0) Release(e, Smallest(e), sink);
}

}  // namespace media
