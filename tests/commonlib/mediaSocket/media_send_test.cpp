// The send path over real loopback connections to the test server, with
// the OS adapter's socket hooks for the faults real sockets do not produce
// on demand.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "commonlib/mediaSocket/MediaSocket.h"
#include "commonlib/mediaSocket/media_stats.h"
#include "commonlib/mediaSocket/media_test_util.h"
#include "platform/os_adapter/drem_os_seam.h"
#include "support/media_test_server.h"

namespace {

using namespace media_test;

class MediaSendTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.ok());
        ClearEvents();
        ClearRecv();
    }
    // The hooks are set through free functions, not on one session, so a hook left behind would
    // reach the sends of the next test.
    void TearDown() override { drem_seam::ClearSocketHooks(); }

    std::shared_ptr<MediaSocket> Connected(int mediaType, int channels) {
        auto ms = std::make_shared<MediaSocket>(sessionId);
        EXPECT_EQ(ms->MediaCreateSocket(mediaType, channels), 0);
        EXPECT_EQ(ms->MediaSetEventCallback(mediaType, &EventSink), 0);
        EXPECT_EQ(ms->MediaCreateChannel(mediaType, "127.0.0.2", server.port(), ""), 0);
        EXPECT_TRUE(server.wait_open(static_cast<size_t>(channels), 3000));
        return ms;
    }
    // The type's counters once the send thread has counted n sends: the
    // server can read a packet before the thread that sent it counts it.
    static MediaStats StatsAfterSends(MediaSocket& ms, int mediaType, uint32_t n) {
        MediaStats st{};
        EXPECT_TRUE(Eventually([&] { return ms.MediaGetStats(mediaType, &st) == 0 && st.sendCount >= n; }, 3000))
            << st.sendCount;
        return st;
    }
    static int Send(MediaSocket& ms, int type, int media, size_t len, uint8_t fill = 0x42, uint32_t channel = 1) {
        std::vector<uint8_t> p(len, fill);
        return ms.MediaSend(type, media, p.data(), static_cast<int>(len), channel);
    }

    void ChannelClosedMidBatch(int result, int err, uint32_t sendErrors);

    MediaTestServer server;
    const uint32_t sessionId = 90;
};

TEST_F(MediaSendTest, RoundRobinOverFourAudioChannels) {
    auto ms = Connected(1, 4);
    for (int i = 0; i < 12; ++i) ASSERT_EQ(Send(*ms, 1, 1, 50, static_cast<uint8_t>(i)), 0);
    ASSERT_TRUE(server.wait_packets(12, 3000));
    auto pkts = server.packets();
    std::sort(pkts.begin(), pkts.end(), [](const auto& a, const auto& b) { return a.seq < b.seq; });
    std::set<int> firstFour;
    for (size_t i = 0; i < pkts.size(); ++i) {
        EXPECT_EQ(pkts[i].seq, i + 1);
        EXPECT_EQ(pkts[i].payload, std::vector<uint8_t>(50, static_cast<uint8_t>(i)));
        if (i < 4) firstFour.insert(pkts[i].conn);
        if (i >= 4) {
            EXPECT_EQ(pkts[i].conn, pkts[i - 4].conn) << i;
        }
    }
    EXPECT_EQ(firstFour.size(), 4u);
    const MediaStats st = StatsAfterSends(*ms, 1, 12);
    EXPECT_EQ(st.sendCount, 12u);
    EXPECT_EQ(st.sendSuccessCount, 12u);
    for (const auto& chan : ms->GetSocketInfoByType(1)->sockMgr) EXPECT_EQ(media::Load(chan.stats.sendCount), 3u);
}

// Six packets over the three channels still open make two each: the closed channel's turn passes
// to another one and no packet is lost.
TEST_F(MediaSendTest, ClosedChannelIsPassedOverWithEvent1) {
    LogCapture log;
    auto ms = Connected(1, 4);
    auto info = ms->GetSocketInfoByType(1);
    // Channel 1 is closed and was re-created just now: the throttle keeps it
    // closed, so it is only passed over.
    info->sockMgr[1].lastReCreateTime.store(DREM_GetSystemTime());
    ASSERT_EQ(ms->MediaCloseSocketOfSockChan(info->sockMgr[1]), 0);
    for (int i = 0; i < 6; ++i) ASSERT_EQ(Send(*ms, 0, 1, 20, static_cast<uint8_t>(i)), 0);
    ASSERT_TRUE(server.wait_packets(6, 3000));
    std::map<int, int> perConn;
    for (const auto& p : server.packets()) ++perConn[p.conn];
    EXPECT_EQ(perConn.size(), 3u);
    for (const auto& [conn, n] : perConn) EXPECT_EQ(n, 2) << conn;
    EXPECT_EQ(media::Load(info->sockMgr[1].stats.sendCount), 0u);
    EXPECT_EQ(log.Count("DoEventCallbackOfSockChan MediaCreateChannelOfSockChan!"), 0u);
    EXPECT_TRUE(TakeEvents().empty());
}

