// Result codes of every media export, without a server: sessions, media
// types and sockets exist, nothing is connected.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "commonlib/mediaSocket/media_test_util.h"
#include "support/thread_count.h"
#include "zel/media.h"

namespace {

using media_test::LogCapture;

// One export reduced to the two arguments under test; the name tells which one failed, as all
// share a single check line.
struct ExportCall {
    const char* name;
    std::function<int(uint32_t sessionId, int mediaType)> call;
};

// Scratch output shared by the tests. Read it only straight after a successful DREM_MediaGetStats.
MediaStats g_stats;
// Empty callbacks: registering needs a real function, but no packet or event is expected here.
void NoRecv(uint32_t, int, int, const uint8_t*, int) {}
void NoEvent(uint32_t, int, int, int) {}

// Every export that takes a session id and a media type, with harmless
// arguments otherwise.
std::vector<ExportCall> SessionExports() {
    // Static, so the lambdas can use it without a capture and it still exists when they run after
    // this function has returned.
    static const uint8_t payload[4] = {1, 2, 3, 4};
    return {
        {"CreateChannel", [](uint32_t s, int m) { return DREM_MediaCreateChannel(s, m, "127.0.0.2", 9, ""); }},
        {"ReCreateChannel", [](uint32_t s, int m) { return DREM_MediaReCreateChannel(s, m); }},
        {"Send", [](uint32_t s, int m) { return DREM_MediaSend(s, 0, m, payload, 4, 1); }},
        {"RegisterRecvCallback", [](uint32_t s, int m) { return DREM_MediaRegisterRecvCallback(s, m, &NoRecv); }},
        {"SetEventCallback", [](uint32_t s, int m) { return DREM_MediaSetEventCallback(s, m, &NoEvent); }},
        {"SetChannelBufSize", [](uint32_t s, int m) { return DREM_MediaSetChannelBufSize(s, m, 40000); }},
        {"GetChannelBufSize", [](uint32_t s, int m) { return DREM_MediaGetChannelBufSize(s, m); }},
        {"GetStats", [](uint32_t s, int m) { return DREM_MediaGetStats(s, m, &g_stats); }},
        {"SetTcpBufSize", [](uint32_t s, int m) { return DREM_MediaSetTcpBufSize(s, m, 65536, 1); }},
    };
}

TEST(MediaApi, SessionIdZero) {
    LogCapture log;
    // Creating and closing report a zero id as -999. The other exports fail while looking the
    // session up and return -997.
    EXPECT_EQ(DREM_MediaCreateSocket(0, 1, 4), -999);
    EXPECT_EQ(DREM_MediaCloseSocket(0, 2), -999);
    EXPECT_EQ(log.Count("[MediaSocketManager::MediaCreateSocket]:session id is 0, media type: 1"), 1u);
    EXPECT_EQ(log.Count("[MediaSocketManager::MediaCloseSocket]:session id is 0, media type: 2"), 1u);
    for (const auto& e : SessionExports()) {
        // Cleared for each export, so that a count of 1 belongs to this call alone.
        log.Clear();
        EXPECT_EQ(e.call(0, 1), -997) << e.name;
        EXPECT_EQ(log.Count("[MediaSocketManager::MediaGetMediaSocketPtr]:session id is 0"), 1u) << e.name;
    }
}

TEST(MediaApi, UnknownSessionIsMinus997) {
    for (const auto& e : SessionExports()) EXPECT_EQ(e.call(424242, 1), -997) << e.name;
    // Closing is not in the export list, and with an id that is not 0 it also answers -997.
    EXPECT_EQ(DREM_MediaCloseSocket(424242, 1), -997);
}

// On a session that has Audio only: an invalid type is -995 before the
// missing type's -994, for every export.
TEST(MediaApi, InvalidTypeBeforeMissingType) {
    const uint32_t s = 101;
    ASSERT_EQ(DREM_MediaCreateSocket(s, 1, 1), 0);
    for (const auto& e : SessionExports()) {
        // Valid types are 0 to 3, so these are just below the range, just above it and well
        // outside.
        for (int bad : {-1, 4, 7}) EXPECT_EQ(e.call(s, bad), -995) << e.name << " " << bad;
        EXPECT_EQ(e.call(s, 0), -994) << e.name;
    }
    EXPECT_EQ(DREM_MediaCloseSocket(s, 9), -995);
    EXPECT_EQ(DREM_MediaCloseSocket(s, 0), -994);
    EXPECT_EQ(DREM_MediaCloseSocket(s, 1), 0);
    // Audio was the last type, so closing it removed the session, and the answer moves from -994
    // to -997.
    EXPECT_EQ(DREM_MediaSend(s, 0, 1, "x", 1, 0), -997);
}

// The host's log parser sees the refusal of an unknown media type as the
// plain line, whatever else the call carried.
TEST(MediaApi, SendRefusingTheMediaTypeWritesThePlainLine) {
    LogCapture log;
    const uint32_t s = 107;
    ASSERT_EQ(DREM_MediaCreateSocket(s, 1, 1), 0);
    ASSERT_EQ(DREM_MediaSend(s, 0, 7, "x", 1, 0), -995);
    const auto lines = log.With("[MediaSocket::MediaSend]:");
    ASSERT_EQ(lines.size(), 1u);
    const std::string tail = "[MediaSocket::MediaSend]:Invalid param! session id: 107, mediaType: Unknow";
    // Guards the subtraction below, which would wrap around for a line shorter than the expected
    // tail.
    ASSERT_GE(lines[0].size(), tail.size());
    // Only the end is compared, so a prefix may precede it, but nothing may be added after the
    // type.
    EXPECT_EQ(lines[0].substr(lines[0].size() - tail.size()), tail) << lines[0];
    EXPECT_EQ(DREM_MediaCloseSocket(s, 1), 0);
}

TEST(MediaApi, CreatedTypeAnswersEveryExport) {
    LogCapture log;
    const uint32_t s = 102;
    ASSERT_EQ(DREM_MediaCreateSocket(s, 0, 1), 0);
    EXPECT_EQ(DREM_MediaRegisterRecvCallback(s, 0, &NoRecv), 0);
    EXPECT_EQ(DREM_MediaSetEventCallback(s, 0, &NoEvent), 0);
    EXPECT_EQ(DREM_MediaSetChannelBufSize(s, 0, 40000), 0);
    // Answers 0 although 40000 was accepted just above: the result is not the configured size.
    EXPECT_EQ(DREM_MediaGetChannelBufSize(s, 0), 0);
    EXPECT_EQ(DREM_MediaGetStats(s, 0, &g_stats), 0);
    // A null output is refused as an invalid parameter, although session and type are good.
    EXPECT_EQ(DREM_MediaGetStats(s, 0, nullptr), -995);
    EXPECT_EQ(log.Count("pStats is null! session id: 102, mediaType: Video"), 1u);
    // The last argument picks the buffer: 1 the receive side, 0 the send side, as the two log
    // lines confirm.
    EXPECT_EQ(DREM_MediaSetTcpBufSize(s, 0, 65536, 1), 0);
    EXPECT_EQ(log.Count("MediaSetTcpBufSize session id: 102, mediaType: Video, tcp recv buff len: "), 1u);
    EXPECT_EQ(DREM_MediaSetTcpBufSize(s, 0, 65536, 0), 0);
    EXPECT_EQ(log.Count("MediaSetTcpBufSize session id: 102, mediaType: Video, tcp send buff len: "), 1u);
    // Nothing connected: the packet is dropped and counted.
    EXPECT_EQ(DREM_MediaSend(s, 0, 0, "abc", 3, 1), 0);
    EXPECT_EQ(DREM_MediaGetStats(s, 0, &g_stats), 0);
    // The send returned 0, so this counter is the only sign that the packet went nowhere.
    EXPECT_EQ(g_stats.noConnectSendCount, 1u);
    EXPECT_EQ(DREM_MediaGetChannelBufSize(s, 0), 0);
    EXPECT_EQ(DREM_MediaCloseSocket(s, 0), 0);
}

TEST(MediaApi, SendRefusesBadLengthsBeforeQueuing) {
    const uint32_t s = 103;
    ASSERT_EQ(DREM_MediaCreateSocket(s, 3, 1), 0);
    // Longer than the largest length tried, so the rows differ only in the length passed, not in
    // what can be read.
    static const uint8_t big[2100] = {};
    struct Case {
        const void* data;
        int len;
        int result;
    } cases[] = {
        {big, -1, -995}, {big, 2033, -995}, {nullptr, 5, -995}, {big, 2032, 0}, {nullptr, 0, 0}, {big, 0, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(DREM_MediaSend(s, 1, 3, c.data, c.len, 0), c.result) << c.len;
    EXPECT_EQ(DREM_MediaGetStats(s, 3, &g_stats), 0);
    EXPECT_EQ(g_stats.noConnectSendCount, 3u);  // the accepted ones, dropped for want of a connection
    EXPECT_EQ(DREM_MediaCloseSocket(s, 3), 0);
}

TEST(MediaApi, SixSessionsAndTheSeventh) {
    LogCapture log;
    for (uint32_t s = 201; s <= 206; ++s) ASSERT_EQ(DREM_MediaCreateSocket(s, 0, 1), 0) << s;
    // Six sessions is the limit. The refused one leaves nothing behind, so sending on it finds no
    // session.
    EXPECT_EQ(DREM_MediaCreateSocket(207, 0, 1), -998);
    EXPECT_EQ(DREM_MediaSend(207, 0, 0, "x", 1, 0), -997);
    // A known session still takes more media types.
    EXPECT_EQ(DREM_MediaCreateSocket(203, 1, 4), 0);
    // Video was this session's only type, so the session goes and its place becomes free for 207.
    EXPECT_EQ(DREM_MediaCloseSocket(204, 0), 0);
    EXPECT_EQ(log.Count("MediaSocket is empty. free MediaSocket. session id: 204, media type: 0"), 1u);
    EXPECT_EQ(DREM_MediaCreateSocket(207, 0, 1), 0);  // the freed slot
    EXPECT_EQ(DREM_MediaCreateSocket(208, 0, 1), -998);
    EXPECT_EQ(DREM_MediaCloseSocket(203, 0), 0);
    EXPECT_EQ(DREM_MediaGetChannelBufSize(203, 1), 0);  // Audio keeps the session
    // The registry is shared by the whole process: a session left open would take one of the six
    // places from later tests. 203 follows below, since it holds Audio.
    for (uint32_t s : {201u, 202u, 205u, 206u, 207u}) EXPECT_EQ(DREM_MediaCloseSocket(s, 0), 0);
    EXPECT_EQ(DREM_MediaCloseSocket(203, 1), 0);
}

TEST(MediaApi, AnotherTypeReusesTheSessionsThreads) {
    // Measured first, so only the difference counts. The name has 15 characters, the longest that
    // Linux keeps for a thread.
    const int before = count_threads_named("TCPSocketRecvTh");
    ASSERT_EQ(DREM_MediaCreateSocket(301, 0, 1), 0);
    // Polled, because the new thread may not yet carry its name when the create call returns.
    EXPECT_TRUE(media_test::Eventually([&] { return count_threads_named("TCPSocketRecvTh") == before + 1; }, 2000));
    ASSERT_EQ(DREM_MediaCreateSocket(301, 1, 4), 0);
    ASSERT_EQ(DREM_MediaCreateSocket(301, 2, 1), 0);
    // Two more types must not start another receive thread: they share the one of session 301.
    EXPECT_EQ(count_threads_named("TCPSocketRecvTh"), before + 1);
    for (int m : {0, 1, 2}) EXPECT_EQ(DREM_MediaCloseSocket(301, m), 0);
    // The release joins the session's threads.
    EXPECT_TRUE(media_test::Eventually([&] { return count_threads_named("TCPSocketRecvTh") == before; }, 5000));
}

TEST(MediaApi, InvalidTypeOnANewSessionKeepsItUntilClosed) {
    LogCapture log;
    // The session is registered before the type is checked, so it remains even though the call
    // failed.
    EXPECT_EQ(DREM_MediaCreateSocket(401, 7, 1), -995);
    EXPECT_EQ(DREM_MediaSend(401, 0, 0, "x", 1, 0), -994);  // registered, without media types
    // The type is still refused, but the close finds the session empty and frees it, which makes
    // the next send return -997.
    EXPECT_EQ(DREM_MediaCloseSocket(401, 7), -995);
    EXPECT_EQ(log.Count("MediaSocket is empty. free MediaSocket. session id: 401"), 1u);
    EXPECT_EQ(DREM_MediaSend(401, 0, 0, "x", 1, 0), -997);
}

TEST(MediaApi, ClosingAMissingTypeKeepsTheSession) {
    ASSERT_EQ(DREM_MediaCreateSocket(402, 1, 2), 0);
    // The failed close removes nothing, because the session still has Audio.
    EXPECT_EQ(DREM_MediaCloseSocket(402, 0), -994);
    EXPECT_EQ(DREM_MediaGetChannelBufSize(402, 1), 0);
    EXPECT_EQ(DREM_MediaCloseSocket(402, 1), 0);
    EXPECT_EQ(DREM_MediaCloseSocket(402, 1), -997);
}

TEST(MediaApi, ChannelCountsPerType) {
    LogCapture log;
    struct Case {
        int mediaType;
        int sockNum;
        const char* want;
    } cases[] = {
        {1, 2, "mediaType: Audio, sock nums: 2, default nums: 4"},
        {0, 4, "mediaType: Video, sock nums: 1, default nums: 1"},
        {2, 0, nullptr},
    };
    for (const auto& c : cases) {
        log.Clear();
        const int r = DREM_MediaCreateSocket(501, c.mediaType, c.sockNum);
        if (c.want == nullptr) {
            EXPECT_EQ(r, -987) << c.sockNum;  // no channel, no socket
            continue;
        }
        EXPECT_EQ(r, 0);
        EXPECT_EQ(log.Count(c.want), 1u) << c.want;
    }
    log.Clear();
    // A count of 9 is cut to 4, and four sockets are logged as created.
    ASSERT_EQ(DREM_MediaCreateSocket(502, 1, 9), 0);
    EXPECT_EQ(log.Count("mediaType: Audio, sock nums: 4, default nums: 4"), 1u);
    EXPECT_EQ(log.Count("create sock! session id: 502, mediaType: Audio, sock: "), 4u);
    // A type whose sockets are open cannot be created twice; the code differs from the one for a
    // bad type.
    EXPECT_EQ(DREM_MediaCreateSocket(502, 1, 4), -996);
    EXPECT_EQ(log.Count("already created, session id: 502, mediaType: Audio"), 1u);
    // Type 2 was never created on 501, so only the other two are closed.
    for (int m : {0, 1}) EXPECT_EQ(DREM_MediaCloseSocket(501, m), 0);
    EXPECT_EQ(DREM_MediaCloseSocket(502, 1), 0);
}

TEST(MediaApi, CreateChannelRefusals) {
    LogCapture log;
    const uint32_t s = 601;
    ASSERT_EQ(DREM_MediaCreateSocket(s, 0, 1), 0);
    // A port that does not fit is refused before anything is touched.
    for (int port : {-1, 65536, 70000}) EXPECT_EQ(DREM_MediaCreateChannel(s, 0, "127.0.0.2", port, nullptr), -995);
    // Used as a probe: -996 means the type still has its socket, so the refused ports closed
    // nothing.
    EXPECT_EQ(DREM_MediaCreateSocket(s, 0, 1), -996);  // the socket is still there
    // No address: the channel fails and its socket is closed.
    EXPECT_EQ(DREM_MediaCreateChannel(s, 0, nullptr, 5000, nullptr), -995);
    // A missing address is logged as empty brackets.
    EXPECT_EQ(log.Count("serAddr: [], port: 5000"), 1u);
    EXPECT_EQ(log.Count("all connect error! session id: 601, mediaType: Video"), 1u);
    // No socket left to connect: nothing is tried.
    log.Clear();
    EXPECT_EQ(DREM_MediaCreateChannel(s, 0, "127.0.0.2", 5000, nullptr), -995);
    // The record still counts in the size of 1 although its socket is closed, and lastRet stays 0
    // because no connection was tried.
    EXPECT_EQ(log.Count("all connect error! session id: 601, mediaType: Video, serverAddr: 127.0.0.2, port: 5000, "
                        "sockMgr.size: 1, lastRet: 0"),
              1u);
    EXPECT_EQ(log.Count("zel_tcp_over_http_proxy"), 0u);
    // Returns 0 where the probe above gave -996: with the socket closed, the type can be created
    // anew.
    EXPECT_EQ(DREM_MediaCreateSocket(s, 0, 1), 0);  // the record is reused
    EXPECT_EQ(DREM_MediaCreateChannel(s, 0, "127.0.0.2", 0, ""), -995);
    EXPECT_EQ(DREM_MediaCloseSocket(s, 0), 0);
}

TEST(MediaApi, ConnectToAClosedPortFails) {
    LogCapture log;
    const uint32_t s = 602;
    ASSERT_EQ(DREM_MediaCreateSocket(s, 1, 4), 0);
    // Port 1 on loopback: refused at once.
    const int r = DREM_MediaCreateChannel(s, 1, "127.0.0.1", 1, "");
    // Either of two codes is accepted, so the test does not depend on how the refusal is reported.
    EXPECT_TRUE(r == -974 || r == -1000) << r;
    // One line for each of the four sockets. The leading "]:" keeps the "all connect error!"
    // summary out of this count.
    EXPECT_EQ(log.Count("]:connect error! session id: 602, mediaType: Audio"), 4u);
    EXPECT_EQ(log.Count("]:all connect error! session id: 602, mediaType: Audio"), 1u);
    // Everything failed: the type may be connected again.
    EXPECT_EQ(DREM_MediaCreateSocket(s, 1, 4), 0);
    EXPECT_EQ(DREM_MediaCloseSocket(s, 1), 0);
}

TEST(MediaApi, FirstSessionIdAndLogCallback) {
    // The answer is 1 with or without an open session, so it does not reflect the id 701 used
    // below.
    EXPECT_EQ(DREM_MediaGetFirstSessionId(), 1);
    ASSERT_EQ(DREM_MediaCreateSocket(701, 0, 1), 0);
    EXPECT_EQ(DREM_MediaGetFirstSessionId(), 1);
    EXPECT_EQ(DREM_MediaCloseSocket(701, 0), 0);
    // The call returns the callback now in force, not the previous one. The second call removes it
    // again, so none stays set after the test.
    EXPECT_EQ(DREM_MediaSetLogCallback(&media_test::LogSink), &media_test::LogSink);
    EXPECT_EQ(DREM_MediaSetLogCallback(nullptr), nullptr);
}

TEST(MediaApi, ClosingAuxOrMsHoldsTheRegistryAbout100Ms) {
    // The same session id serves each round, because closing its only type removes it.
    for (int m : {0, 2, 3}) {
        ASSERT_EQ(DREM_MediaCreateSocket(801, m, 1), 0);
        // A steady clock, so a change of the system time cannot distort the measured interval.
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(DREM_MediaCloseSocket(801, m), 0);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        if (m == 0) {
            // Types 2 and 3 take at least 100 ms to close. The lower bound of 90 for Video keeps a
            // clear gap between the two groups.
            EXPECT_LT(ms.count(), 90);
        } else {
            EXPECT_GE(ms.count(), 100);
        }
    }
}

}  // namespace

namespace {

// Nothing closed: the library stops the sessions' threads and closes their
// sockets when it unloads (the process must end cleanly, leak-free).
TEST(MediaApi, SessionsLeftOpenAreStoppedAtUnload) {
    // Sessions 901 and 902 keep two of the six places until the process ends, so the tests that
    // fill the registry have to run before this one.
    ASSERT_EQ(DREM_MediaCreateSocket(901, 1, 4), 0);
    ASSERT_EQ(DREM_MediaCreateSocket(901, 0, 1), 0);
    ASSERT_EQ(DREM_MediaCreateSocket(902, 3, 1), 0);
    // An id never created is still refused while other sessions are open, and those stay open on
    // purpose.
    EXPECT_EQ(DREM_MediaCloseSocket(903, 0), -997);
}

}  // namespace
