// The media transport end to end through its exports, against the test
// media server on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "commonlib/mediaSocket/MediaSocketManager.h"
#include "commonlib/mediaSocket/media_test_util.h"
#include "commonlib/mediaSocket/stun_check.h"
#include "platform/os_adapter/drem_os_seam.h"
#include "support/media_test_server.h"
#include "support/test_ice.h"
#include "zel/media.h"
#include "zel/stun.h"

namespace {

using namespace media_test;

// Gives each test its own loopback server and one session, whose media types are opened one at a
// time with Open. Members are destroyed after TearDown, so the server is still there while the
// sockets close.
class MediaE2eTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.ok());
        ClearEvents();
        ClearRecv();
    }
    void TearDown() override {
        // The real clock comes back before the closes: a session's release waits on the seam's
        // clock, and on a manual clock that no one advances that wait would stand still.
        drem_seam::UseRealClock();
        drem_seam::ClearSocketHooks();
        // Closes types 0 to 3 whether or not the test opened them; the results are ignored because
        // a type may be absent or already closed.
        for (int m = 0; m < 4; ++m) DREM_MediaCloseSocket(sid, m);
    }
    // Both callbacks are set between creating the socket and connecting it, so nothing that
    // follows the connect can come before its sink is in place. The wait counts on from the
    // connections accepted so far: Open(1, 4) and then Open(0, 1) wait for totals of 4 and 5.
    void Open(int mediaType, int channels) {
        ASSERT_EQ(DREM_MediaCreateSocket(sid, mediaType, channels), 0);
        ASSERT_EQ(DREM_MediaRegisterRecvCallback(sid, mediaType, &RecvSink), 0);
        ASSERT_EQ(DREM_MediaSetEventCallback(sid, mediaType, &EventSink), 0);
        const size_t before = server.accepted();
        ASSERT_EQ(DREM_MediaCreateChannel(sid, mediaType, "127.0.0.2", server.port(), nullptr), 0);
        ASSERT_TRUE(Eventually([&] { return server.accepted() == before + static_cast<size_t>(channels); }, 3000));
    }
    // Picks one media type out of what RecvSink gathered, keeping the order. The first test calls
    // it for two types in a row, so TakeRecv has to leave the list in place.
    std::vector<Received> RecvOf(int mediaType) {
        std::vector<Received> out;
        for (auto& r : TakeRecv())
            if (r.mediaType == mediaType) out.push_back(r);
        return out;
    }

    MediaTestServer server{true};
    // The id is also written out in expected log lines and in ICE keys such as stun_video_1001, so
    // changing it means changing those strings too.
    const uint32_t sid = 1001;
};

