// MediaSocket on its own: threads, lookups, the receive path fed by hand,
// events, ring sizes and counters. Sockets exist but are not connected.
#include "commonlib/mediaSocket/MediaSocket.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "commonlib/mediaSocket/media_stats.h"
#include "commonlib/mediaSocket/media_test_util.h"
#include "support/media_test_server.h"
#include "support/thread_count.h"

namespace {

using namespace media_test;

// Drives a MediaSocket with no peer: received bytes go straight into PutRecvBuffer under a
// channel's real descriptor, and results are read back from the sinks, the captured log and the
// counter records. Session creates one media type and installs both callbacks, Fd finds the
// descriptor that selects a channel, and Put feeds it. Delivery happens inside Put, so a test can
// take packets and events as soon as it returns. Some send tests stop the send thread or set a
// channel's state by hand, so that the send ring can be inspected.
class MediaSocketTest : public ::testing::Test {
protected:
    // The sinks are plain functions whose collected data outlives a session. Without the clearing,
    // exact counts such as got.size() == 1 would include what an earlier test left behind.
    void SetUp() override {
        ClearEvents();
        ClearRecv();
    }
    // A session with the type created and both callbacks set.
    std::shared_ptr<MediaSocket> Session(int mediaType, int channels = 1) {
        // EXPECT is used because the ASSERT macros need a function returning void. A failed setup
        // is therefore reported, but the session is still returned and the test runs on.
        auto ms = std::make_shared<MediaSocket>(sessionId);
        EXPECT_EQ(ms->MediaCreateSocket(mediaType, channels), 0);
        EXPECT_EQ(ms->MediaRegisterRecvCallback(mediaType, &RecvSink), 0);
        EXPECT_EQ(ms->MediaSetEventCallback(mediaType, &EventSink), 0);
        return ms;
    }
    // The type must have been created and not closed: GetSocketInfoByType gives null for an absent
    // type, and the result is dereferenced here.
    static int Fd(MediaSocket& ms, int mediaType, size_t chan = 0) {
        return ms.GetSocketInfoByType(mediaType)->sockMgr[chan].fd.load();
    }
    static int Put(MediaSocket& ms, int fd, const std::vector<uint8_t>& bytes) {
        return ms.PutRecvBuffer(fd, bytes.data(), static_cast<int>(bytes.size()));
    }
    // The expected log texts contain this number literally as "session id: 77", so the two have to
    // change together.
    const uint32_t sessionId = 77;
};

TEST_F(MediaSocketTest, NewSessionRunsBothThreadsWithAFreeTable) {
    LogCapture log;
    // The count covers the whole process, so the test compares with a baseline and not with zero.
    // The name has 15 characters, the longest Linux keeps for a thread.
    const int before = count_threads_named("TCPSocketRecvTh");
    {
        MediaSocket ms(5);
        EXPECT_TRUE(Eventually([&] { return count_threads_named("TCPSocketRecvTh") == before + 1; }, 2000));
        EXPECT_TRUE(ms.IsEmpty());
        // Seven slots hold the four types together: Audio takes 0 to 3, Video 4, MS 5 and Aux 6. A
        // slot without a socket carries -1.
        DREM_PollFd table[7];
        ms.GetFds(table);
        for (const auto& e : table) EXPECT_EQ(e.fd, -1);
        // The send thread starts on its own time, so its entry line is awaited before the scope
        // ends and the destructor stops both threads.
        EXPECT_TRUE(Eventually([&] { return log.Count("SocketSendThread enter. session id: 5") == 1; }, 2000));
    }
    EXPECT_EQ(settle_threads_named("TCPSocketRecvTh", before), before);
    const int start = log.IndexOf("[INFO]MediaSocket(");
    const int stopStart = log.IndexOf("MediaStopThread start");
    const int recvLeave = log.IndexOf("SocketRecvThread leave. session id: 5");
    const int sendLeave = log.IndexOf("SocketSendThread leave. session id: 5");
    const int stopEnd = log.IndexOf("MediaStopThread end");
    EXPECT_GE(start, 0);
    // These three comparisons fix the shutdown order: stop begins, the receive thread leaves, then
    // the send thread, and only then does stop report its end. Stopping thus waits for both
    // threads.
    EXPECT_LT(stopStart, recvLeave);
    EXPECT_LT(recvLeave, sendLeave);
    EXPECT_LT(sendLeave, stopEnd);
    // rfind with position 0 can match only at the very start, which makes it a prefix test.
    EXPECT_EQ(log.All()[static_cast<size_t>(stopStart)].rfind("[INFO]MediaSocket(", 0), 0u);
    EXPECT_NE(log.All()[static_cast<size_t>(stopStart)].find(")[MediaSocket::MediaStopThread]:MediaStopThread start"),
              std::string::npos);
}

TEST_F(MediaSocketTest, Lookups) {
    // The index range is half open: Audio's 0 to 4 means slots 0, 1, 2 and 3. The last two rows
    // lie just outside the valid types 0 to 3 and get the fallback name, ring size and traffic
    // type.
    struct Case {
        int type;
        int start, end;
        bool ok;
        const char* name;
        uint32_t ring;
        int dscp;
    } cases[] = {
        {0, 4, 5, true, "Video", 614400, 3},  {1, 0, 4, true, "Audio", 30720, 4},
        {2, 6, 7, true, "Aux", 614400, 3},    {3, 5, 6, true, "MS", 262144, 4},
        {4, 0, 0, false, "Unknow", 30720, 0}, {-1, 0, 0, false, "Unknow", 30720, 0},
    };
    for (const auto& c : cases) {
        // 9 occurs in no expected range, so a lookup that leaves its outputs untouched is caught.
        // This matters for the failing types, where both must be set to 0.
        int s = 9;
        int e = 9;
        EXPECT_EQ(MediaSocket::GetMediaFdsIndex(c.type, s, e), c.ok) << c.type;
        EXPECT_EQ(s, c.start);
        EXPECT_EQ(e, c.end);
        EXPECT_EQ(MediaSocket::GetMediaTypeName(c.type), c.name);
        EXPECT_EQ(MediaSocket::GetDefaultBufSize(c.type), c.ring);
        EXPECT_EQ(MediaSocket::GetDscpTrafficType(c.type), c.dscp);
    }
    auto ms = Session(1, 4);
    EXPECT_FALSE(ms->IsEmpty());
    // -1 marks an unused slot, so it must not find a record.
    EXPECT_EQ(ms->GetSocketInfoByFd(-1), nullptr);
    const int fd = Fd(*ms, 1, 2);
    EXPECT_EQ(ms->GetSocketInfoByFd(fd), ms->GetSocketInfoByType(1));
    // Comparing addresses proves that the lookup returns the record's own channel and not a copy,
    // so changes made through the reference reach the session.
    EXPECT_EQ(&MediaSocket::GetSockChanByFd(ms->GetSocketInfoByFd(fd), fd), &ms->GetSocketInfoByType(1)->sockMgr[2]);
    // The function returns a reference and cannot answer with null. A miss yields a placeholder
    // channel with fd -1 and media type 4, one past the last valid type.
    SockChan& none = MediaSocket::GetSockChanByFd(ms->GetSocketInfoByType(1), 99999);
    EXPECT_EQ(none.fd.load(), -1);
    EXPECT_EQ(none.mediaType.load(), 4);
    EXPECT_EQ(ms->GetSocketInfoByType(0), nullptr);
    EXPECT_EQ(ms->GetSocketInfoByType(7), nullptr);
    EXPECT_EQ(ms->MediaCloseSocket(1), 0);
}

TEST_F(MediaSocketTest, PacketsInOneReadAndAcrossReads) {
    auto ms = Session(0);
    const int fd = Fd(*ms, 0);
    const auto a = make_media_frame(1, 0, 3, 9, std::vector<uint8_t>(100, 0xA1));
    const auto b = make_media_frame(2, 2, 4, 10, std::vector<uint8_t>(7, 0xB2));
    // Both frames arrive in one buffer of 116 + 23 = 139 bytes, each with a 16 byte header, so the
    // parser has to go on after the first packet.
    std::vector<uint8_t> both = a;
    both.insert(both.end(), b.begin(), b.end());
    EXPECT_EQ(Put(*ms, fd, both), 0);
    auto got = TakeRecv();
    ASSERT_EQ(got.size(), 2u);
    // Packet and media type come from the header; the record is the channel's.
    EXPECT_EQ(got[0].pktType, 1);
    EXPECT_EQ(got[0].mediaType, 0);
    EXPECT_EQ(got[0].payload, std::vector<uint8_t>(100, 0xA1));
    EXPECT_EQ(got[1].pktType, 2);
    EXPECT_EQ(got[1].mediaType, 2);
    EXPECT_EQ(got[1].sessionId, sessionId);
    MediaStats st{};
    ASSERT_EQ(ms->MediaGetStats(0, &st), 0);
    // The second frame names media type 2 in its header, yet it is counted under type 0, because
    // the descriptor chooses the record. The total of 2 splits into one RTCP packet and one of
    // type 2.
    EXPECT_EQ(st.recvPacketStats.packetSuccessCount, 2u);
    EXPECT_EQ(st.recvPacketStats.packetRtcpSuccessCount, 1u);
    EXPECT_EQ(st.recvPacketStats.packetType2SuccessCount, 1u);
    const auto& chan = ms->GetSocketInfoByType(0)->sockMgr[0];
    EXPECT_EQ(media::Load(chan.stats.recvPacketStats.packetSuccessCount), 2u);
    EXPECT_EQ(ms->MediaCloseSocket(0), 0);
}

TEST_F(MediaSocketTest, UnknownSocketIsRefused) {
    LogCapture log;
    auto ms = Session(0);
    // A descriptor that belongs to no channel is refused with -986 and logged once.
    EXPECT_EQ(Put(*ms, 99999, {1, 2, 3}), -986);
    EXPECT_EQ(log.Count("not found socket! session id: 77, fd: 99999"), 1u);
}

TEST_F(MediaSocketTest, PacketWithoutCallbackIsNotDeliveredLater) {
    auto ms = Session(0);
    const int fd = Fd(*ms, 0);
    // Registering null takes the callback away. The packet fed next is consumed without being kept
    // or counted as a success, which is why the total below is 1 and not 2.
    ASSERT_EQ(ms->MediaRegisterRecvCallback(0, nullptr), 0);
    Put(*ms, fd, make_media_frame(0, 0, 1, 1, {1, 2, 3}));
    ASSERT_EQ(ms->MediaRegisterRecvCallback(0, &RecvSink), 0);
    Put(*ms, fd, make_media_frame(0, 0, 1, 2, {4, 5}));
    auto got = TakeRecv();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].payload, (std::vector<uint8_t>{4, 5}));
    MediaStats st{};
    ms->MediaGetStats(0, &st);
    EXPECT_EQ(st.recvPacketStats.packetSuccessCount, 1u);
}