TEST_F(MediaSendTest, InterruptedFiveTimesIsCountedWithoutEvent) {
    LogCapture log;
    auto ms = Connected(0, 1);
    std::atomic<int> calls{0};
    drem_seam::SetSendHook([&](int, const void*, int, int* result, int* err) {
        ++calls;
        *result = -1;
        *err = DREM_WSAEINTR;
        return true;
    });
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(Send(*ms, 0, 0, 30), 0);
    ASSERT_TRUE(Eventually([&] { return media::Load(ms->GetSocketInfoByType(0)->stats.sendErrCount) == 1; }, 3000));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(25));
    EXPECT_EQ(calls.load(), 5);
    EXPECT_EQ(log.Count("send data error! session id: 90, EINTR errno: 10004"), 5u);
    EXPECT_EQ(
        log.Count(
            "errcode: -979, tag: 255, version: 3, pktType: 0, mediaType: Video, channel: 1, pkgSeq: 1, head_Len: 46"),
        1u);
    EXPECT_TRUE(TakeEvents().empty());
}

TEST_F(MediaSendTest, SendReturningZeroReCreatesTheChannelAtOnce) {
    LogCapture log;
    auto ms = Connected(0, 1);
    std::atomic<bool> once{false};
    drem_seam::SetSendHook([&](int, const void*, int, int* result, int* err) {
        // exchange returns the old value, so only the first send is faked; later ones reach the
        // real socket.
        if (once.exchange(true)) return false;
        *result = 0;
        *err = 0;
        return true;
    });
    ASSERT_EQ(Send(*ms, 0, 0, 30), 0);
    ASSERT_TRUE(Eventually([&] { return server.accepted() == 2; }, 4000));
    EXPECT_EQ(log.Count("socket already close, session id: 90, send; addr: 127.0.0.2:"), 1u);
    EXPECT_EQ(log.Count("MediaReCreateChannelOfSockChan succ. session id: 90, mediaType: Video"), 1u);
    // The new connection carries the next packet.
    ASSERT_EQ(Send(*ms, 0, 0, 31), 0);
    ASSERT_TRUE(server.wait_packets(1, 3000));
    // Connections are numbered from 0, so 1 is the replacement. The 30-byte packet is not sent
    // again: the first one the server sees has 31 bytes.
    EXPECT_EQ(server.packets()[0].conn, 1);
    EXPECT_EQ(server.packets()[0].payload.size(), 31u);
}

// A send that goes out in part leaves the rest for the channel's next turn:
// the server sees every frame whole, in order, and no byte twice.
TEST_F(MediaSendTest, PartialSendIsFinishedBeforeTheNextPacket) {
    auto ms = Connected(0, 1);
    auto info = ms->GetSocketInfoByType(0);
    // Re-creation refused: the channel goes on with its rest.
    info->sockMgr[0].lastReCreateTime.store(DREM_GetSystemTime());
    std::atomic<int> calls{0};
    drem_seam::SetSendHook([&](int fd, const void* buf, int len, int* result, int* err) {
        const int n = ++calls;
        if (n == 1) {  // the first packet: only 10 bytes go out
            *result = static_cast<int>(::send(fd, buf, 10, MSG_NOSIGNAL));
            *err = 0;
            return true;
        }
        if (n == 2) {  // the rest would block once
            *result = -1;
            *err = DREM_WSAEWOULDBLOCK;
            return true;
        }
        (void)len;
        return false;
    });
    ASSERT_EQ(Send(*ms, 0, 0, 100, 0xA0), 0);
    ASSERT_TRUE(Eventually([&] { return media::Load(info->stats.sendLenErrorCount) == 1; }, 2000));
    ASSERT_EQ(Send(*ms, 0, 0, 100, 0xA1), 0);  // dropped: the rest still waits
    ASSERT_TRUE(Eventually([&] { return calls.load() >= 2; }, 2000));
    ASSERT_EQ(Send(*ms, 0, 0, 100, 0xA2), 0);
    ASSERT_TRUE(server.wait_packets(2, 3000));
    const auto pkts = server.packets();
    ASSERT_EQ(pkts.size(), 2u);
    EXPECT_EQ(pkts[0].payload, std::vector<uint8_t>(100, 0xA0));
    EXPECT_EQ(pkts[1].payload, std::vector<uint8_t>(100, 0xA2));
    EXPECT_EQ(server.garbage_bytes(), 0u);
    const MediaStats st = StatsAfterSends(*ms, 0, 3);
    EXPECT_EQ(st.sendLenErrorCount, 1u);
    EXPECT_EQ(st.sendErrCount, 1u);
    EXPECT_EQ(st.sendCount, 3u);
    EXPECT_EQ(st.sendSuccessCount, 2u);
}