TEST_F(MediaE2eTest, FourAudioAndOneVideoChannelByteExactBothWays) {
    server.set_echo(true);
    Open(1, 4);
    Open(0, 1);
    std::vector<std::vector<uint8_t>> video;
    std::vector<std::vector<uint8_t>> audio;
    for (int round = 0; round < 4; ++round) {
        for (int i = 0; i < 40; ++i) {
            const int n = round * 40 + i;
            std::vector<uint8_t> v(static_cast<size_t>((n * 97) % 2033));
            for (size_t k = 0; k < v.size(); ++k) v[k] = static_cast<uint8_t>(n + k);
            ASSERT_EQ(DREM_MediaSend(sid, n % 2, 0, v.data(), static_cast<int>(v.size()), 0xC0DE0000U + 0), 0);
            video.push_back(v);
            const auto a = RtpPayload(static_cast<uint16_t>(65500 + n), 0xABCD, 160);
            ASSERT_EQ(DREM_MediaSend(sid, 0, 1, a.data(), static_cast<int>(a.size()), 7), 0);
            audio.push_back(a);
            // Paced as audio is: a backlog of more packets per connection
            // than the reordering holds would be given up on.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_TRUE(WaitRecv(video.size() + audio.size(), 5000)) << TakeRecv().size();
    }
    // On the wire: every header as queued, sequence numbers per packet type
    // rising on each connection and, over all of them, none left out.
    std::map<std::pair<int, int>, uint32_t> lastSeq;
    std::map<std::tuple<int, int, int>, uint32_t> lastOnConn;
    std::vector<uint32_t> audioSeqs;
    size_t v = 0;
    size_t a = 0;
    for (const auto& p : server.packets()) {
        ASSERT_EQ(p.headLen, 16 + p.payload.size());
        uint32_t& onConn = lastOnConn[{p.conn, p.mediaType, p.pktType}];
        EXPECT_GT(p.seq, onConn);
        onConn = p.seq;
        uint32_t& last = lastSeq[{p.mediaType, p.pktType}];
        last = std::max(last, p.seq);
        if (p.mediaType == 1) audioSeqs.push_back(p.seq);
        if (p.mediaType == 0) {
            EXPECT_EQ(p.channel, 0xC0DE0000U);
            EXPECT_EQ(p.payload, video[v]) << v;
            EXPECT_EQ(p.pktType, v % 2);
            ++v;
        } else {
            EXPECT_EQ(p.channel, 7u);
            EXPECT_EQ(p.pktType, 0);
            ++a;
        }
    }
    EXPECT_EQ(v, video.size());
    EXPECT_EQ(a, audio.size());
    EXPECT_EQ(lastSeq[(std::pair<int, int>{0, 0})], 80u);
    EXPECT_EQ(lastSeq[(std::pair<int, int>{0, 1})], 80u);
    EXPECT_EQ(lastSeq[(std::pair<int, int>{1, 0})], 160u);
    std::sort(audioSeqs.begin(), audioSeqs.end());
    for (size_t i = 0; i < audioSeqs.size(); ++i) EXPECT_EQ(audioSeqs[i], i + 1);
    // Audio went over all four connections and comes back in RTP order.
    std::map<int, int> audioConns;
    for (const auto& p : server.packets())
        if (p.mediaType == 1) ++audioConns[p.conn];
    EXPECT_EQ(audioConns.size(), 4u);
    const auto gotVideo = RecvOf(0);
    const auto gotAudio = RecvOf(1);
    ASSERT_EQ(gotVideo.size(), video.size());
    ASSERT_EQ(gotAudio.size(), audio.size());
    for (size_t i = 0; i < video.size(); ++i) {
        EXPECT_EQ(gotVideo[i].payload, video[i]) << i;
        EXPECT_EQ(gotVideo[i].pktType, static_cast<int>(i % 2));
    }
    for (size_t i = 0; i < audio.size(); ++i) EXPECT_EQ(gotAudio[i].payload, audio[i]) << i;
    // The send thread counts a packet after it went out: the echo can be
    // back first.
    MediaStats st{};
    EXPECT_TRUE(Eventually([&] { return DREM_MediaGetStats(sid, 1, &st) == 0 && st.sendCount >= 160; }, 3000));
    EXPECT_EQ(st.sendCount, 160u);
    EXPECT_EQ(st.sendPacketStats.packetRtpSuccessCount, 160u);
    EXPECT_EQ(st.recvPacketStats.packetRtpSuccessCount, 160u);
    EXPECT_EQ(st.dataLoss, 0u);
    EXPECT_TRUE(TakeEvents().empty());
}

TEST_F(MediaE2eTest, ForeignBytesRaiseEvent7ForbiddenRaisesEvent4) {
    Open(0, 1);
    // Six bytes that belong to no frame go out ahead of a good frame in the same raw send. The
    // receiver has to step over them, report their count, 6, with the event and still deliver the
    // frame.
    std::vector<uint8_t> junk = {'j', 'u', 'n', 'k', '?', '!'};
    auto frame = make_media_frame(1, 0, 0, 1, {1, 2, 3});
    junk.insert(junk.end(), frame.begin(), frame.end());
    server.send_raw(0, junk);
    ASSERT_TRUE(WaitEvent(7, 3000, 6));
    ASSERT_TRUE(WaitRecv(1, 3000));
    // Once the type delivered a packet, "403 Forbidden" re-creates the
    // channel before the host hears of it.
    const std::string answer = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
    std::vector<uint8_t> forbidden(answer.begin(), answer.end());
    frame = make_media_frame(1, 0, 0, 2, {4});
    forbidden.insert(forbidden.end(), frame.begin(), frame.end());
    server.send_raw(0, forbidden);
    ASSERT_TRUE(WaitEvent(4, 4000, 403));
    EXPECT_TRUE(Eventually([&] { return server.accepted() == 2; }, 2000));
    EXPECT_TRUE(server.wait_open(1, 1000));
}

TEST_F(MediaE2eTest, ForbiddenBeforeAnyPacketOnlyReportsIt) {
    Open(0, 1);
    const std::string answer = "HTTP/1.0 403 FORBIDDEN\r\n\r\n";
    std::vector<uint8_t> forbidden(answer.begin(), answer.end());
    // The answer is 26 bytes long; 16 zero bytes, as many as a frame header has, bring it to 42.
    forbidden.resize(forbidden.size() + 16, 0);
    server.send_raw(0, forbidden);
    ASSERT_TRUE(WaitEvent(4, 3000, 403));
    // Gives an unwanted reconnect time to show up before the connections are counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(server.accepted(), 1u);
}

// A connection the server resets is re-created at once; another reset
// within 5 s waits (out of the poll set) until the 5 s are up.
TEST_F(MediaE2eTest, DroppedConnectionIsReCreatedUnderTheThrottle) {
    LogCapture log;
    // The throttle is timed on this clock, which stands still until the test moves it. The sleeps
    // below are real time and merely let the threads run.
    drem_seam::UseManualClock(50000000);
    Open(0, 1);
    server.reset_connection(0);
    ASSERT_TRUE(WaitEvent(1, 4000));
    ASSERT_TRUE(Eventually([&] { return server.accepted() == 2; }, 3000));
    auto ev = TakeEvents();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].mediaType, 0);
    // The receiver may see the reset as an error or as code 0, so either is accepted.
    EXPECT_TRUE(ev[0].errorCode == DREM_WSAECONNRESET || ev[0].errorCode == 0) << ev[0].errorCode;
    ClearEvents();
    ASSERT_TRUE(server.wait_open(1, 2000));
    // Drops the lines of the first re-creation, so that the zero count below speaks for the second
    // reset alone.
    log.Clear();
    server.reset_connection(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    drem_seam::AdvanceClock(3000);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(server.accepted(), 2u);
    EXPECT_TRUE(TakeEvents().empty());
    EXPECT_EQ(log.Count("DoEventCallbackOfSockChan MediaCreateChannelOfSockChan!"), 0u);
    // 3000 + 2000 makes exactly 5000 ms since the first re-creation: the wait has to end when 5 s
    // are reached, not when they are exceeded.
    drem_seam::AdvanceClock(2000);
    ASSERT_TRUE(WaitEvent(1, 4000));
    EXPECT_TRUE(Eventually([&] { return server.accepted() == 3; }, 2000));
    EXPECT_EQ(log.Count("sockChan.reCreateChannelCount: 2, sockInfoPtr-> reCreateChannelCount: 2"), 1u);
    // The new connection works.
    server.set_echo(true);
    ASSERT_EQ(DREM_MediaSend(sid, 0, 0, "ping", 4, 0), 0);
    ASSERT_TRUE(WaitRecv(1, 3000));
}

