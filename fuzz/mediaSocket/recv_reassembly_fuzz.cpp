// Feeds arbitrary bytes to the media receive reassembly in arbitrary read
// sizes through a ring of arbitrary capacity. Every delivered packet must be
// a valid one, and the packets must be the same as when the whole stream
// arrives in one piece: chunking and ring size change nothing.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "commonlib/mediaSocket/recv_framing.h"

namespace {

struct Collect final : media::RecvFramingSink {
    void OnPacket(SockChan&, const uint8_t* pkt, int len) override {
        if (len < media::kHeadSize || len > media::kMaxPacketLen) std::abort();
        if (!media::IsHeadStart(pkt[0], pkt[1], pkt[2], pkt[3])) std::abort();
        if (media::ReadHeadLen(pkt) != len) std::abort();
        packets.emplace_back(pkt, pkt + len);
    }
    void OnLengthError(SockChan&, int, int, int) override {}
    void OnDataLoss(SockChan& chan) override {
        if (chan.dirtyLen == 0 || chan.dirtyLen > sizeof chan.dirtyBuf) std::abort();
    }
    void OnReadHeadError(SockChan&) override {}
    void OnWriteBufferError(SockChan&) override {}
    std::vector<std::vector<uint8_t>> packets;
};

std::vector<std::vector<uint8_t>> Frame(const uint8_t* data, size_t size, int capacity, uint32_t seed) {
    RingBuffer ring(capacity);
    auto chan = std::make_unique<SockChan>();
    Collect sink;
    size_t off = 0;
    while (off < size) {
        size_t n = size - off;
        if (seed != 0) {
            seed = seed * 1103515245U + 12345U;
            n = std::min<size_t>(n, 1 + (seed >> 8) % 2048);
        }
        media::FrameRecvBytes(ring, *chan, data + off, static_cast<int>(n), sink);
        off += n;
        // Never more than a header's worth left behind.
        if (ring.Used() >= media::kHeadSize && chan->pktLen < media::kHeadSize) std::abort();
    }
    return sink.packets;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    const int capacity = media::kHeadSize + ((data[0] << 8) | data[1]) % 5000;
    const uint32_t seed = (uint32_t{data[2]} << 8 | data[3]) | 1U;
    data += 4;
    size -= 4;
    const auto whole = Frame(data, size, 1 << 16, 0);
    const auto chunked = Frame(data, size, capacity, seed);
    if (whole != chunked) std::abort();
    return 0;
}