// A line needs both conditions: calls 1, 4097 and 8193 follow 0, 4096 and 8192 earlier failures,
// but call 4097 comes only 999 ms after the last line.
TEST_F(MediaSendTest, WouldBlockLogIsThrottledByCountAndTime) {
    LogCapture log;
    auto ms = Connected(0, 1);
    auto info = ms->GetSocketInfoByType(0);
    ms->MediaStopThread();  // DoSend is driven from here
    // With a clock that moves only by AdvanceClock, thousands of calls take no time at all and the
    // 1000 ms limit can be hit exactly.
    drem_seam::UseManualClock(10000000);
    info->sockMgr[0].lastReCreateTime.store(drem_seam::ManualNow());
    drem_seam::SetSendHook([](int, const void*, int, int* result, int* err) {
        *result = -1;
        *err = DREM_WSAEWOULDBLOCK;
        return true;
    });
    // A bare header: version 3 in byte 1, channel 1 in bytes 4 to 7, sequence 1 in bytes 8 to 11,
    // and in bytes 12 and 13 the length 16, which includes the header itself.
    const uint8_t pkt[16] = {0xFF, 3, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 16, 0, 0};
    const auto lines = [&] { return log.Count("send data EWOULDBLOCK error! session id: 90, ret: -980"); };
    EXPECT_EQ(ms->DoSend(info, pkt, 16), 0);
    EXPECT_EQ(lines(), 1u);  // the first
    for (int i = 1; i < 4096; ++i) ms->DoSend(info, pkt, 16);
    drem_seam::AdvanceClock(999);
    ms->DoSend(info, pkt, 16);  // the 4097th, 999 ms later: too soon
    EXPECT_EQ(lines(), 1u);
    for (int i = 0; i < 4095; ++i) ms->DoSend(info, pkt, 16);
    drem_seam::AdvanceClock(1);
    ms->DoSend(info, pkt, 16);  // the 8193rd, exactly 1000 ms after the last line
    EXPECT_EQ(lines(), 2u);
    EXPECT_EQ(log.Count("sendErrCount : 8192"), 1u);
    drem_seam::ClearSocketHooks();
    // TearDown clears the hooks but does not call this, so without it later tests in the process
    // would start on the stopped clock.
    drem_seam::UseRealClock();
}

// Frames of a video packet each, seq 1..n, payload filled with the seq.
std::vector<std::vector<uint8_t>> VideoFrames(int n, size_t len) {
    std::vector<std::vector<uint8_t>> out;
    for (int i = 1; i <= n; ++i)
        out.push_back(
            make_media_frame(2, 0, 1, static_cast<uint32_t>(i), std::vector<uint8_t>(len, static_cast<uint8_t>(i))));
    return out;
}

void SendBatch(MediaSocket& ms, const std::shared_ptr<SocketInfo>& info,
               const std::vector<std::vector<uint8_t>>& frames) {
    std::vector<const uint8_t*> pkts;
    std::vector<int> lens;
    for (const auto& f : frames) {
        pkts.push_back(f.data());
        lens.push_back(static_cast<int>(f.size()));
    }
    ms.DoSendBatch(info, pkts.data(), lens.data(), static_cast<int>(frames.size()));
}

void ExpectWholeInOrder(MediaTestServer& server, int n, size_t len) {
    ASSERT_TRUE(server.wait_packets(static_cast<size_t>(n), 3000));
    const auto pkts = server.packets();
    ASSERT_EQ(pkts.size(), static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(pkts[static_cast<size_t>(i)].seq, static_cast<uint32_t>(i + 1));
        EXPECT_EQ(pkts[static_cast<size_t>(i)].payload, std::vector<uint8_t>(len, static_cast<uint8_t>(i + 1)));
    }
    EXPECT_EQ(server.garbage_bytes(), 0u);
}

