/*
 * Pushes RTP packets through SsrcReorderSet and checks the order in which the sink receives them.
 * Each SSRC has its own queue: packets behind a gap are held until the missing number arrives or
 * seven are waiting, when the oldest is forced out. Sequence numbers are compared across the
 * 16-bit wrap, and repeats and late packets are dropped. The number of streams is bounded, and a
 * stream that is evicted has its queue delivered first.
 */
#include "commonlib/mediaSocket/ssrc_reorder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using media::SsrcReorderSet;

// Writes only the fields the tests look at: the sequence number at bytes 2 and 3 and the SSRC at 8
// to 11, high byte first. len must be at least 12, or these writes would run past the vector.
std::vector<uint8_t> Rtp(uint16_t seq, uint32_t ssrc, size_t len = 20) {
    std::vector<uint8_t> p(len, 0);
    p[0] = 0x80;
    p[1] = 0x60;
    p[2] = static_cast<uint8_t>(seq >> 8);
    p[3] = static_cast<uint8_t>(seq);
    for (int i = 0; i < 4; ++i) p[8 + static_cast<size_t>(i)] = static_cast<uint8_t>(ssrc >> (24 - 8 * i));
    if (len > 12) p[12] = static_cast<uint8_t>(seq);  // marks the copy
    return p;
}

struct Recorder final : media::ReorderSink {
    struct Got {
        uint32_t ssrc;
        int seq;  // -1: too short to carry one
        size_t len;
        uint8_t mark;
    };
    void Deliver(const uint8_t* p, int len) override {
        // A packet of 12 bytes or fewer keeps seq -1 and ssrc 0, so it appears in got but not in
        // the list for a real stream.
        Got g{0, -1, static_cast<size_t>(len), 0};
        if (len > 12) {
            g.seq = (p[2] << 8) | p[3];
            g.ssrc = (uint32_t{p[8]} << 24) | (uint32_t{p[9]} << 16) | (uint32_t{p[10]} << 8) | p[11];
            g.mark = p[12];
        }
        got.push_back(g);
    }
    // Lists the numbers of one stream in the order of delivery, leaving out other streams.
    std::vector<int> seqs(uint32_t ssrc = 1) const {
        std::vector<int> s;
        for (const auto& g : got)
            if (g.ssrc == ssrc) s.push_back(g.seq);
        return s;
    }
    std::vector<Got> got;
};

// Feeds seqs of one SSRC; the first opens the entry (and is delivered).
std::vector<int> Reorder(const std::vector<int>& seqs) {
    // A new set for each case, so no expected number or queue carries over from the case before.
    SsrcReorderSet s;
    Recorder r;
    for (int q : seqs) {
        // The buffer is gone after each round, so a packet that is held back has to be copied by
        // the set.
        auto p = Rtp(static_cast<uint16_t>(q), 1);
        s.Process(p.data(), static_cast<int>(p.size()), r);
    }
    return r.seqs();
}

TEST(MediaReorder, SequencesAgainstExpectedDeliveries) {
    // How far a number lies behind decides its fate: 10 after 12 is dropped as a repeat, while 100
    // after 5001 is taken as a new start and delivered at once.
    struct Case {
        const char* name;
        std::vector<int> in;
        std::vector<int> out;
    } cases[] = {
        {"in order", {9, 10, 11, 12}, {9, 10, 11, 12}},
        {"one swap", {9, 10, 12, 11}, {9, 10, 11, 12}},
        {"across the wrap", {65533, 65534, 65535, 0, 1}, {65533, 65534, 65535, 0, 1}},
        {"swap across the wrap", {65533, 65534, 0, 65535, 1}, {65533, 65534, 65535, 0, 1}},
        // 11 lost: 12..18 wait until seven are held, then 12 is forced out;
        // 19 releases 13..19.
        {"lost packet forces out after seven",
         {10, 12, 13, 14, 15, 16, 17, 18, 19},
         {10, 12, 13, 14, 15, 16, 17, 18, 19}},
        {"late packet after forced release is dropped",
         {10, 12, 13, 14, 15, 16, 17, 18, 11, 19},
         {10, 12, 13, 14, 15, 16, 17, 18, 19}},
        {"repeat of a delivered number", {10, 11, 11, 12, 10}, {10, 11, 12}},
        {"repeat of a queued number", {10, 12, 12, 11}, {10, 11, 12}},
        // 12 forced out leaves 13 queued; its repeat must not go out twice.
        {"repeat of the queued next number", {10, 12, 13, 14, 15, 16, 17, 18, 13}, {10, 12, 13, 14, 15, 16, 17, 18}},
        {"after a wrap the oldest number is forced out first",
         {65530, 65532, 65533, 65534, 65535, 0, 1, 2, 3},
         {65530, 65532, 65533, 65534, 65535, 0, 1, 2, 3}},
        {"sender starting over far behind", {5000, 5001, 100, 101}, {5000, 5001, 100, 101}},
    };
    for (const auto& c : cases) EXPECT_EQ(Reorder(c.in), c.out) << c.name;
}

