/*
 * Exercises RingBuffer as a plain byte queue and as a source of framed packets. The byte tests
 * check partial writes, wrapping, peeking and capacity limits, and a long random run compares the
 * ring with a deque. The packet tests write heads made by WritePrivateHead and check how
 * SkipToHeader and ReadOnePkt find, deliver or refuse them. Log lines are captured through a
 * global callback, so a test that inspects them holds a LogCapture while it runs.
 */
#include "commonlib/mediaSocket/RingBuffer.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <string>
#include <vector>

#include "commonlib/mediaSocket/media_log_stream.h"
#include "commonlib/mediaSocket/private_head.h"

namespace {

// Global because the log callback is a plain function pointer and cannot carry a target of its
// own.
std::vector<std::string> g_lines;
void Capture(const char* line) {
    g_lines.emplace_back(line);
}

// Starts with an empty list and removes the callback at the end of the scope, so lines logged by
// later tests are not collected here.
struct LogCapture {
    LogCapture() {
        g_lines.clear();
        MediaSetLogCallback(&Capture);
    }
    ~LogCapture() { MediaSetLogCallback(nullptr); }
};

// The head overwrites the first 16 fill bytes, so only the payload keeps the fill value. The
// result is payloadLen + 16 bytes long.
std::vector<uint8_t> Packet(int pktType, int mediaType, int payloadLen, uint8_t fill = 0xAB) {
    std::vector<uint8_t> p(static_cast<size_t>(media::kHeadSize + payloadLen), fill);
    media::WritePrivateHead(p.data(), pktType, mediaType, 7, 1, payloadLen);
    return p;
}

TEST(RingBuffer, PartialWritesNeverOverwriteAndWrapAround) {
    RingBuffer ring(10);
    const uint8_t src[15] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
    // Only 10 of the 15 bytes fit; the rest is refused, not written over older data, and the
    // return value tells the caller how much was taken.
    EXPECT_EQ(ring.Write(src, 15), 10);
    EXPECT_EQ(ring.Write(src, 1), 0);
    uint8_t out[10] = {};
    EXPECT_EQ(ring.Read(out, 4), 4);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[3], 3);
    const uint8_t more[4] = {20, 21, 22, 23};
    // The four freed slots are at the front of the storage, so the following read of 10 has to
    // join slots 4 to 9 with slots 0 to 3.
    EXPECT_EQ(ring.Write(more, 4), 4);
    EXPECT_EQ(ring.Used(), 10);
    EXPECT_EQ(ring.Read(out, 10), 10);
    const uint8_t want[10] = {4, 5, 6, 7, 8, 9, 20, 21, 22, 23};
    EXPECT_EQ(0, memcmp(out, want, 10));
}

TEST(RingBuffer, FullRingWithReadPosInTheMiddleReadsInOrder) {
    RingBuffer ring(8);
    uint8_t buf[8];
    const uint8_t a[5] = {1, 2, 3, 4, 5};
    ASSERT_EQ(ring.Write(a, 5), 5);
    ASSERT_EQ(ring.Read(buf, 5), 5);
    const uint8_t b[8] = {10, 11, 12, 13, 14, 15, 16, 17};
    ASSERT_EQ(ring.Write(b, 8), 8);  // full, readPos == writePos == 5
    // Equal positions occur in an empty ring as well, so they alone cannot tell the two states
    // apart; this read must give 8 bytes, not 0.
    ASSERT_EQ(ring.Read(buf, 8), 8);
    EXPECT_EQ(0, memcmp(buf, b, 8));
}

TEST(RingBuffer, PeekLeavesBytesInPlace) {
    RingBuffer ring(16);
    const uint8_t a[6] = {9, 8, 7, 6, 5, 4};
    ring.Write(a, 6);
    uint8_t p[6], r[6];
    EXPECT_EQ(ring.Peek(p, 6), 6);
    EXPECT_EQ(ring.Used(), 6);
    EXPECT_EQ(ring.Read(r, 6), 6);
    EXPECT_EQ(0, memcmp(p, r, 6));
}

