// The long-time tests without their long waits: a site that cannot be
// resolved, the packets a test sends, and zel_net_tools_uninit stopping the
// tests still running.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bw_jitter_relay.h"
#include "bw_ns_test.h"
#include "platform/dns/zel_dns.h"
#include "support/dnsmasq_fixture.h"
#include "support/wait_until.h"
#include "zel/nettools_init.h"

namespace {

using namespace std::chrono_literals;

// The tests here start no echo server themselves and rely on the base fixture for it on
// kBwEchoPort.
class BwLongTime : public BwNsEchoTest {};

TEST_F(BwLongTime, UnresolvableSiteEndsWithError23) {
    DnsmasqFixture dns(DnsmasqOptions{{}, {"zelbw.test"}});
    ASSERT_TRUE(dns.ok()) << dns.error();
    // Name lookups go to the local dnsmasq, so the failure does not depend on a DNS server outside
    // the test.
    ASSERT_EQ(QEB_NETB_DnsSetServers(dns.server().c_str()), 0);
    SiteInfo site = bw_site(1, "nowhere.zelbw.test", kBwEchoPort);
    LongTimeConfig config{0, 2, 30, &BwCallSink::callback};
    const auto start = std::chrono::steady_clock::now();
    // Starting succeeds although the name cannot be resolved; the failure comes later through the
    // callback as error 23.
    ASSERT_EQ(zel_detect_start_long_time_bw(&site, &config), 0u);
    EXPECT_EQ(site.valid, 1u);
    const auto calls = BwCallSink::get().wait(1, 5s);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].err, 23u);
    EXPECT_TRUE(calls[0].results.empty());
    // Far below the 30 seconds asked for, so the error does not wait for a window to end.
    EXPECT_LT(calls[0].at - start, 3s);
    EXPECT_EQ(trace_.count("para invalid(0)! ip(nowhere.zelbw.test) port(64000)"), 1u);
    // No socket was made where two were expected, yet this line and the one above are logged once
    // and a single callback follows.
    EXPECT_EQ(trace_.count("[client_send_thread] size(0)!=num(2)"), 1u);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(BwCallSink::get().calls().size(), 1u);
    QEB_NETB_DnsStop();
}

TEST_F(BwLongTime, AuthenticatedPacketsAreDataPackets) {
    BwJitterRelay relay("127.0.0.1", "127.0.0.1", kBwEchoPort);
    SiteInfo site = bw_site(1, "127.0.0.1", relay.port(), 0, "long-token", "long-para");
    // A negative level is out of range like one above the table.
    LongTimeConfig config{1, -3, 100, &BwCallSink::callback};
    const int threads = bw_task_count();
    ASSERT_EQ(zel_detect_start_long_time_bw(&site, &config), 0u);
    ASSERT_TRUE(wait_until([&] { return relay.to_server_count() > 30; }, 10000));
    const auto wire = relay.to_server();
    ASSERT_GT(wire.size(), 30u);
    for (const auto& p : wire) {
        ASSERT_EQ(p.len, 327u) << "level 1";
        ASSERT_EQ(p.u16(10), 1) << "data packets, answered with 0x0101";
        ASSERT_EQ(p.head[28], 1);
        ASSERT_EQ(p.client_port, 64100);
        ASSERT_EQ(std::memcmp(p.head.data() + 32, "long-token", 10), 0);
        ASSERT_EQ(p.head[42], 0xFF);
        ASSERT_EQ(std::memcmp(p.head.data() + 96, "long-para", 9), 0);
        ASSERT_EQ(p.head[105], 0xFF);
        ASSERT_EQ(p.u32(20), wire[0].u32(20)) << "one test id";
    }
    EXPECT_GE(relay.to_client_count(), wire.size() - 2) << "the echo server answers them";
    EXPECT_EQ(trace_.count("level(-3) is out of range"), 1u);
    EXPECT_EQ(trace_.count("time_len("), 0u);
    EXPECT_EQ(trace_.text().find("long-token"), std::string::npos) << "tokens are never logged";

    // zel_net_tools_uninit stops the test and joins its threads.
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(zel_net_tools_uninit(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
    EXPECT_TRUE(bw_threads_back_to(threads));
    const size_t sent = relay.to_server_count();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(relay.to_server_count(), sent);
    EXPECT_TRUE(BwCallSink::get().calls().empty());
}

TEST_F(BwLongTime, UninitStopsEveryRunningTest) {
    BwJitterRelay long_relay("127.0.0.1", "127.0.0.1", kBwEchoPort);
    BwJitterRelay multi_relay("127.0.0.1", "127.0.0.1", kBwEchoPort);
    const int threads = bw_task_count();
    SiteInfo site = bw_site(1, "127.0.0.1", long_relay.port());
    LongTimeConfig config{0, 2, 60, &BwCallSink::callback};
    ASSERT_EQ(zel_detect_start_long_time_bw(&site, &config), 0u);
    std::vector<SiteInfo> sites = {bw_site(2, "127.0.0.1", multi_relay.port())};
    ASSERT_EQ(zel_detect_start_mult_site_client(&sites, &BwCallSink::callback), 0u);
    // Both are sending, however late their threads got going.
    ASSERT_TRUE(wait_until([&] { return long_relay.to_server_count() > 20; }, 10000));
    ASSERT_TRUE(wait_until([&] { return multi_relay.to_server_count() > 100; }, 10000));
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(zel_net_tools_uninit(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
    EXPECT_TRUE(bw_threads_back_to(threads));
    const size_t a = long_relay.to_server_count();
    const size_t b = multi_relay.to_server_count();
    // Past the time the multi-site test would have reported.
    std::this_thread::sleep_for(4s);
    EXPECT_EQ(long_relay.to_server_count(), a);
    EXPECT_EQ(multi_relay.to_server_count(), b);
    EXPECT_TRUE(BwCallSink::get().calls().empty()) << "a stopped test reports nothing";
}

}  // namespace
