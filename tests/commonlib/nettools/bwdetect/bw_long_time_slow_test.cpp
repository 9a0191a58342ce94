// The long-time tests with their real 10-second windows: two windows
// reported by the two runs in turn, a test raised to one window at level 1
// with authentication, and the STUN test against a real coturn.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bw_jitter_relay.h"
#include "bw_ns_test.h"
#include "support/coturn_fixture.h"

namespace {

using namespace std::chrono_literals;

// The tests that need the echo server call StartEcho themselves; the STUN test talks to coturn
// instead.
class BwLongTimeWindows : public BwNsTest {};

TEST_F(BwLongTimeWindows, TwoWindowsByTwoRuns) {
    StartEcho();
    BwJitterRelay relay("127.0.0.1", "127.0.0.1", kBwEchoPort);
    SiteInfo site = bw_site(5, "127.0.0.1", relay.port(), 10);
    // A time_len of 25 is expected to give two windows of 10 seconds, and so two callbacks.
    LongTimeConfig config{0, 0, 25, &BwCallSink::callback};
    // Counted after the relay has started its thread, which lives until the end of the test;
    // counted earlier, the number could not be reached again.
    const int threads = bw_task_count();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(zel_detect_start_long_time_bw(&site, &config), 0u);
    const auto calls = BwCallSink::get().wait(2, 30s);
    ASSERT_EQ(calls.size(), 2u);
    for (int k = 0; k < 2; ++k) {
        EXPECT_EQ(calls[k].err, 0u);
        EXPECT_EQ(calls[k].value, 0);
        ASSERT_EQ(calls[k].results.size(), 1u);
        const BwDetectResult& r = calls[k].results[0];
        // A long-time result carries the slot of its run, 0 or 1, and not the site's index 5.
        EXPECT_EQ(r.index, k) << "the run slot";
        EXPECT_EQ(r.is_pre, 0u);
        EXPECT_EQ(r.a_s_loss, 0);
        EXPECT_EQ(r.a_r_loss, 0);
        EXPECT_GT(r.score, 6000);
    }
    // Each window reports about a second after its run stopped sending;
    // the second run starts as the first one stops sending.
    EXPECT_GT(calls[0].at - start, 10500ms);
    EXPECT_LT(calls[0].at - start, 12500ms);
    // The second run sends from about 10 s to 20 s and reports near 21 s, 10 s after the first
    // report. Had it waited for that report at 11 s, the gap would be about 11 s and break the
    // upper bound.
    EXPECT_GT(calls[1].at - calls[0].at, 9500ms);
    EXPECT_LT(calls[1].at - calls[0].at, 10500ms);
    const auto wire = relay.to_server();
    size_t from[2] = {0, 0};
    for (const auto& p : wire) {
        // The source port is 64100 plus the slot. This check also keeps the index into from within
        // its two elements.
        ASSERT_TRUE(p.client_port == 64100 || p.client_port == 64101);
        ASSERT_EQ(p.len, 1400u);
        ++from[p.client_port - 64100];
    }
    EXPECT_EQ(from[0], 253u) << "10 s at 25 packets a second, and 3 end packets";
    EXPECT_EQ(from[1], 253u);
    EXPECT_TRUE(bw_threads_back_to(threads));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(BwCallSink::get().calls().size(), 2u);
}

TEST_F(BwLongTimeWindows, RaisedToOneWindowAtLevelOneWithAuth) {
    StartEcho();
    BwJitterRelay relay("127.0.0.1", "127.0.0.1", kBwEchoPort);
    SiteInfo site = bw_site(5, "127.0.0.1", relay.port(), 0, "window-token", "window-para");
    // Level 8 and time_len 9 are both out of range. The test still starts, and the checks below
    // expect level 1 and a single window of 10 seconds.
    LongTimeConfig config{1, 8, 9, &BwCallSink::callback};
    ASSERT_EQ(zel_detect_start_long_time_bw(&site, &config), 0u);
    const auto calls = BwCallSink::get().wait(1, 15s);
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_EQ(calls[0].results.size(), 1u);
    const BwDetectResult& r = calls[0].results[0];
    EXPECT_EQ(r.index, 0);
    EXPECT_EQ(r.a_s_loss, 0);
    EXPECT_EQ(r.a_r_loss, 0) << "authenticated data packets are answered and counted";
    EXPECT_GT(r.score, 6000);
    const auto wire = relay.to_server();
    // 10 x 50 data packets and 3 end packets make 503.
    ASSERT_EQ(wire.size(), 503u) << "10 s at 50 packets a second";
    for (const auto& p : wire) {
        ASSERT_EQ(p.len, 327u);
        // Byte 28 of the probe header holds the level.
        ASSERT_EQ(p.head[28], 1);
        ASSERT_EQ(std::memcmp(p.head.data() + 32, "window-token", 12), 0);
    }
    EXPECT_EQ(trace_.count("level(8) is out of range"), 1u);
    EXPECT_EQ(trace_.count("time_len(9) is out of range"), 1u);
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(BwCallSink::get().calls().size(), 1u);
}

TEST_F(BwLongTimeWindows, StunAgainstCoturn) {
    CoturnFixture coturn;
    ASSERT_TRUE(coturn.ok()) << coturn.error();
    BwJitterRelay relay("127.0.0.1", "127.0.0.1", coturn.port());
    SiteInfo site = bw_site(5, "127.0.0.1", relay.port());
    LongTimeConfig config{0, 4, 10, &BwCallSink::callback};
    ASSERT_EQ(zel_detect_start_stun_long_time(&site, &config), 0u);
    // The call writes into the caller's struct: level goes in as 4 and reads 0 afterwards, in line
    // with the 1400-byte packets below.
    EXPECT_EQ(config.level, 0) << "the caller's settings read level 0";
    const auto calls = BwCallSink::get().wait(1, 15s);
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_EQ(calls[0].err, 0u);
    ASSERT_EQ(calls[0].results.size(), 1u);
    const BwDetectResult& r = calls[0].results[0];
    EXPECT_EQ(r.index, 0);
    EXPECT_EQ(r.a_s_loss, 0);
    // Loss is in per mille, so 20 allows 5 unanswered requests out of 250.
    EXPECT_LE(r.a_r_loss, 20) << "coturn answers the Binding Requests";
    EXPECT_LT(r.a_delay, 20);
    EXPECT_GT(r.score, 6000);
    const auto wire = relay.to_server();
    ASSERT_EQ(wire.size(), 253u);
    for (const auto& p : wire) {
        ASSERT_EQ(p.len, 1400u);
        ASSERT_EQ(p.u16(0), 0x0001);
        // The STUN length field leaves out the 20-byte STUN header: 1400 - 20 = 1380. The first
        // field is the Binding Request type, and the magic cookie follows at offset 4.
        ASSERT_EQ(p.u16(2), 1380);
        ASSERT_EQ(p.u32(4), 0x2112A442u);
    }
    // 253 requests went out, so up to three may lack an answer here.
    EXPECT_GE(relay.to_client_count(), 250u);
}

}  // namespace
