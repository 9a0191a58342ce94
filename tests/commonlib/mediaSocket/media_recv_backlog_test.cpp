// One RTP stream over four audio connections, one of which brings a backlog
// of 50 packets while the other three carry the packets that follow. The
// receive thread is held inside the host's callback while the server
// writes, and each write is waited for until its bytes sit in the client's
// sockets, so what the receiver finds does not depend on how fast any
// thread runs.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "commonlib/mediaSocket/MediaSocket.h"
#include "commonlib/mediaSocket/media_test_util.h"
#include "support/media_test_server.h"

namespace {

using namespace media_test;

constexpr uint32_t kSsrc = 0x5A5A0001;
constexpr size_t kRtpLen = 172;  // 20 ms of G.711 behind the RTP header
constexpr int kAudio = 1;
constexpr int kBacklog = 50;
// Following packets waiting on each of the other three connections when
// the backlog arrives, and arriving on each while it is being read. With
// more, a receiver that drains one connection after the other could itself
// hold seven packets ahead of a missing one, in some orders of its poll
// table; with these, every order delivers all in order.
constexpr int kFollowNow = 1;
constexpr int kFollowLater = 2;
constexpr int kRounds = 4;
constexpr int kRoundLen = kBacklog + 3 * (kFollowNow + kFollowLater);

struct Receiver {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<uint16_t> seqs;
    std::vector<int> from;
    int gate = -1;     // delivering this sequence holds the thread until released
    int arrivals = 0;  // times the thread reached a gate
    bool released = false;
    int trigger = -1;  // delivering this sequence runs onTrigger first
    std::function<void()> onTrigger;
};
Receiver g_recv;

void OnAudio(uint32_t, int pktType, int mediaType, const uint8_t* p, int len) {
    if (pktType != 0 || mediaType != kAudio || len < 12) return;
    const uint16_t seq = static_cast<uint16_t>((p[2] << 8) | p[3]);
    std::function<void()> trigger;
    {
        std::unique_lock<std::mutex> lock(g_recv.mutex);
        g_recv.seqs.push_back(seq);
        g_recv.from.push_back(p[12]);
        g_recv.cv.notify_all();
        if (seq == g_recv.trigger) trigger = g_recv.onTrigger;
        if (seq == g_recv.gate) {
            g_recv.released = false;
            ++g_recv.arrivals;
            g_recv.cv.notify_all();
            g_recv.cv.wait_for(lock, std::chrono::seconds(10), [] { return g_recv.released; });
        }
    }
    if (trigger) trigger();
}

std::vector<uint8_t> Frames(const std::vector<uint16_t>& seqs, int conn = 0) {
    std::vector<uint8_t> out;
    for (uint16_t s : seqs) {
        auto rtp = RtpPayload(s, kSsrc, kRtpLen);
        rtp[12] = static_cast<uint8_t>(conn);
        const auto f = make_media_frame(0, kAudio, 1, s, rtp);
        out.insert(out.end(), f.begin(), f.end());
    }
    return out;
}

class MediaRecvBacklogTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.ok());
        std::lock_guard<std::mutex> lock(g_recv.mutex);
        g_recv.seqs.clear();
        g_recv.gate = -1;
        g_recv.trigger = -1;
        g_recv.arrivals = 0;
        g_recv.released = false;
        g_recv.onTrigger = nullptr;
    }
    void TearDown() override {
        {
            std::lock_guard<std::mutex> lock(g_recv.mutex);
            g_recv.gate = -1;
            g_recv.released = true;
            g_recv.cv.notify_all();
        }
        if (ms) ms->MediaCloseSocket(kAudio);
    }

    // Bytes the four client sockets hold unread.
    int Unread() {
        int sum = 0;
        for (const auto& chan : ms->GetSocketInfoByType(kAudio)->sockMgr) {
            unsigned long n = 0;
            if (chan.fd.load() >= 0 && DREM_IoctlSocket(chan.fd.load(), DREM_FIONREAD, &n) == 0)
                sum += static_cast<int>(n);
        }
        return sum;
    }
    // Writes per connection, and waits until the client holds the bytes.
    void Write(const std::vector<std::vector<uint16_t>>& perConn) {
        const int before = Unread();
        int bytes = 0;
        for (size_t c = 0; c < perConn.size(); ++c) {
            if (perConn[c].empty()) continue;
            const auto f = Frames(perConn[c], static_cast<int>(c));
            bytes += static_cast<int>(f.size());
            server.send_raw(conns[c], f);
        }
        ASSERT_TRUE(Eventually([&] { return Unread() >= before + bytes; }, 5000));
    }

    MediaTestServer server;
    std::shared_ptr<MediaSocket> ms;
    std::vector<int> conns;
};