TEST_F(MediaSocketTest, AudioRtpIsReorderedOtherPacketsAreNot) {
    auto ms = Session(1, 2);
    const int fd0 = Fd(*ms, 1, 0);
    const int fd1 = Fd(*ms, 1, 1);
    // RTP of one stream over two channels, overtaking; RTCP straight through.
    Put(*ms, fd0, make_media_frame(0, 1, 0, 1, RtpPayload(10, 5, 40)));
    // Payload 12 overtakes 11 and is held back, while the RTCP packet passes it at once. When 11
    // arrives on the other channel, 11 and then 12 come out. The order follows the RTP numbers in
    // the payload, not the frame numbers 1 to 4, and it spans both channels.
    Put(*ms, fd1, make_media_frame(0, 1, 0, 2, RtpPayload(12, 5, 40)));
    Put(*ms, fd1, make_media_frame(1, 1, 0, 3, {9, 9, 9}));
    Put(*ms, fd0, make_media_frame(0, 1, 0, 4, RtpPayload(11, 5, 40)));
    auto got = TakeRecv();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].payload, RtpPayload(10, 5, 40));
    EXPECT_EQ(got[1].pktType, 1);
    EXPECT_EQ(got[2].payload, RtpPayload(11, 5, 40));
    EXPECT_EQ(got[3].payload, RtpPayload(12, 5, 40));
    for (int i : {0, 2, 3}) EXPECT_EQ(got[static_cast<size_t>(i)].mediaType, 1);
}