TEST_F(MediaE2eTest, ChannelClosedForGoodAfterItsLastReCreation) {
    LogCapture log;
    Open(0, 1);
    // This pointer is a local of the test body and goes before TearDown runs, so it does not hold
    // up the release there.
    auto ms = MediaSocketManager::GetInstance().MediaGetMediaSocketPtr(sid);
    ASSERT_TRUE(ms);
    auto info = ms->GetSocketInfoByType(0);
    // Brings the channel to its limit without a thousand real resets. The type's own count is left
    // alone, which the end of the test relies on.
    info->sockMgr[0].reCreateChannelCount.store(1000);
    server.reset_connection(0);
    ASSERT_TRUE(Eventually([&] { return info->sockMgr[0].fd.load() == -1; }, 3000));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(server.accepted(), 1u);
    DREM_PollFd table[7];
    ms->GetFds(table);
    EXPECT_EQ(table[4].fd, -1);
    EXPECT_TRUE(TakeEvents().empty());
    // Sending raises event 1 for the type, whose own count is not used up:
    // the type is re-created.
    ASSERT_EQ(DREM_MediaSend(sid, 0, 0, "x", 1, 0), 0);
    // The send itself returned 0; the lack of a connection shows up later, as event 1 with -975.
    ASSERT_TRUE(WaitEvent(1, 4000, -975));
    EXPECT_TRUE(Eventually([&] { return server.accepted() == 2; }, 2000));
}