TEST_F(MediaRecvBacklogTest, BacklogOnOneConnectionIsDeliveredInOrderWithNoneLate) {
    ms = std::make_shared<MediaSocket>(77);
    ASSERT_EQ(ms->MediaCreateSocket(kAudio, 4), 0);
    ASSERT_EQ(ms->MediaRegisterRecvCallback(kAudio, &OnAudio), 0);
    ASSERT_EQ(ms->MediaCreateChannel(kAudio, "127.0.0.2", server.port(), ""), 0);
    ASSERT_TRUE(server.wait_open(4, 3000));
    conns = server.open_connections();
    ASSERT_EQ(conns.size(), 4u);

    // The first packet opens the stream and holds the thread.
    {
        std::lock_guard<std::mutex> lock(g_recv.mutex);
        g_recv.gate = 0;
    }
    server.send_raw(conns[0], Frames({0}));
    uint16_t next = 1;
    for (int round = 0; round < kRounds; ++round) {
        {
            std::unique_lock<std::mutex> lock(g_recv.mutex);
            ASSERT_TRUE(g_recv.cv.wait_for(lock, std::chrono::seconds(10), [round] {
                return g_recv.arrivals == round + 1;
            })) << round;
        }
        // Each round the backlog comes on another connection, so that it is
        // met first, last and in between by the receiver's pass.
        const size_t late = static_cast<size_t>(round) % 4;
        std::vector<std::vector<uint16_t>> now(4), later(4);
        for (int i = 0; i < kBacklog; ++i) now[late].push_back(next++);
        for (int i = 0; i < 3 * (kFollowNow + kFollowLater); ++i) {
            const size_t other = (late + 1 + static_cast<size_t>(i % 3)) % 4;
            (i < 3 * kFollowNow ? now : later)[other].push_back(next++);
        }
        Write(now);
        {
            std::lock_guard<std::mutex> lock(g_recv.mutex);
            // While the backlog is being read, the stream goes on.
            g_recv.trigger = now[late][9];
            g_recv.onTrigger = [this, later] { Write(later); };
            g_recv.gate = next - 1;
            g_recv.released = true;
            g_recv.cv.notify_all();
        }
    }
    {
        std::unique_lock<std::mutex> lock(g_recv.mutex);
        ASSERT_TRUE(g_recv.cv.wait_for(lock, std::chrono::seconds(10), [] { return g_recv.arrivals == kRounds + 1; }));
        g_recv.gate = -1;
        g_recv.released = true;
        g_recv.cv.notify_all();
    }
    std::vector<uint16_t> got;
    {
        std::lock_guard<std::mutex> lock(g_recv.mutex);
        got = g_recv.seqs;
    }
    // seq/connection of every delivery, for a failure's message.
    std::string seen;
    for (size_t i = 0; i < got.size(); ++i) seen += std::to_string(got[i]) + "/" + std::to_string(g_recv.from[i]) + " ";
    ASSERT_EQ(got.size(), static_cast<size_t>(1 + kRounds * kRoundLen)) << seen;
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], i) << "delivery " << i;
    MediaStats st{};
    ms->MediaGetStats(kAudio, &st);
    EXPECT_EQ(st.dataLoss, 0u);
}

}  // namespace