TEST_F(MediaSocketTest, ForeignBytesRaiseEvent7WithTheirLength) {
    LogCapture log;
    auto ms = Session(2);
    const int fd = Fd(*ms, 2);
    std::vector<uint8_t> bytes = {'j', 'u', 'n', 'k', '!'};
    const auto a = make_media_frame(0, 2, 1, 1, {1});
    bytes.insert(bytes.end(), a.begin(), a.end());
    Put(*ms, fd, bytes);
    EXPECT_EQ(TakeRecv().size(), 1u);
    auto ev = TakeEvents();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].eventId, 7);
    // For event 7 the error code carries the number of skipped bytes, here the five of "junk!".
    // The frame behind them is still delivered.
    EXPECT_EQ(ev[0].errorCode, 5);
    EXPECT_EQ(ev[0].mediaType, 2);
    // The line shows dataLoss: 0 although the counter ends at 1, so it is written before the
    // counter is raised.
    EXPECT_EQ(
        log.Count("data loss; session id: 77, , [RECV]: writeBufferErrCount: 0, readHeadErrCount: 0, dataLoss: 0"), 1u);
    EXPECT_EQ(log.Count("CheckDirtyData. session id: 77, mediaType: Aux, dirtyDataLen: 5"), 1u);
    MediaStats st{};
    ms->MediaGetStats(2, &st);
    // One run of foreign bytes counts once, whatever its length, at the media type and at the
    // channel.
    EXPECT_EQ(st.dataLoss, 1u);
    EXPECT_EQ(media::Load(ms->GetSocketInfoByType(2)->sockMgr[0].stats.dataLoss), 1u);
}