TEST(RingBuffer, CapacityLimits) {
    LogCapture capture;
    struct Case {
        int capacity;
        bool accepted;
    } cases[] = {
        {0, false}, {-5, false}, {1, true}, {RingBuffer::kMaxCapacity, true}, {RingBuffer::kMaxCapacity + 1, false}};
    for (const auto& c : cases) {
        g_lines.clear();
        RingBuffer ring(c.capacity);
        const uint8_t byte = 1;
        // A refused capacity still leaves an object that can be called: writes and reads take and
        // give 0 bytes.
        EXPECT_EQ(ring.Write(&byte, 1), c.accepted ? 1 : 0) << c.capacity;
        uint8_t out;
        EXPECT_EQ(ring.Read(&out, 1), c.accepted ? 1 : 0) << c.capacity;
        // The ring is empty here in each case, either because its one byte was read or because it
        // never held one.
        EXPECT_EQ(ring.Skip(1), 0);
        EXPECT_EQ(ring.ReadOnePkt(&out, 1), -1000);
        if (!c.accepted) {
            // One line in all: the constructor reports the bad capacity, and the calls made on the
            // ring afterwards add nothing to the log.
            ASSERT_EQ(g_lines.size(), 1u);
            EXPECT_EQ(g_lines[0].find("[ERROR]RingBuffer("), 0u) << g_lines[0];
            EXPECT_NE(g_lines[0].find("capacity invalid! capacity: " + std::to_string(c.capacity)), std::string::npos);
        }
    }
}

// The results seen here are 3 when a head was found, 4 when fewer than 16 bytes are present and 6
// when the search ended without a head.
TEST(RingBuffer, SkipToHeaderResults) {
    {
        RingBuffer ring(64);
        const uint8_t junk[3] = {1, 2, 3};
        ring.Write(junk, 3);
        auto p = Packet(0, 1, 1);  // 17 bytes: 20 in all
        ring.Write(p.data(), 3 + 17 - 3);
        uint8_t out[8] = {};
        // In and out: the room in the output buffer before the call, the number of skipped bytes
        // copied into it after.
        int len = 8;
        EXPECT_EQ(ring.SkipToHeader(out, &len), 3);
        EXPECT_EQ(len, 3);
        EXPECT_EQ(out[0], 1);
        EXPECT_EQ(out[2], 3);
        EXPECT_TRUE(ring.IsHeader());
    }
    {
        RingBuffer ring(64);
        uint8_t zeros[40] = {};
        ring.Write(zeros, 15);
        int len = 8;
        // A null buffer is accepted even with a length of 8; nothing is copied and the length
        // comes back as 0.
        EXPECT_EQ(ring.SkipToHeader(nullptr, &len), 4);
        EXPECT_EQ(len, 0);
        ring.Clear();
        ring.Write(zeros, 40);
        len = 0;
        EXPECT_EQ(ring.SkipToHeader(nullptr, &len), 6);
        // 25 of the 40 bytes are dropped. The last 15 stay because a head could begin among them
        // and be completed by the next write.
        EXPECT_EQ(ring.Used(), 15);
    }
    {
        RingBuffer ring(64);
        const uint8_t junk[5] = {1, 2, 3, 4, 5};
        ring.Write(junk, 5);
        auto p = Packet(1, 0, 4);
        ring.Write(p.data(), static_cast<int>(p.size()));
        uint8_t out[2] = {};
        int len = 2;
        // Five bytes are skipped but only the first two fit the buffer. The short buffer limits
        // the copy, not the search.
        EXPECT_EQ(ring.SkipToHeader(out, &len), 3);
        EXPECT_EQ(len, 2);
        EXPECT_EQ(out[1], 2);
    }
}

