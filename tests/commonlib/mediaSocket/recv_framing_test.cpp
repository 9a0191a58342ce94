/*
 * Feeds chunks of a byte stream to FrameRecvBytes and checks which whole packets, skipped
 * stretches and errors reach the sink. A Channel keeps one ring, one SockChan and one Recorder
 * together, so a packet left incomplete by one Feed is continued by the next. The tests cover
 * split and joined packets, junk between packets, bad lengths and rings smaller than the data. The
 * last one compares many random cuts of a stream with a single read of it.
 */
#include "commonlib/mediaSocket/recv_framing.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "support/media_test_server.h"

namespace {

using media::FrameRecvBytes;

// Copies what it is handed during each callback, so later changes to the channel's buffers cannot
// alter what a test compares afterwards.
struct Recorder final : media::RecvFramingSink {
    void OnPacket(SockChan&, const uint8_t* pkt, int len) override { packets.emplace_back(pkt, pkt + len); }
    void OnLengthError(SockChan&, int headLen, int failedSize, int) override {
        lengthErrors.push_back({headLen, failedSize});
    }
    void OnDataLoss(SockChan& chan) override { dirty.emplace_back(chan.dirtyBuf, chan.dirtyBuf + chan.dirtyLen); }
    void OnReadHeadError(SockChan&) override { ++readHeadErrors; }
    void OnWriteBufferError(SockChan&) override { ++writeBufferErrors; }