TEST_F(MediaSocketTest, ForbiddenAnswerRaisesEvent4) {
    // The text is matched without regard to case, with or without the space, and behind other
    // bytes. The log names the lower-case pattern that matched.
    struct Case {
        const char* text;
        const char* pattern;
    } cases[] = {
        {"HTTP/1.1 403 Forbidden\r\n\r\n", "403 forbidden"},
        {"xx403FORBIDDEN", "403forbidden"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        ClearEvents();
        // Each case needs a new session, because an earlier delivery on the channel would lead to
        // a re-creation instead of the plain event.
        auto ms = Session(0);
        std::vector<uint8_t> bytes(c.text, c.text + std::strlen(c.text));
        const auto a = make_media_frame(0, 0, 1, 1, {1});
        bytes.insert(bytes.end(), a.begin(), a.end());
        Put(*ms, Fd(*ms, 0), bytes);
        auto ev = TakeEvents();
        // Nothing delivered yet: the host only hears of it.
        ASSERT_EQ(ev.size(), 1u) << c.text;
        EXPECT_EQ(ev[0].eventId, 4);
        EXPECT_EQ(ev[0].errorCode, 403);
        EXPECT_EQ(log.Count(std::string("CheckDirtyData reason: [") + c.pattern + "]"), 1u);
        EXPECT_EQ(log.Count("DoEventCallbackOfSockChan MediaCreateChannelOfSockChan!"), 0u);
    }
}

TEST_F(MediaSocketTest, ForbiddenAfterADeliveryReCreatesTheChannelFirst) {
    LogCapture log;
    auto ms = Session(0);
    const int fd = Fd(*ms, 0);
    // This delivered packet is the whole difference from the test before: once a channel has
    // delivered, the refusal leads to a re-creation attempt first.
    Put(*ms, fd, make_media_frame(0, 0, 1, 1, {1}));
    const std::string text = "403 Forbidden";
    std::vector<uint8_t> bytes(text.begin(), text.end());
    const auto a = make_media_frame(0, 0, 1, 2, {2});
    bytes.insert(bytes.end(), a.begin(), a.end());
    Put(*ms, fd, bytes);
    // The channel never connected, so its re-creation has no server and
    // fails: logged, counted, and no callback.
    EXPECT_EQ(log.Count("DoEventCallbackOfSockChan MediaCreateChannelOfSockChan! session id: 77, mediaType: Video, "
                        "eventId: 4, errorCode: 403, sockChan.reCreateChannelCount: 1, sockInfoPtr-> "
                        "reCreateChannelCount: 1"),
              1u);
    EXPECT_EQ(log.Count("DoEventCallbackOfSockChan MediaReCreateChannelOfSockChan error! session id: 77"), 1u);
    EXPECT_TRUE(TakeEvents().empty());
    const auto info = ms->GetSocketInfoByType(0);
    // The attempt is counted even though it failed, and the failure leaves the channel without a
    // socket.
    EXPECT_EQ(info->sockMgr[0].reCreateChannelCount.load(), 1u);
    EXPECT_EQ(info->sockMgr[0].fd.load(), -1);
}

TEST_F(MediaSocketTest, ImpossibleLengthCountsAnErrorAndFramingGoesOn) {
    LogCapture log;
    auto ms = Session(0);
    auto bad = make_media_frame(0, 0, 1, 1, {});
    // Bytes 12 and 13 hold the payload length with the high byte first: 0x08 * 256 + 0x01 = 2049.
    bad[12] = 0x08;
    bad[13] = 0x01;  // 2049
    const auto good = make_media_frame(1, 0, 1, 2, {5});
    bad.insert(bad.end(), good.begin(), good.end());
    // The error code is returned although the good packet behind the bad header is still
    // delivered, so a negative result does not mean that nothing arrived.
    EXPECT_EQ(Put(*ms, Fd(*ms, 0), bad), -982);
    EXPECT_EQ(TakeRecv().size(), 1u);
    EXPECT_EQ(log.Count("packet length error! session id: 77, len: 2049, currSize: 16, [RECV]: "), 1u);
    MediaStats st{};
    ms->MediaGetStats(0, &st);
    EXPECT_EQ(st.recvPacketStats.packetErrCount, 1u);
    EXPECT_EQ(st.recvPacketStats.packetRtpErrCount, 1u);
    EXPECT_EQ(st.recvPacketStats.packetSuccessCount, 1u);
}

TEST_F(MediaSocketTest, RingSizesAreClampedAndKeptWhenUnchanged) {
    auto ms = Session(1, 2);
    const auto info = ms->GetSocketInfoByType(1);
    // The ring is fetched anew on each call, since a resize puts another ring in its place.
    const auto cap = [&](size_t i) { return info->RecvRing(info->sockMgr[i])->Capacity(); };
    EXPECT_EQ(cap(0), 30720);
    struct Case {
        int size;
        int want;
    } cases[] = {{0, 30720}, {-5, 30720}, {2000000, 1024000}, {50000, 50000}};
    for (const auto& c : cases) {
        EXPECT_EQ(ms->MediaSetChannelBufSize(1, c.size), 0);
        EXPECT_EQ(cap(0), c.want);
        EXPECT_EQ(cap(1), c.want);
        // The send thread is still running and shares this ring, so it is read under the lock.
        std::lock_guard<std::mutex> lock(info->sendMutex);
        EXPECT_EQ(info->sendBuffer->Capacity(), c.want);
    }
    const RingBuffer* before = info->RecvRing(info->sockMgr[0]).get();
    EXPECT_EQ(ms->MediaSetChannelBufSize(1, 50000), 0);
    // Asking for the current size keeps the same ring object. Replacing it would throw away bytes
    // that are waiting in it.
    EXPECT_EQ(info->RecvRing(info->sockMgr[0]).get(), before);
    // The codes tell two failures apart: -995 for a type that does not exist, -994 for a valid
    // type that has not been created.
    EXPECT_EQ(ms->MediaSetChannelBufSize(9, 50000), -995);
    EXPECT_EQ(ms->MediaSetChannelBufSize(0, 50000), -994);
}

TEST_F(MediaSocketTest, ReplacedRingDropsThePendingPacket) {
    auto ms = Session(0);
    const int fd = Fd(*ms, 0);
    const auto a = make_media_frame(0, 0, 1, 1, std::vector<uint8_t>(50, 1));
    // These 30 bytes are the 16 byte header and 14 of the 50 payload bytes.
    ms->PutRecvBuffer(fd, a.data(), 30);  // header read, payload pending
    ASSERT_EQ(ms->MediaSetChannelBufSize(0, 40000), 0);
    // The remaining 36 bytes now have no header and must be skipped. If the header read earlier
    // were still in force, they and the first 14 of b's 17 bytes would pass as one 50 byte
    // payload, and b would be lost.
    ms->PutRecvBuffer(fd, a.data() + 30, static_cast<int>(a.size()) - 30);
    const auto b = make_media_frame(0, 0, 1, 2, {7});
    Put(*ms, fd, b);
    auto got = TakeRecv();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].payload, std::vector<uint8_t>{7});
}

