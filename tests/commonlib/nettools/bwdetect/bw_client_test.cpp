// DetectClient, the controller with its own handshake: authentication
// packet, a 3-second run, end packets; and the handshake refused or
// unanswered.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bw_jitter_relay.h"
#include "bw_ns_test.h"
#include "bw_scripted_peer.h"
#include "commonlib/nettools/bwdetect/detect_cli_pkt_any_time.h"
#include "commonlib/nettools/bwdetect/detect_client.h"

namespace {

using namespace std::chrono_literals;

class BwClient : public BwNsTest {
protected:
    static bool WaitState(const DetectClient& c, int32_t state, std::chrono::milliseconds timeout) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (c.get_state() != state && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
        // Reads the state once more after the loop, so a change during the last sleep still
        // counts.
        return c.get_state() == state;
    }
};

TEST_F(BwClient, HandshakeRunAndEndPackets) {
    BwEchoServer server;
    ASSERT_EQ(server.rc(), 0u);
    // The relay stands between client and server and records what the client sends, so the checks
    // below look at real packets and not at the client's own counters.
    BwJitterRelay relay("127.0.0.1", "127.0.0.1", kBwEchoPort);
    auto client = std::make_shared<DetectClient>(&BwCallSink::callback);
    ASSERT_EQ(client->start_client("127.0.0.1", relay.port(), 64100), 0u);
    ASSERT_TRUE(WaitState(*client, 6, 10s)) << client->get_state();
    client->stop_and_join();
    const auto wire = relay.to_server();
    // One authentication packet, 78 data packets and 5 end packets are the least. It is a lower
    // bound because the authentication packet may have been sent more than once.
    ASSERT_GE(wire.size(), 1u + 78 + 5);
    EXPECT_EQ(wire.front().u16(10), 2) << "authentication first";
    size_t data = 0;
    size_t end = 0;
    for (const auto& p : wire) {
        EXPECT_EQ(p.len, 1400u) << "level 0's length";
        EXPECT_EQ(p.client_port, 64100);
        // The 16-bit field at offset 10 is the packet type: 2 for authentication, 1 for data, 3
        // for the end. Repeated authentication packets fall into neither count.
        data += p.u16(10) == 1 ? 1 : 0;
        end += p.u16(10) == 3 ? 1 : 0;
    }
    EXPECT_EQ(data, 78u);
    EXPECT_EQ(end, 5u);
    EXPECT_EQ(wire.back().u16(10), 3);
    // run() is the measurement started after an accepted handshake; the refused and unanswered
    // cases below leave it empty.
    const auto run = client->run();
    ASSERT_TRUE(run);
    EXPECT_EQ(run->get_state(), 5);
    const PktStatData s = run->get_stat();
    EXPECT_EQ(s.avg_s_loss_rate, 0);
    EXPECT_EQ(s.avg_r_loss_rate, 0);
    EXPECT_TRUE(BwCallSink::get().calls().empty()) << "it reports nothing";
}

TEST_F(BwClient, HandshakeRefusedOrUnanswered) {
    struct Case {
        const char* name;
        bool answer;
        uint32_t result;
        std::chrono::milliseconds within;
        const char* line;
    } cases[] = {
        {"refused", true, 1, 500ms, "auth is failed state=6"},
        {"unanswered", false, 0, 2500ms, "connect timeout state=1"},
    };
    for (const Case& c : cases) {
        BwScriptedPeer peer([&c](std::vector<uint8_t>& p, size_t) {
            // Returning false leaves the client without an answer; returning true sends back the
            // request as edited here.
            if (!c.answer || p.size() < 224) return false;
            // The reply takes type 0x0102 where the request had 2, and carries its result at
            // offset 32, where 1 means refused.
            BwScriptedPeer::put16(p, 10, 0x0102);
            BwScriptedPeer::put32(p, 32, c.result);
            return true;
        });
        auto client = std::make_shared<DetectClient>(&BwCallSink::callback);
        // Counted after the peer exists and before the client starts, so only the client's thread
        // makes a difference.
        const int threads = bw_task_count();
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(client->start_client("127.0.0.1", peer.port(), 64100), 0u);
        // The thread has to end by itself, before stop_and_join is called, so the time measured
        // next is the handshake's own.
        ASSERT_TRUE(bw_threads_back_to(threads)) << "the thread ends after the handshake";
        EXPECT_LT(std::chrono::steady_clock::now() - start, c.within) << c.name;
        client->stop_and_join();
        EXPECT_EQ(trace_.count(c.line), 1u) << c.name;
        EXPECT_FALSE(client->run()) << c.name;
        EXPECT_LE(peer.received(), 15u) << "every tenth round sends";
    }
}

TEST_F(BwClient, RefusedArguments) {
    auto none = std::make_shared<DetectClient>(nullptr);
    EXPECT_EQ(none->start_client("127.0.0.1", 64000, 64100), 26u);
    auto client = std::make_shared<DetectClient>(&BwCallSink::callback);
    EXPECT_EQ(client->start_client(nullptr, 64000, 64100), 26u);
    EXPECT_EQ(client->start_client("127.0.0.1", 0, 64100), 26u);
    EXPECT_EQ(client->start_client("127.0.0.1", 64000, 0), 26u);
    // Four refused starts leave four trace lines, the one with the null callback included.
    EXPECT_EQ(trace_.count("fun_callback("), 4u);
}

}  // namespace