// Packets of a type with one channel leave in one gathered write; each is
// still counted on its own.
TEST_F(MediaSendTest, GatheredPacketsArriveWholeInOrderEachCounted) {
    auto ms = Connected(0, 1);
    auto info = ms->GetSocketInfoByType(0);
    ms->MediaStopThread();  // the batch is driven from here
    SendBatch(*ms, info, VideoFrames(20, 1200));
    ExpectWholeInOrder(server, 20, 1200);
    MediaStats st{};
    ms->MediaGetStats(0, &st);
    EXPECT_EQ(st.sendCount, 20u);
    EXPECT_EQ(st.sendSuccessCount, 20u);
    EXPECT_EQ(st.sendErrCount, 0u);
    EXPECT_EQ(media::Load(info->sockMgr[0].stats.sendCount), 20u);
}

// A gathered write cut inside a packet: that packet's rest goes out before
// the packets the write did not take, which then go one by one.
TEST_F(MediaSendTest, GatheredWriteCutInsideAPacketFinishesItFirst) {
    auto ms = Connected(0, 1);
    auto info = ms->GetSocketInfoByType(0);
    info->sockMgr[0].lastReCreateTime.store(DREM_GetSystemTime());  // no re-creation
    ms->MediaStopThread();
    std::atomic<int> calls{0};
    drem_seam::SetSendHook([&](int fd, const void* buf, int, int* result, int* err) {
        if (++calls != 1) return false;
        *result = static_cast<int>(::send(fd, buf, 100, MSG_NOSIGNAL));
        *err = 0;
        return true;
    });
    SendBatch(*ms, info, VideoFrames(8, 500));
    EXPECT_EQ(info->sockMgr[0].sendRestLen, 0);
    ExpectWholeInOrder(server, 8, 500);
    MediaStats st{};
    ms->MediaGetStats(0, &st);
    EXPECT_EQ(st.sendCount, 8u);
    EXPECT_EQ(st.sendSuccessCount, 8u);
    EXPECT_EQ(st.sendLenErrorCount, 1u);
}

// With four channels a batch keeps the round robin: packet i goes on the
// channel packet i - 4 went on, each channel's share in one write.
TEST_F(MediaSendTest, BatchOverFourChannelsKeepsTheRoundRobin) {
    auto ms = Connected(1, 4);
    auto info = ms->GetSocketInfoByType(1);
    ms->MediaStopThread();
    std::vector<std::vector<uint8_t>> frames;
    for (int i = 1; i <= 8; ++i)
        frames.push_back(
            make_media_frame(2, 1, 1, static_cast<uint32_t>(i), std::vector<uint8_t>(40, static_cast<uint8_t>(i))));
    SendBatch(*ms, info, frames);
    ASSERT_TRUE(server.wait_packets(8, 3000));
    auto pkts = server.packets();
    std::sort(pkts.begin(), pkts.end(), [](const auto& a, const auto& b) { return a.seq < b.seq; });
    std::set<int> firstFour;
    for (size_t i = 0; i < pkts.size(); ++i) {
        EXPECT_EQ(pkts[i].seq, i + 1);
        if (i < 4) firstFour.insert(pkts[i].conn);
        if (i >= 4) {
            EXPECT_EQ(pkts[i].conn, pkts[i - 4].conn) << i;
        }
    }
    EXPECT_EQ(firstFour.size(), 4u);
    for (const auto& chan : info->sockMgr) EXPECT_EQ(media::Load(chan.stats.sendSuccessCount), 2u);
    EXPECT_EQ(info->rrIndex, 0u);  // two full turns
}