// With the send thread stopped, queued packets stay where MediaSend put them.
TEST_F(MediaSocketTest, QueuedBytesAndSequenceNumbers) {
    auto ms = Session(1, 1);
    ms->MediaStopThread();
    const auto info = ms->GetSocketInfoByType(1);
    // The socket has no peer. The state is set by hand so that MediaSend queues the packet as it
    // would for a live channel.
    info->sockMgr[0].state.store(media::kChanConnected);
    std::vector<uint8_t> payload(100, 3);
    EXPECT_EQ(ms->MediaSend(0, 1, payload.data(), 100, 7), 0);
    // 16 bytes of header and 100 of payload.
    EXPECT_EQ(ms->MediaGetChannelBufSize(1), 116);
    EXPECT_EQ(ms->MediaSend(128, 1, payload.data(), 10, 7), 0);
    EXPECT_EQ(ms->MediaSend(5, 1, payload.data(), 10, 7), 0);
    // A type no reader takes would make the send thread throw the ring away.
    EXPECT_EQ(ms->MediaSend(9, 1, payload.data(), 10, 7), -995);
    // A packet type without a sequence counter gives the largest 32-bit value.
    EXPECT_EQ(MediaSocket::GetPkgSeq(9, info), 0xFFFFFFFFU);
    uint8_t pkt[2048];
    std::vector<std::pair<int, uint32_t>> seen;  // type, sequence
    {
        std::lock_guard<std::mutex> lock(info->sendMutex);
        for (int r; (r = info->sendBuffer->ReadOnePkt(pkt, sizeof pkt)) > 0;) {
            const uint32_t seq =
                (uint32_t{pkt[8]} << 24) | (uint32_t{pkt[9]} << 16) | (uint32_t{pkt[10]} << 8) | pkt[11];
            seen.push_back({pkt[2], seq});
            EXPECT_EQ(pkt[3], 1);
            EXPECT_EQ(pkt[7], 7);
        }
    }
    // Types 0 and 128 each start at 1, but type 5 gets 2, so it shares a counter with one of them
    // and has none of its own.
    EXPECT_EQ(seen, (std::vector<std::pair<int, uint32_t>>{{0, 1}, {128, 1}, {5, 2}}));
    MediaStats st{};
    ms->MediaGetStats(1, &st);
    // Three packets were queued. The refused type 9 shows neither in this total nor among the
    // unknown ones, where type 5 stands alone.
    EXPECT_EQ(st.sendPacketStats.packetSuccessCount, 3u);
    EXPECT_EQ(st.sendPacketStats.packetRtpSuccessCount, 1u);
    EXPECT_EQ(st.sendPacketStats.packetKeepaliveSuccessCount, 1u);
    EXPECT_EQ(st.sendPacketStats.packetUnknowCount, 1u);  // type 5
    // Queuing moves only the media type's counters. The channel's stay at 0, since with the send
    // thread stopped nothing goes out over it.
    EXPECT_EQ(media::Load(info->sockMgr[0].stats.sendPacketStats.packetSuccessCount), 0u);
}