TEST_F(MediaE2eTest, ReCreateExportReconnectsAndReportsQueuedBytes) {
    Open(1, 4);
    // A slow network: the send thread lags behind and packets stay queued.
    // The first send waits until the test has queued them all, so however
    // late this thread runs, the queue is not empty yet.
    std::atomic<bool> queued{false};
    drem_seam::SetSendHook([&queued](int, const void*, int, int*, int*) {
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!queued.load() && std::chrono::steady_clock::now() < giveUp)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return false;
    });
    std::vector<uint8_t> p(500, 1);
    for (int i = 0; i < 20; ++i) ASSERT_EQ(DREM_MediaSend(sid, 0, 1, p.data(), 500, 0), 0);
    ASSERT_GT(DREM_MediaGetChannelBufSize(sid, 1), 0);
    queued.store(true);
    ASSERT_EQ(DREM_MediaReCreateChannel(sid, 1), 0);
    EXPECT_TRUE(WaitEvent(3, 4000, 0));
    EXPECT_EQ(DREM_MediaGetChannelBufSize(sid, 1), 0);
    drem_seam::ClearSocketHooks();
    EXPECT_TRUE(Eventually([&] { return server.accepted() == 8; }, 3000));
    EXPECT_TRUE(server.wait_open(4, 3000));
    // Right after, again: not refused.
    ASSERT_EQ(DREM_MediaReCreateChannel(sid, 1), 0);
    EXPECT_TRUE(Eventually([&] { return server.accepted() == 12; }, 3000));
}

TEST_F(MediaE2eTest, ConnectingAConnectedTypeIsRefused) {
    Open(2, 1);
    EXPECT_EQ(DREM_MediaCreateChannel(sid, 2, "127.0.0.2", server.port(), ""), -996);
    EXPECT_EQ(DREM_MediaCreateSocket(sid, 2, 1), -996);
    EXPECT_EQ(server.accepted(), 1u);
}

TEST_F(MediaE2eTest, CloseAndReleaseWriteTheirLines) {
    LogCapture log;
    Open(1, 2);
    ASSERT_EQ(DREM_MediaCloseSocket(sid, 1), 0);
    EXPECT_EQ(DREM_MediaSend(sid, 0, 1, "x", 1, 0), -997);
    ASSERT_TRUE(Eventually([&] { return log.Count("MediaSocket destructor end.") == 1; }, 4000));
    EXPECT_EQ(log.Count("[SocketInfo::~SocketInfo]:~SocketInfo, mediaType: Audio; , [RECV]: "), 1u);
    EXPECT_LT(
        log.IndexOf("MediaSocket is empty. free MediaSocket. session id: 1001, media type: 1"),
        log.IndexOf("[MediaSocketManager::MediaCloseSocket]:MediaCloseSocket end. session id: 1001, media type: 1"));
    const std::vector<std::string> order = {
        "[MediaSocket::MediaCloseSocket]:close socket start. session id: 1001, mediaType: Audio",
        "[MediaSocket::MediaCloseSocket]:Close socket succ. session id: 1001, mediaType: Audio",
        "MediaSocket is empty. free MediaSocket. session id: 1001, media type: 1",
        "MediaStopThread start",
        "SocketRecvThread leave. session id: 1001",
        "MediaStopThread end",
        "[MediaSocketManager::MediaCloseSocket]:MediaSocket destructor end.",
    };
    int last = -1;
    for (const auto& line : order) {
        const int at = log.IndexOf(line);
        EXPECT_GT(at, last) << line;
        last = std::max(last, at);
    }
    EXPECT_EQ(log.All()[static_cast<size_t>(log.IndexOf("MediaSocket destructor end."))].rfind(
                  "[INFO]MediaSocketManager(", 0),
              0u);
    EXPECT_TRUE(server.wait_for([&] { return server.open_locked() == 0; }, 2000));
}

