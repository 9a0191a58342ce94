// Drives the audio reordering queue with arbitrary packets (each input
// record: a length, a stream selector and a sequence number). What comes
// out is only what went in, never more often. With no more streams than the
// queue follows, each stream's output also never steps back a little or
// repeats a number: it moves forward, or jumps far back when the stream
// started over. With more streams, one that was dropped to make room starts
// afresh, so only the first two hold.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "commonlib/mediaSocket/ssrc_reorder.h"

namespace {

uint16_t Seq(const uint8_t* p) {
    return static_cast<uint16_t>((p[2] << 8) | p[3]);
}
uint32_t Ssrc(const uint8_t* p) {
    return (uint32_t{p[8]} << 24) | (uint32_t{p[9]} << 16) | (uint32_t{p[10]} << 8) | uint32_t{p[11]};
}

struct Check final : media::ReorderSink {
    void Deliver(const uint8_t* p, int len) override {
        if (len < 0 || len > 2032) std::abort();
        if (len <= 12) return;
        // Known by stream and sequence number: it went in and has not come out yet.
        const uint32_t ssrc = Ssrc(p);
        const uint16_t seq = Seq(p);
        const auto key = std::make_pair(ssrc, seq);
        auto it = pending.find(key);
        if (it == pending.end() || it->second == 0) std::abort();  // never sent, or already out
        --it->second;
        auto last = lastOut.find(ssrc);
        if (checkOrder && last != lastOut.end()) {
            const uint16_t ahead = static_cast<uint16_t>(seq - last->second);
            const uint16_t behind = static_cast<uint16_t>(last->second - seq);
            if (!(ahead >= 1 && ahead < 0x8000) && behind <= media::SsrcReorderSet::kMaxMisorder) std::abort();
        }
        lastOut[ssrc] = seq;
    }
    std::map<std::pair<uint32_t, uint16_t>, int> pending;
    std::map<uint32_t, uint16_t> lastOut;
    bool checkOrder = true;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    media::SsrcReorderSet set;
    Check check;
    uint8_t pkt[2048];
    if (size < 1) return 0;
    check.checkOrder = (data[0] & 1) == 0;
    const uint32_t streams = check.checkOrder ? media::SsrcReorderSet::kMaxEntries : 40;
    for (size_t off = 1; off + 4 <= size; off += 4) {
        const int len = 13 + data[off] % 64;
        const uint32_t ssrc = data[off + 1] % streams;
        const uint16_t seq = static_cast<uint16_t>((data[off + 2] << 8) | data[off + 3]);
        std::memset(pkt, 0, sizeof pkt);
        pkt[0] = 0x80;
        pkt[2] = static_cast<uint8_t>(seq >> 8);
        pkt[3] = static_cast<uint8_t>(seq);
        pkt[11] = static_cast<uint8_t>(ssrc);
        ++check.pending[{ssrc, seq}];
        set.Process(pkt, len, check);
        if (set.QueuedFor(ssrc) >= media::SsrcReorder::kDepth) std::abort();
        if (set.EntryCount() > media::SsrcReorderSet::kMaxEntries) std::abort();
    }
    return 0;
}
