// NetToolsMsg on a real bus module: init and finish, and the handlers'
// dispatch by message id, with messages crafted the way senders build them
// and the way a faulty sender could.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "commonlib/nettools/net_tools_keepalive.h"
#include "commonlib/nettools/net_tools_msg.h"
#include "support/thread_count.h"
#include "support/trace_capture.h"
#include "test_detector.h"

namespace {

// Brings the one process-wide message module up and down and feeds its handlers well-formed and
// malformed messages. Nearly all checks work by counting trace lines, because a handler that drops
// a message tells its sender nothing. Posted messages are asynchronous, so a test posts, then
// calls Drain, and reads the trace after that. Thread checks go by name and poll, since a thread
// shows up under its name some time after it starts. The fixture takes the module down after each
// test, so the next one starts without it.
const char* const kRecvThread = "nettools_recv";

// The receive thread names itself once it runs.
int RecvThreadsSettled() {
    // Polls for up to a second (200 waits of 5 ms) and then returns the count as it stands: 0 if
    // the thread did not appear, 2 if a second one was started.
    for (int i = 0; i < 200 && count_threads_named(kRecvThread) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return count_threads_named(kRecvThread);
}

int RecvThreadsGone() {
    return settle_threads_named(kRecvThread, 0);
}

class NetToolsMsgModuleTest : public ::testing::Test {
protected:
    // The module belongs to a singleton and would otherwise outlive the test. This also runs after
    // a failed ASSERT, and a second finish does no harm: without a running module it still returns
    // 0.
    void TearDown() override { NetToolsMsg::instance().finish(); }

    // As a detector posts: from endpoint 2 to endpoint 1.
    static uint32_t Post(uint32_t id, uint32_t p1, const void* body, uint32_t len) {
        // A zero result means the bus took the message, not that a handler accepted it. The third
        // argument of the send is parameter 1, which the unregister message uses as its count.
        return NetToolsMsg::net_tools_msg_asyn_send(id, 0, p1, 0, 0, body, len, NET_TOOLS_MSG_MODULE, 2,
                                                    NET_TOOLS_MSG_MODULE, 1, 3);
    }
    // Returns once everything posted before it has been handled.
    static void Drain() {
        // The send is synchronous and goes to the same endpoint as Post, so it returns after the
        // earlier messages have been worked through. Id 0x21 is a group's base plus one, which the
        // handlers ignore without a trace line, so draining does not disturb the counts.
        ASSERT_EQ(0u, NetToolsMsg::net_tools_msg_syn_send(0x21, 0, 0, 0, 0, nullptr, 0, NET_TOOLS_MSG_MODULE, 2,
                                                          NET_TOOLS_MSG_MODULE, 1, 10, nullptr));
    }
};

TEST_F(NetToolsMsgModuleTest, InitTwiceStartsOneReceiveThread) {
    // Opened before the first init, so the counts below cover both calls.
    TraceCapture trace;
    ASSERT_EQ(0, NetToolsMsg::instance().init());
    EXPECT_EQ(DREM_MSG_STATUS_READY, DREM_MSG_GetStatus(NET_TOOLS_MSG_MODULE));
    ASSERT_EQ(0, NetToolsMsg::instance().init());
    EXPECT_EQ(1, RecvThreadsSettled());
    // One line for two calls: the second init reports success without setting the module up again.
    EXPECT_EQ(1u, trace.count("DREM_MSG_Init ok"));
    EXPECT_EQ(1u, trace.count("wait media main msg init finish count:"));
    EXPECT_TRUE(NetToolsMsg::instance().is_running());
}

TEST_F(NetToolsMsgModuleTest, HundredCyclesLeaveExactlyOneReceiveThread) {
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(0, NetToolsMsg::instance().init());
        // At most one rather than exactly one, because a thread just started may not have named
        // itself yet and then counts as 0.
        ASSERT_LE(count_threads_named(kRecvThread), 1) << "cycle " << i;
        ASSERT_EQ(0, NetToolsMsg::instance().finish());
        // Waits for the old thread to go before the next init, otherwise a leftover could be
        // mistaken for the new cycle's thread.
        ASSERT_EQ(0, RecvThreadsGone()) << "cycle " << i;
    }
    ASSERT_EQ(0, NetToolsMsg::instance().init());
    EXPECT_EQ(1, RecvThreadsSettled());
    ASSERT_EQ(0, NetToolsMsg::instance().finish());
    EXPECT_EQ(0, RecvThreadsGone());
    EXPECT_EQ(DREM_MSG_STATUS_ABSENT, DREM_MSG_GetStatus(NET_TOOLS_MSG_MODULE));
}

TEST_F(NetToolsMsgModuleTest, FinishWithoutInitStillGoesThroughItsSteps) {
    TraceCapture trace;
    EXPECT_EQ(0, NetToolsMsg::instance().finish());
    EXPECT_FALSE(NetToolsMsg::instance().is_running());
    EXPECT_EQ(1u, trace.count("Enter"));
    // Nothing was registered under that name, so the unregister step logs an error. The remaining
    // steps still run, up to the Leave line, and the result stays 0.
    EXPECT_EQ(1u, trace.count("DREM_MSG_UnRegMIDByName err(detectRecv)"));
    EXPECT_EQ(1u, trace.count("Leave"));
}

TEST_F(NetToolsMsgModuleTest, DispatchByIdLogsWhatItDrops) {
    ASSERT_EQ(0, NetToolsMsg::instance().init());
    // Opened after init so that the lines init writes itself stay out of the counts.
    TraceCapture trace;
    ASSERT_EQ(0u, Post(0x25, 0, nullptr, 0));
    ASSERT_EQ(0u, Post(0x55, 0, nullptr, 0));
    ASSERT_EQ(0u, Post(0x03, 0, nullptr, 0));
    ASSERT_EQ(0u, Post(0x35, 0, nullptr, 0));
    ASSERT_EQ(0u, Post(0x11, 0, nullptr, 0));  // base + 1: nothing
    Drain();
    // 37 is 0x25 in decimal. This message is logged in a form of its own, which is why the
    // hexadecimal form is expected zero times on the next line.
    EXPECT_EQ(1u, trace.count("id(37)"));
    EXPECT_EQ(0u, trace.count("Msg ID=0x25"));
    EXPECT_EQ(1u, trace.count("Msg ID=0x55"));
    EXPECT_EQ(2u, trace.count("Msg ID=0x3"));  // 0x03, and 0x35 sharing the prefix
    EXPECT_EQ(1u, trace.count("Msg ID=0x35"));
    EXPECT_EQ(0u, trace.count("Msg ID=0x11"));
}

TEST_F(NetToolsMsgModuleTest, UnregisterListCountIsBoundedByItsBody) {
    ASSERT_EQ(0, NetToolsMsg::instance().init());
    TraceCapture trace;
    const int32_t fds[1] = {12345};
    // Parameter 1 says how many descriptors to read and the body holds them. Here it says 0
    // although one is present, and the parameter wins.
    ASSERT_EQ(0u, Post(0x01, 0, fds, sizeof fds));
    Drain();
    EXPECT_EQ(0u, trace.count("No detect found for"));  // parameter 1 of 0: nothing looked up
    ASSERT_EQ(0u, Post(0x01, 5, fds, sizeof fds));
    Drain();
    // Five are claimed but four bytes hold one int32, so the count is cut to 1 and a single lookup
    // follows. The trace runs on from the first post, which added no lookup of its own.
    EXPECT_EQ(1u, trace.count("fd num(5) is out of range(1)"));
    EXPECT_EQ(1u, trace.count("No detect found for"));
}

TEST_F(NetToolsMsgModuleTest, RegistrationWithAnAbsentKeySpendsTheOtherHold) {
    ASSERT_EQ(0, NetToolsMsg::instance().init());
    // Empties the table of held objects, since entries left from before would spoil the counts of
    // 0 below.
    clear_shared_objs();
    TraceCapture trace;
    auto sock = std::make_shared<DetectSocketUDP>();
    DetectSockCreateMsg msg{};
    // The key stands for a reference kept in the table until the handler takes it out. Even when
    // the registration fails, the handler has to take it, or the socket would stay alive for good.
    msg.sock_key = hold_shared_obj<DetectSocket>(sock);
    msg.detect_key = 987654321;  // never held
    ASSERT_EQ(0u, Post(0x00, 0, &msg, sizeof msg));
    Drain();
    EXPECT_EQ(1u, trace.count("detect_sock or detect is null"));
    EXPECT_EQ(0u, shared_obj_count());
    // Only the local pointer is left, so neither the table nor the module still holds the socket.
    EXPECT_EQ(1, sock.use_count());

    // A zero key is reported with other words than a key that is not in the table: "pointer is
    // null" here, "is null" above. The two texts do not contain each other, so each is counted
    // separately.
    msg.sock_key = 0;
    msg.detect_key = hold_shared_obj<DetectBase>(std::make_shared<RecordingDetector>());
    ASSERT_EQ(0u, Post(0x30, 0, &msg, sizeof msg));  // a group's base id registers the same way
    Drain();
    EXPECT_EQ(1u, trace.count("detect_sock or detect pointer is null"));
    EXPECT_EQ(0u, shared_obj_count());
    EXPECT_EQ(0u, NetToolsMsg::instance().detect_count());
}

TEST_F(NetToolsMsgModuleTest, ShortOrInconsistentMessagesAreDropped) {
    ASSERT_EQ(0, NetToolsMsg::instance().init());
    TraceCapture trace;
    // A registration body too short for its keys.
    const uint8_t small[8] = {0};
    ASSERT_EQ(0u, Post(0x00, 0, small, sizeof small));
    // A head that claims more body than the bus delivered.
    std::vector<uint8_t> raw(64, 0);
    const uint32_t id = 0x01;
    const uint32_t count = 1000;
    const uint32_t claimed = 4000;
    std::memcpy(raw.data(), &id, 4);
    std::memcpy(raw.data() + 24, &count, 4);
    std::memcpy(raw.data() + 56, &claimed, 4);
    ASSERT_EQ(0u,
              DREM_MSG_AsynSend(raw.data(), static_cast<uint32_t>(raw.size()), "t", 2, NET_TOOLS_MSG_MODULE, 1, 3, 77));
    // Shorter than a head.
    ASSERT_EQ(0u, DREM_MSG_AsynSend(raw.data(), 10, "t", 2, NET_TOOLS_MSG_MODULE, 1, 3, 78));
    // A packet delivery that does not come from a synchronous send.
    DetectRecvMsg pkt{};
    ASSERT_EQ(0u, Post(0x32, 0, &pkt, sizeof pkt));
    Drain();
    EXPECT_EQ(1u, trace.count("msg body len(8) error"));
    EXPECT_EQ(1u, trace.count("seq: (77), msg body len(4000) error"));
    EXPECT_EQ(1u, trace.count("ProcessDREMMsg input para error!"));
    EXPECT_EQ(1u, trace.count("packet msg is not synchronous"));
    EXPECT_EQ(0u, trace.count("No detect found for"));
}

TEST_F(NetToolsMsgModuleTest, DeliveryWithAnEmptyDetectorFailsTheCheck) {
    ASSERT_EQ(0, NetToolsMsg::instance().init());
    TraceCapture trace;
    auto sock = std::make_shared<DetectSocketUDP>();
    std::shared_ptr<DetectSocket> sock_ref = sock;
    std::shared_ptr<DetectBase> empty;
    DetectRecvMsg pkt{};
    pkt.len = 3;
    // The message holds the address of the local shared_ptr, not a reference of its own. The
    // synchronous send keeps that local alive until the handler is done.
    pkt.sock_ref = reinterpret_cast<uintptr_t>(&sock_ref);
    pkt.detect_ref = reinterpret_cast<uintptr_t>(&empty);
    ASSERT_EQ(0u, NetToolsMsg::net_tools_msg_syn_send(0x32, 0, 0, 0, 0, &pkt, sizeof pkt, NET_TOOLS_MSG_MODULE, 1,
                                                      NET_TOOLS_MSG_MODULE, 2, 10, nullptr));
    // The address is valid but the pointer behind it is empty. The next case passes a zero address
    // and gets the other text. Both sends return 0, so the refusal shows in the trace alone.
    EXPECT_EQ(1u, trace.count("detect_sock or detect is null"));
    pkt.detect_ref = 0;
    ASSERT_EQ(0u, NetToolsMsg::net_tools_msg_syn_send(0x32, 0, 0, 0, 0, &pkt, sizeof pkt, NET_TOOLS_MSG_MODULE, 1,
                                                      NET_TOOLS_MSG_MODULE, 2, 10, nullptr));
    EXPECT_EQ(1u, trace.count("detect_sock or detect pointer is null"));
    // A length past the data area is refused before anything is read.
    auto det = std::make_shared<RecordingDetector>();
    std::shared_ptr<DetectBase> det_ref = det;
    pkt.detect_ref = reinterpret_cast<uintptr_t>(&det_ref);
    pkt.len = 1501;
    ASSERT_EQ(0u, NetToolsMsg::net_tools_msg_syn_send(0x32, 0, 0, 0, 0, &pkt, sizeof pkt, NET_TOOLS_MSG_MODULE, 1,
                                                      NET_TOOLS_MSG_MODULE, 2, 10, nullptr));
    EXPECT_EQ(0u, det->packet_count());
    // 1500 is the largest length accepted, one less than the refused case, and the whole of it
    // must arrive.
    pkt.len = 1500;
    ASSERT_EQ(0u, NetToolsMsg::net_tools_msg_syn_send(0x32, 0, 0, 0, 0, &pkt, sizeof pkt, NET_TOOLS_MSG_MODULE, 1,
                                                      NET_TOOLS_MSG_MODULE, 2, 10, nullptr));
    ASSERT_EQ(1u, det->packet_count());
    EXPECT_EQ(1500u, det->packets()[0].data.size());
    EXPECT_TRUE(det->packets()[0].on_module_thread);
}

}  // namespace