// Steps of 5 ms to take the release's wait to its end on the manual clock.
// An advance made while the release thread is between two sleeps is spent
// without waking it, so a busy machine needs many more than the 600 the
// wait takes; the loops end as soon as the release has.
constexpr int kReleaseSteps = 20000;

// A holder that keeps the session past the release's 3 s: the release gives
// up waiting, and the holder's last reference destroys it.
TEST_F(MediaE2eTest, HolderPastTheReleaseWaitDestroysTheSession) {
    LogCapture log;
    Open(0, 1);
    auto held = MediaSocketManager::GetInstance().MediaGetMediaSocketPtr(sid);
    ASSERT_TRUE(held);
    drem_seam::UseManualClock(70000000);
    ASSERT_EQ(DREM_MediaCloseSocket(sid, 0), 0);
    const uint64_t start = drem_seam::ManualNow();
    for (int i = 0; i < kReleaseSteps && log.Count("MediaSocket destructor end.") == 0; ++i) {
        drem_seam::AdvanceClock(5);
        std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    ASSERT_EQ(log.Count("MediaSocket destructor end."), 1u);
    EXPECT_GE(drem_seam::ManualNow() - start, 2995u);
    EXPECT_EQ(log.Count("MediaStopThread end"), 0u);  // still alive
    drem_seam::UseRealClock();
    held.reset();
    EXPECT_EQ(log.Count("MediaStopThread end"), 1u);
}

// The receive callback holds the session past the release's wait; its last
// reference then goes on the session's own receive thread, which the
// destructor joins: the session is destroyed on another thread.
std::shared_ptr<MediaSocket> g_held;
std::atomic<int> g_holdState{0};  // 1 holding, 2 may let go
// Runs on the receive thread. The first packet takes a reference and blocks in state 1 until the
// test sets 2; with the state no longer 0, later packets pass straight through.
void HoldingRecv(uint32_t sessionId, int, int, const uint8_t*, int) {
    if (g_holdState.load() != 0) return;
    g_held = MediaSocketManager::GetInstance().MediaGetMediaSocketPtr(sessionId);
    g_holdState.store(1);
    // Bounded, so that a test that failed before letting go still ends.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (g_holdState.load() != 2 && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    g_held.reset();
}

TEST_F(MediaE2eTest, LastReferenceOnItsOwnThreadIsDestroyedElsewhere) {
    LogCapture log;
    Open(0, 1);
    ASSERT_EQ(DREM_MediaRegisterRecvCallback(sid, 0, &HoldingRecv), 0);
    server.send_raw(0, make_media_frame(0, 0, 0, 1, {1}));
    ASSERT_TRUE(Eventually([] { return g_holdState.load() == 1; }, 3000));
    drem_seam::UseManualClock(80000000);
    ASSERT_EQ(DREM_MediaCloseSocket(sid, 0), 0);
    for (int i = 0; i < kReleaseSteps && log.Count("MediaSocket destructor end.") == 0; ++i) {
        drem_seam::AdvanceClock(5);
        std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    ASSERT_EQ(log.Count("MediaSocket destructor end."), 1u);
    drem_seam::UseRealClock();
    EXPECT_EQ(log.Count("MediaStopThread end"), 0u);
    g_holdState.store(2);
    ASSERT_TRUE(Eventually([&] { return log.Count("MediaStopThread end") == 1; }, 3000));
    EXPECT_EQ(log.Count("SocketRecvThread leave. session id: 1001"), 1u);
    EXPECT_TRUE(Eventually([] { return MediaSocketManager::GetInstance().PendingThreads() == 0; }, 3000));
}

// The burst thread, the only sleeper on the manual clock, sleeps: an advance
// made before would be spent before its sleep began.
bool BurstSleeps() {
    return Eventually([] { return drem_seam::ManualSleepers() == 1; }, 3000);
}

// 100 Binding Requests 50 ms apart, on the adapter's manual clock.
TEST_F(MediaE2eTest, KeepAliveBurstOfOneHundredRequests) {
    LogCapture log;
    SetTestIce("stun_video_1001", 4321);
    drem_seam::UseManualClock(90000000);
    const uint64_t start = drem_seam::ManualNow();
    Open(0, 1);
    // Each request is followed by a 50 ms sleep of the burst; the clock moves
    // once the request arrived and the burst sleeps again.
    for (size_t k = 1; k <= 100 && log.Count("accelerate slow start end.") == 0; ++k) {
        ASSERT_TRUE(server.wait_for([&] { return server.packets_locked().size() >= k; }, 3000)) << k;
        ASSERT_TRUE(BurstSleeps()) << k;
        drem_seam::AdvanceClock(50);
    }
    ASSERT_TRUE(Eventually([&] { return log.Count("accelerate slow start end.") == 1; }, 3000));
    EXPECT_EQ(log.Count("accelerate slow start end. session id: 1001, mediaType: Video, time: 5000, intv: 50, "
                        "count: -1, succCount: 100"),
              1u);
    EXPECT_GE(drem_seam::ManualNow() - start, 5000u);
    EXPECT_LE(drem_seam::ManualNow() - start, 5500u);
    const auto pkts = server.packets();
    ASSERT_EQ(pkts.size(), 100u);
    EXPECT_EQ(server.keepalives(), 100u);
    for (size_t i = 0; i < pkts.size(); ++i) {
        EXPECT_EQ(pkts[i].pktType, 0x80);
        EXPECT_EQ(pkts[i].mediaType, 0);
        EXPECT_EQ(pkts[i].channel, 4321u);
        EXPECT_EQ(pkts[i].seq, i + 1);
        EXPECT_EQ(CheckBindingRequest(pkts[i].payload, "remU:locU", "local-password-0123"), "") << i;
    }
    DREM_StunClearIceInfo("stun_video_1001");
}

TEST_F(MediaE2eTest, BurstEndsWhenItsTypeCloses) {
    LogCapture log;
    SetTestIce("stun_audio_1001", 9);
    drem_seam::UseManualClock(95000000);
    Open(1, 4);
    Open(0, 1);  // keeps the session when Audio goes
    for (size_t k = 1; k <= 10; ++k) {
        ASSERT_TRUE(server.wait_for([&] { return server.packets_locked().size() >= k; }, 3000)) << k;
        ASSERT_TRUE(BurstSleeps()) << k;
        drem_seam::AdvanceClock(50);
    }
    ASSERT_TRUE(server.wait_for([&] { return server.packets_locked().size() >= 11; }, 3000));
    ASSERT_TRUE(BurstSleeps());
    ASSERT_EQ(DREM_MediaCloseSocket(sid, 1), 0);
    drem_seam::AdvanceClock(50);
    ASSERT_TRUE(Eventually([&] { return log.Count("accelerate slow start end.") == 1; }, 3000));
    EXPECT_EQ(log.Count("accelerate slow start end. session id: 1001, mediaType: Audio, time: 5000, intv: 50, "
                        "count: 88, succCount: 11"),
              1u);
    EXPECT_EQ(log.Count("DREM_StunGetChannelId error! session id: 1001, mediaType: 0"), 1u);
    DREM_StunClearIceInfo("stun_audio_1001");
}

}  // namespace

namespace {

// A keep-alive burst and connected sessions still running when the process
// ends: unload stops and joins them.
TEST(MediaUnload, BurstAndSessionsRunningAtExit) {
    static MediaTestServer server;  // outlives the sessions
    ASSERT_TRUE(server.ok());
    SetTestIce("stun_aux_1002", 5);
    ASSERT_EQ(DREM_MediaCreateSocket(1002, 2, 1), 0);
    ASSERT_EQ(DREM_MediaCreateChannel(1002, 2, "127.0.0.2", server.port(), ""), 0);
    ASSERT_TRUE(server.wait_packets(2, 3000));
    EXPECT_EQ(MediaSocketManager::GetInstance().PendingThreads(), 1u);
}

}  // namespace