TEST_F(MediaSocketTest, PacketThatDoesNotFitIsNotQueuedAtAll) {
    LogCapture log;
    auto ms = Session(1, 1);
    ms->MediaStopThread();
    const auto info = ms->GetSocketInfoByType(1);
    info->sockMgr[0].state.store(media::kChanConnected);
    std::vector<uint8_t> payload(2032, 1);
    int queued = 0;
    while (ms->MediaSend(0, 1, payload.data(), 2000, 0) == 0) ++queued;
    // Each packet takes 2000 + 16 = 2016 bytes, so 15 fit into 30720 and 480 are left.
    EXPECT_EQ(queued, 30720 / 2016);
    EXPECT_EQ(ms->MediaGetChannelBufSize(1), queued * 2016);
    EXPECT_EQ(ms->MediaSend(0, 1, payload.data(), 2000, 0), -985);
    // The remaining 480 bytes take the header and 464 bytes of the body, which is then undone. The
    // line appears twice: for the send that ended the loop and for the one after it.
    EXPECT_EQ(log.Count("Write Body error! session id: 77, mediaType: Audio, write len: 464, len: 2000, "
                        "realWriteLen:480, dataLen: 2000"),
              2u);
    EXPECT_EQ(ms->MediaGetChannelBufSize(1), queued * 2016);  // nothing torn was added
    // Full to the last byte: the header itself finds no room.
    while (ms->MediaSend(0, 1, payload.data(), 464, 0) == 0) {
    }
    EXPECT_EQ(ms->MediaGetChannelBufSize(1), 30720);
    EXPECT_EQ(ms->MediaSend(0, 1, payload.data(), 1, 0), -985);
    EXPECT_EQ(log.Count("Write Private Header error! session id: 77, mediaType: Audio, write len: 0, len: 16"), 2u);
    MediaStats st{};
    ms->MediaGetStats(1, &st);
    // Four sends have failed by now, two at the body and two at the header, and this counter takes
    // in two of them.
    EXPECT_EQ(st.sendPacketStats.packetErrCount, 2u);
}