TEST(MediaReorder, LostPacketHoldsBackUntilSevenAreQueued) {
    SsrcReorderSet set;
    Recorder r;
    const auto feed = [&](int q) {
        auto p = Rtp(static_cast<uint16_t>(q), 1);
        set.Process(p.data(), static_cast<int>(p.size()), r);
    };
    feed(10);
    // Six packets, 12 to 17, wait behind the missing 11, one short of the limit.
    for (int q = 12; q <= 17; ++q) feed(q);
    EXPECT_EQ(r.seqs(), std::vector<int>{10});
    EXPECT_EQ(set.QueuedFor(1), 6);
    feed(18);  // seven held: the smallest goes
    EXPECT_EQ(r.seqs(), (std::vector<int>{10, 12}));
    // Only 12 went out. 13 to 18 stay queued although 13 is now the next number; the arrival of 19
    // releases them together.
    EXPECT_EQ(set.QueuedFor(1), 6);
    feed(19);
    EXPECT_EQ(r.seqs(), (std::vector<int>{10, 12, 13, 14, 15, 16, 17, 18, 19}));
    EXPECT_EQ(set.QueuedFor(1), 0);
}

TEST(MediaReorder, QueuedCopyIsTheOneDelivered) {
    SsrcReorderSet set;
    Recorder r;
    auto a = Rtp(10, 1);
    set.Process(a.data(), static_cast<int>(a.size()), r);
    auto first = Rtp(12, 1);
    // Both packets carry number 12 and differ only in this payload byte, which shows whose bytes
    // come out.
    first[12] = 0xA1;
    auto second = Rtp(12, 1);
    second[12] = 0xB2;
    set.Process(first.data(), static_cast<int>(first.size()), r);
    set.Process(second.data(), static_cast<int>(second.size()), r);
    auto b = Rtp(11, 1);
    set.Process(b.data(), static_cast<int>(b.size()), r);
    ASSERT_EQ(r.seqs(), (std::vector<int>{10, 11, 12}));
    EXPECT_EQ(r.got[2].mark, 0xA1);
}

TEST(MediaReorder, StreamsAreIndependentAndShortPacketsPassThrough) {
    SsrcReorderSet set;
    Recorder r;
    const auto feed = [&](int q, uint32_t ssrc, size_t len = 20) {
        auto p = Rtp(static_cast<uint16_t>(q), ssrc, len);
        set.Process(p.data(), static_cast<int>(p.size()), r);
    };
    feed(10, 1);
    feed(500, 2);
    feed(12, 1);
    feed(502, 2);
    feed(501, 2);
    // 12 bytes is exactly the fixed RTP header.
    feed(0, 3, 12);  // no payload byte: delivered as it is, no entry made
    feed(11, 1);
    EXPECT_EQ(r.seqs(1), (std::vector<int>{10, 11, 12}));
    EXPECT_EQ(r.seqs(2), (std::vector<int>{500, 501, 502}));
    EXPECT_EQ(set.EntryCount(), 2);
    // Order of arrival at the sink: 10, 500, 501, 502, the short packet, 11, 12. The short one is
    // at index 4 because it does not wait for the gap in stream 1.
    ASSERT_EQ(r.got.size(), 7u);
    EXPECT_EQ(r.got[4].seq, -1);  // right when it came
    EXPECT_EQ(r.got[4].len, 12u);
}

TEST(MediaReorder, EntriesAreBoundedLeastRecentlyUsedGoesWithItsQueue) {
    SsrcReorderSet set;
    Recorder r;
    const auto feed = [&](int q, uint32_t ssrc) {
        auto p = Rtp(static_cast<uint16_t>(q), ssrc);
        set.Process(p.data(), static_cast<int>(p.size()), r);
    };
    feed(100, 1);
    feed(102, 1);  // queued behind a missing 101
    // Streams 2 to kMaxEntries fill the set together with stream 1, which has not been touched
    // since and is therefore the oldest.
    for (uint32_t s = 2; s <= SsrcReorderSet::kMaxEntries; ++s) feed(1, s);
    EXPECT_EQ(set.EntryCount(), SsrcReorderSet::kMaxEntries);
    feed(7, 1000);  // stream 1 is the least recently used: its queue goes out first
    EXPECT_EQ(set.EntryCount(), SsrcReorderSet::kMaxEntries);
    EXPECT_EQ(r.seqs(1), (std::vector<int>{100, 102}));
    EXPECT_EQ(r.seqs(1000), std::vector<int>{7});
    // A stream without an entry counts as having nothing queued.
    EXPECT_EQ(set.QueuedFor(1), 0);
}

// Every packet arrives once, shuffled within a small window, over a long
// run through the wrap: each is delivered exactly once and in order.
TEST(MediaReorder, ShuffledStreamComesOutInOrderOnce) {
    SsrcReorderSet set;
    Recorder r;
    std::vector<int> in;
    const int start = 65000;
    // The mask wraps the numbers: from 65000, the packet at index 536 has number 0.
    for (int i = 0; i < 3000; ++i) in.push_back((start + i) & 0xFFFF);
    uint32_t x = 12345;
    // Each group of four swaps its last packet with one of its first three, and groups do not
    // overlap. A packet is thus early by three places at most, and the queue stays below the seven
    // that would force one out. Index 0 is left alone because the first packet sets where the
    // stream starts.
    for (size_t i = 1; i + 3 < in.size(); i += 4) {
        // A small generator with a fixed start value, so the shuffle is the same on each run. The
        // shift skips its low bits, which repeat with short periods.
        x = x * 1103515245U + 12345U;
        std::swap(in[i + (x >> 8) % 3], in[i + 3]);
    }
    for (int q : in) {
        auto p = Rtp(static_cast<uint16_t>(q), 9);
        set.Process(p.data(), static_cast<int>(p.size()), r);
    }
    const auto out = r.seqs(9);
    ASSERT_EQ(out.size(), in.size());
    for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], (start + static_cast<int>(i)) & 0xFFFF) << i;
}

}  // namespace