// The first write on channel 0 fails in a way that re-creates the channel,
// and its new connect fails: the channel's second packet of the batch is
// picked again and goes out on the next channel, as it would alone, instead
// of being written to the closed channel.
void MediaSendTest::ChannelClosedMidBatch(int result, int err, uint32_t sendErrors) {
    auto ms = Connected(1, 4);
    auto info = ms->GetSocketInfoByType(1);
    ms->MediaStopThread();
    SockChan& first = info->sockMgr[0];
    // A zero send re-creates without the throttle; the throttle then keeps
    // the packet that passes over the closed channel from re-creating it.
    if (result == 0) first.lastReCreateTime.store(DREM_GetSystemTime());
    const int firstFd = first.fd.load();
    std::atomic<bool> failed{false};
    drem_seam::SetSendHook([&](int fd, const void*, int, int* r, int* e) {
        if (fd != firstFd || failed.exchange(true)) return false;
        *r = result;
        *e = err;
        return true;
    });
    std::atomic<bool> refused{false};
    drem_seam::SetConnectHook([&](int, int* r, int* e) {
        if (refused.exchange(true)) return false;
        *r = -1;
        *e = DREM_WSAECONNREFUSED;
        return true;
    });
    std::vector<std::vector<uint8_t>> frames;
    for (int i = 1; i <= 8; ++i)
        frames.push_back(
            make_media_frame(2, 1, 1, static_cast<uint32_t>(i), std::vector<uint8_t>(40, static_cast<uint8_t>(i))));
    SendBatch(*ms, info, frames);
    drem_seam::ClearSocketHooks();
    ASSERT_TRUE(refused.load());
    EXPECT_EQ(first.fd.load(), -1);
    // Counted by this thread as the batch went.
    MediaStats st{};
    ms->MediaGetStats(1, &st);
    EXPECT_EQ(st.sendCount, 8u);
    EXPECT_EQ(st.sendSuccessCount, 7u);
    EXPECT_EQ(st.sendErrCount, sendErrors);  // the failed packet's own, nothing for seq 5
    EXPECT_EQ(media::Load(first.stats.sendCount), 1u);
    EXPECT_EQ(media::Load(info->sockMgr[1].stats.sendSuccessCount), 3u);

    ASSERT_TRUE(server.wait_packets(7, 3000));
    auto pkts = server.packets();
    std::sort(pkts.begin(), pkts.end(), [](const auto& a, const auto& b) { return a.seq < b.seq; });
    ASSERT_EQ(pkts.size(), 7u);
    for (size_t i = 0; i < pkts.size(); ++i) EXPECT_EQ(pkts[i].seq, i + 2);
    // Seq 5, channel 0's second, went where seq 2 went.
    EXPECT_EQ(pkts[3].conn, pkts[0].conn);
    EXPECT_EQ(server.garbage_bytes(), 0u);
}

TEST_F(MediaSendTest, ZeroSendThenFailedReconnectMidBatchMovesTheChannelsRest) {
    ChannelClosedMidBatch(0, 0, 0u);
}

TEST_F(MediaSendTest, WouldBlockThenFailedReconnectMidBatchMovesTheChannelsRest) {
    ChannelClosedMidBatch(-1, DREM_WSAEWOULDBLOCK, 1u);
}

// The receive thread replaces the channel's socket while a write on the
// old one is going out in part. The hook plays that thread: it cuts the
// write, starts the re-creation and returns once the channel's generation
// has moved on, the re-creation then waiting for the write's hold to close
// the old socket. The cut frame's rest belongs to the old connection, so
// the new one starts with the next whole frame.
TEST_F(MediaSendTest, RestOfAWriteCutWhileTheSocketIsReplacedStaysWithTheOldConnection) {
    auto ms = Connected(0, 1);
    auto info = ms->GetSocketInfoByType(0);
    ms->MediaStopThread();  // DoSend and the receive thread's part are driven from here
    SockChan& chan = info->sockMgr[0];
    const uint32_t oldGen = chan.gen.load();
    std::thread receiver;
    std::atomic<int> calls{0};
    drem_seam::SetSendHook([&](int fd, const void* buf, int, int* result, int* err) {
        if (++calls != 1) return false;
        *result = static_cast<int>(::send(fd, buf, 10, MSG_NOSIGNAL));
        *err = 0;
        receiver = std::thread([&ms, fd] { ms->CheckAndReCreateChannel(fd, DREM_POLLHUP, 0, 0); });
        Eventually([&] { return chan.gen.load() != oldGen; }, 3000);
        return true;
    });
    const auto first = make_media_frame(2, 0, 1, 1, std::vector<uint8_t>(100, 0xB1));
    ms->DoSend(info, first.data(), static_cast<int>(first.size()));
    ASSERT_TRUE(receiver.joinable());
    receiver.join();
    drem_seam::ClearSocketHooks();
    EXPECT_EQ(chan.sendRestGen, oldGen);
    ASSERT_EQ(chan.state.load(), media::kChanConnected);
    ASSERT_NE(chan.gen.load(), oldGen);
    ASSERT_TRUE(Eventually([&] { return server.accepted() == 2; }, 3000));

    const auto second = make_media_frame(2, 0, 1, 2, std::vector<uint8_t>(100, 0xB2));
    ms->DoSend(info, second.data(), static_cast<int>(second.size()));
    ASSERT_TRUE(server.wait_packets(1, 3000));
    const auto pkts = server.packets();
    ASSERT_EQ(pkts.size(), 1u);
    EXPECT_EQ(pkts[0].conn, 1);
    EXPECT_EQ(pkts[0].seq, 2u);
    EXPECT_EQ(pkts[0].payload, std::vector<uint8_t>(100, 0xB2));
    EXPECT_EQ(server.garbage_bytes(), 0u);
}

}  // namespace