    std::vector<std::vector<uint8_t>> packets;
    std::vector<std::pair<int, int>> lengthErrors;
    std::vector<std::vector<uint8_t>> dirty;
    int readHeadErrors = 0;
    int writeBufferErrors = 0;
};

// The payload size excludes the 16-byte head, so payload 0 gives a 16-byte packet and 2032 gives
// the largest one allowed, 2048.
std::vector<uint8_t> Frame(int type, int media, size_t payload, uint8_t fill) {
    return make_media_frame(type, media, 7, 1, std::vector<uint8_t>(payload, fill));
}

std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

struct Channel {
    explicit Channel(int capacity = 30720) : ring(capacity), chan(std::make_unique<SockChan>()) {}
    // Without n, the rest of bytes from the offset is fed; the result is the framing call's own
    // return code.
    int Feed(const std::vector<uint8_t>& bytes, size_t from = 0, size_t n = std::string::npos) {
        if (n == std::string::npos) n = bytes.size() - from;
        return FrameRecvBytes(ring, *chan, bytes.data() + from, static_cast<int>(n), sink);
    }
    RingBuffer ring;
    std::unique_ptr<SockChan> chan;
    Recorder sink;
};

TEST(MediaRecvFraming, TwoPacketsInOneReadBothDelivered) {
    Channel c;
    const auto a = Frame(0, 1, 100, 0xA1);
    const auto b = Frame(1, 0, 0, 0);
    EXPECT_EQ(c.Feed(Cat({a, b})), 0);
    ASSERT_EQ(c.sink.packets.size(), 2u);
    EXPECT_EQ(c.sink.packets[0], a);
    EXPECT_EQ(c.sink.packets[1], b);  // a header-only packet needs no further read
    EXPECT_EQ(c.ring.Used(), 0);
}

TEST(MediaRecvFraming, PacketSplitOverThreeReads) {
    Channel c;
    const auto a = Frame(2, 2, 1000, 0x5C);
    c.Feed(a, 0, 10);
    EXPECT_EQ(c.chan->pktLen, 0);  // fewer than 16 bytes wait in the ring
    c.Feed(a, 10, 500);
    // With 16 bytes available the head is recognised, and what has arrived of the 1016-byte packet
    // is counted in pktLen: 10 + 500 = 510.
    EXPECT_EQ(c.chan->pktLen, 510);
    EXPECT_TRUE(c.sink.packets.empty());
    c.Feed(a, 510);
    ASSERT_EQ(c.sink.packets.size(), 1u);
    EXPECT_EQ(c.sink.packets[0], a);
}

TEST(MediaRecvFraming, GarbageBeforeAHeaderIsSkippedAndHandedOver) {
    Channel c;
    const std::vector<uint8_t> junk = {'H', 'T', 'T', 'P', '!'};
    const auto a = Frame(0, 1, 20, 1);
    c.Feed(Cat({junk, a}));
    ASSERT_EQ(c.sink.packets.size(), 1u);
    EXPECT_EQ(c.sink.packets[0], a);
    ASSERT_EQ(c.sink.dirty.size(), 1u);
    EXPECT_EQ(c.sink.dirty[0], junk);
}

TEST(MediaRecvFraming, SkippedStretchCapturesAtMost2048) {
    Channel c;
    // Junk longer than the 2048-byte capture limit, so not all of it has to be handed over.
    std::vector<uint8_t> junk(3000, 'x');
    const auto a = Frame(0, 0, 4, 2);
    c.Feed(Cat({junk, a}));
    ASSERT_EQ(c.sink.packets.size(), 1u);
    ASSERT_FALSE(c.sink.dirty.empty());
    size_t seen = 0;
    // The number of handovers is left open. Only the size of each one and a total of at least 2048
    // are fixed, which allows one full capture or several smaller ones.
    for (const auto& d : c.sink.dirty) {
        EXPECT_LE(d.size(), 2048u);
        seen += d.size();
    }
    EXPECT_GE(seen, 2048u);
}

TEST(MediaRecvFraming, ImpossibleLengthIsDroppedAndFramingGoesOn) {
    struct Case {
        uint16_t headLen;
    } cases[] = {{2049}, {15}, {0}, {0xFFFF}};
    for (const auto& k : cases) {
        Channel c;
        auto bad = Frame(0, 1, 0, 0);
        // Overwrites the length in place, high byte first: 2049 becomes 0x08, 0x01. The first four
        // bytes stay valid, so the head is still found and only its length is refused.
        bad[12] = static_cast<uint8_t>(k.headLen >> 8);
        bad[13] = static_cast<uint8_t>(k.headLen);
        const auto good = Frame(1, 1, 30, 3);
        EXPECT_EQ(c.Feed(Cat({bad, good})), media::kErrRecvLength) << k.headLen;
        ASSERT_EQ(c.sink.lengthErrors.size(), 1u);
        // 16 is the number of bytes given up, the bad head alone, so the search resumes directly
        // behind it.
        EXPECT_EQ(c.sink.lengthErrors[0], (std::pair<int, int>{k.headLen, 16}));
        // The packet right behind it is not left waiting for the next read.
        ASSERT_EQ(c.sink.packets.size(), 1u) << k.headLen;
        EXPECT_EQ(c.sink.packets[0], good);
    }
}

TEST(MediaRecvFraming, RingSmallerThanTheReadLosesNothing) {
    // The packets are 1516 and 2048 bytes, far beyond the 64-byte ring, so one call has to
    // alternate between filling the ring and draining it until the input is used up.
    Channel c(64);
    const auto a = Frame(0, 0, 1500, 0x11);
    const auto b = Frame(0, 0, 2032, 0x22);
    EXPECT_EQ(c.Feed(Cat({a, b})), 0);
    ASSERT_EQ(c.sink.packets.size(), 2u);
    EXPECT_EQ(c.sink.packets[0], a);
    EXPECT_EQ(c.sink.packets[1], b);
    EXPECT_EQ(c.sink.writeBufferErrors, 0);
}

TEST(MediaRecvFraming, RingWithoutStorageTakesNothing) {
    // A ring of capacity 0 accepts no byte, so the call has to give up with an error instead of
    // retrying the write for ever.
    Channel c(0);
    EXPECT_EQ(c.Feed(Frame(0, 0, 10, 1)), media::kErrRingFull);
    EXPECT_EQ(c.sink.writeBufferErrors, 1);
    EXPECT_TRUE(c.sink.packets.empty());
}

// The same stream cut into reads of any size yields the same packets.
TEST(MediaRecvFraming, OutputDoesNotDependOnChunking) {
    // A fixed seed makes the stream, the ring sizes and the cuts the same on each run, so a
    // failing round can be repeated.
    std::mt19937 rng(77);
    std::vector<uint8_t> stream;
    for (int i = 0; i < 300; ++i) {
        const int kind = static_cast<int>(rng() % 10);
        // About one piece in ten is up to 39 bytes of random junk; the others are frames with
        // payloads of 0 to 2032 bytes, the full legal range.
        if (kind == 0) {
            for (int j = static_cast<int>(rng() % 40); j > 0; --j) stream.push_back(static_cast<uint8_t>(rng()));
        } else {
            const auto f =
                Frame(static_cast<int>(rng() % 3), static_cast<int>(rng() % 4), rng() % 2033, static_cast<uint8_t>(i));
            stream.insert(stream.end(), f.begin(), f.end());
        }
    }
    // The reference is what a single read yields, not the list of frames put in, because random
    // junk can itself affect where a head is found.
    Channel whole;
    whole.Feed(stream);
    // Keeps the comparison below from passing on empty or nearly empty results.
    ASSERT_GT(whole.sink.packets.size(), 200u);
    for (int round = 0; round < 20; ++round) {
        // Odd rounds use the default size, even rounds 16 to 3015 bytes; 16 is the least that can
        // hold a whole head.
        Channel c(round % 2 ? 30720 : 16 + static_cast<int>(rng() % 3000));
        size_t off = 0;
        while (off < stream.size()) {
            const size_t n = std::min<size_t>(stream.size() - off, 1 + rng() % 2048);
            c.Feed(stream, off, n);
            off += n;
        }
        ASSERT_EQ(c.sink.packets, whole.sink.packets) << "round " << round;
    }
}

}  // namespace