TEST(RingBuffer, ReadOnePktRefusals) {
    {
        RingBuffer ring(8192);
        auto p = Packet(0, 1, 0);
        p[12] = 0x08;  // 2049
        p[13] = 0x01;
        ring.Write(p.data(), 16);
        uint8_t out[4096];
        EXPECT_EQ(ring.ReadOnePkt(out, sizeof out), -1000);
        EXPECT_EQ(ring.Used(), 0);  // the header stays consumed
    }
    {
        RingBuffer ring(8192);
        // 101 bytes in total, one more than the output buffer holds.
        auto p = Packet(0, 1, 101 - 16);
        ring.Write(p.data(), static_cast<int>(p.size()));
        uint8_t out[100];
        EXPECT_EQ(ring.ReadOnePkt(out, sizeof out), -1000);
        // The head is taken out before the size is checked, so a refusal leaves the 85 payload
        // bytes behind without it.
        EXPECT_EQ(ring.Used(), 101 - 16);
    }
    {
        RingBuffer ring(64);
        // The highest accepted type and media values with no payload: a bare head is a complete
        // packet of 16 bytes.
        auto p = Packet(0x80, 3, 0);
        ring.Write(p.data(), 16);
        uint8_t out[64];
        EXPECT_EQ(ring.ReadOnePkt(out, sizeof out), 16);
    }
}

TEST(RingBuffer, HeaderStraddlingTheEndIsFound) {
    RingBuffer ring(40);
    uint8_t filler[30] = {};
    ring.Write(filler, 30);
    uint8_t sink[30];
    ring.Read(sink, 30);  // readPos at 30: the next packet wraps
    // The 24 bytes start at position 30 of 40, so 10 lie at the end and 14 at the front. The
    // 16-byte head itself is split 10 to 6.
    auto p = Packet(0, 1, 8, 0x5A);
    ASSERT_EQ(ring.Write(p.data(), static_cast<int>(p.size())), 24);
    EXPECT_TRUE(ring.IsHeader());
    uint8_t out[64];
    ASSERT_EQ(ring.ReadOnePkt(out, sizeof out), 24);
    EXPECT_EQ(0, memcmp(out, p.data(), 24));
}

// Random writes, reads, peeks and skips against a deque.
TEST(RingBuffer, MatchesSimpleModel) {
    std::mt19937 rng(12345);
    for (int capacity : {1, 7, 64, 1000}) {
        RingBuffer ring(capacity);
        std::deque<uint8_t> model;
        for (int step = 0; step < 20000; ++step) {
            const int op = static_cast<int>(rng() % 4);
            // Lengths run from 0 to capacity + 2, so requests beyond a full or an empty ring come
            // up as well.
            const int len = static_cast<int>(rng() % static_cast<unsigned>(capacity + 3));
            // The spare byte keeps the vector non-empty when len is 0, so data() points at real
            // storage.
            std::vector<uint8_t> buf(static_cast<size_t>(len) + 1);
            if (op == 0) {
                for (auto& b : buf) b = static_cast<uint8_t>(rng());
                const int n = ring.Write(buf.data(), len);
                const int want = std::min(len, capacity - static_cast<int>(model.size()));
                ASSERT_EQ(n, std::max(want, 0));
                model.insert(model.end(), buf.begin(), buf.begin() + n);
            } else if (op == 1 || op == 2) {
                // Operation 2 peeks: it must return the same bytes as a read, but the model is not
                // shortened and the size check below then proves that nothing was consumed.
                const int n = ring.DoRead(buf.data(), len, op == 2);
                ASSERT_EQ(n, std::min(len, static_cast<int>(model.size())));
                for (int i = 0; i < n; ++i) ASSERT_EQ(buf[static_cast<size_t>(i)], model[static_cast<size_t>(i)]);
                if (op == 1) model.erase(model.begin(), model.begin() + n);
            } else {
                const int n = ring.Skip(len);
                ASSERT_EQ(n, std::min(len, static_cast<int>(model.size())));
                model.erase(model.begin(), model.begin() + n);
            }
            ASSERT_EQ(ring.Used(), static_cast<int>(model.size()));
        }
    }
}

TEST(RingBuffer, ResetCapacity) {
    RingBuffer ring(16);
    const uint8_t a[4] = {1, 2, 3, 4};
    ring.Write(a, 4);
    // A refused capacity returns 1 and keeps the stored bytes, while an accepted one returns 0 and
    // discards them.
    EXPECT_EQ(ring.ResetCapacity(0), 1);
    EXPECT_EQ(ring.Used(), 4);
    EXPECT_EQ(ring.ResetCapacity(32), 0);
    EXPECT_EQ(ring.Used(), 0);
    EXPECT_EQ(ring.Capacity(), 32);
}

}  // namespace