TEST_F(MediaSocketTest, MalformedSendRingIsEmptiedWithEvent3) {
    LogCapture log;
    auto ms = Session(0);
    const auto info = ms->GetSocketInfoByType(0);
    {
        // The send thread is alive here, so the hand-made bytes are written under the lock it
        // shares.
        std::lock_guard<std::mutex> lock(info->sendMutex);
        auto bad = make_media_frame(0, 0, 0, 1, {});
        // Byte 13 is 0 because the payload is empty, so the length reads 9 * 256 = 2304.
        bad[12] = 0x09;  // 2304: no packet is that long
        info->sendBuffer->Write(bad.data(), static_cast<int>(bad.size()));
    }
    info->sockMgr[0].state.store(media::kChanConnected);  // lets the send thread look
    ASSERT_TRUE(WaitEvent(3, 2000, -984));
    // Taking the state back gives the send thread no connected channel while the results are
    // checked.
    info->sockMgr[0].state.store(media::kChanClosed);
    // With an impossible length the start of the next packet cannot be found, so the whole ring is
    // emptied and not just one packet.
    EXPECT_EQ(ms->MediaGetChannelBufSize(0), 0);
    EXPECT_EQ(log.Count("packet error! session id: 77, mediaType: Video, [SEND]: sendCount: 0"), 1u);
    MediaStats st{};
    ms->MediaGetStats(0, &st);
    EXPECT_EQ(st.readOnePktErrCount, 1u);
}

TEST_F(MediaSocketTest, NoSocketAtAllRaisesEvent1AtTheTypeLevel) {
    LogCapture log;
    auto ms = Session(0);
    // A connect without address closes the socket.
    EXPECT_EQ(ms->MediaCreateChannel(0, "", 1000, ""), -995);
    // The call returns 0 although nothing can be sent. The loss shows only in noConnectSendCount
    // and in the re-creation attempt.
    EXPECT_EQ(ms->MediaSend(0, 0, reinterpret_cast<const uint8_t*>("x"), 1, 0), 0);
    // The type is re-created, which finds no server: no callback.
    EXPECT_EQ(log.Count("DoEventCallbackOfSockChan MediaCreateChannelOfSockChan! session id: 77, mediaType: Video, "
                        "eventId: 1, errorCode: -975, sockInfoPtr-> reCreateChannelCount: 1"),
              1u);
    EXPECT_EQ(log.Count("DoEventCallback  MediaReCreateChannel error! session id: 77, mediaType: Video, eventId: 1"),
              1u);
    EXPECT_TRUE(TakeEvents().empty());
    MediaStats st{};
    ms->MediaGetStats(0, &st);
    EXPECT_EQ(st.noConnectSendCount, 1u);
    // Within 5 s nothing is tried again.
    log.Clear();
    EXPECT_EQ(ms->MediaSend(0, 0, reinterpret_cast<const uint8_t*>("x"), 1, 0), 0);
    EXPECT_EQ(log.Count("DoEventCallback"), 0u);
}

TEST_F(MediaSocketTest, DestroyingARecordLogsItsCounters) {
    LogCapture log;
    auto ms = Session(1, 2);
    Put(*ms, Fd(*ms, 1, 0), make_media_frame(1, 1, 0, 1, {1}));
    // The record's destructor writes the line searched for below, so the close must already have
    // destroyed the record when it returns.
    EXPECT_EQ(ms->MediaCloseSocket(1), 0);
    const auto lines =
        log.With("[SocketInfo::~SocketInfo]:~SocketInfo, mediaType: Audio; , [RECV]: writeBufferErrCount: 0");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(", packetSuccessCount: 1, packetRtpSuccessCount: 0, packetRtcpSuccessCount: 1"),
              std::string::npos);
    EXPECT_NE(lines[0].find(", [SEND]: sendCount: 0"), std::string::npos);
    EXPECT_NE(lines[0].find(", reCreateChannelCount: 0"), std::string::npos);
    EXPECT_NE(lines[0].find("], writeBufferErrCount: 0"), std::string::npos);
}

}  // namespace
