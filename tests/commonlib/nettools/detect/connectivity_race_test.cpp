// Connectivity detections started in parallel from several threads while
// their events race: late answers arrive when the 1 s after the first
// answer runs out, name answers (held back by a relay in front of dnsmasq)
// when the 1 s name phase runs out. Each detection reports exactly once.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <thread>
#include <vector>

#include "commonlib/nettools/net_tools_jobs.h"
#include "detect_test_base.h"
#include "detect_test_peers.h"
#include "platform/dns/zel_dns.h"
#include "support/dnsmasq_fixture.h"
#include "support/proxy_fixtures.h"

namespace {

constexpr uint8_t kUdp = ZEL_PORT_DETECT_UDP;
constexpr uint8_t kTcp = ZEL_PORT_DETECT_TCP;

class ConnectivityRaceTest : public DetectRuntimeTest {};

TEST_F(ConnectivityRaceTest, ParallelDetectionsReportOnceWhileAnswersAndTimeoutsRace) {
    DnsmasqFixture dns({{{"late.zeltest", "127.0.0.1"}}, {"zeltest"}});
    ASSERT_TRUE(dns.ok()) << dns.error();
    DetectUdpRelay slow_dns("127.0.0.1", dns.port(), 993);
    ASSERT_TRUE(slow_dns.ok());
    ASSERT_EQ(0, QEB_NETB_DnsSetServers(("127.0.0.1:" + std::to_string(slow_dns.port())).c_str()));

    UdpScriptedPeer fast;
    ASSERT_TRUE(fast.ok());
    std::vector<std::unique_ptr<UdpScriptedPeer>> late;
    for (int delay : {985, 995, 1000, 1005, 1015}) late.push_back(std::make_unique<UdpScriptedPeer>(nullptr, delay));
    // Answers that race the end of the 3 s of probing.
    std::vector<std::unique_ptr<UdpScriptedPeer>> last;
    for (int delay : {2990, 2998, 3002, 3010}) {
        last.push_back(std::make_unique<UdpScriptedPeer>(nullptr, delay));
    }
    DetectTcpListener listener;
    ASSERT_TRUE(listener.ok());
    const uint16_t closed = free_udp_port();

    constexpr int kThreads = 8;
    constexpr int kPerThread = 6;
    std::mutex started_mutex;
    std::map<uint32_t, std::thread::id> started_on;
    std::vector<std::thread> starters;
    for (int t = 0; t < kThreads; ++t) {
        starters.emplace_back([&, t] {
            std::mt19937 rng(static_cast<unsigned>(t));
            for (int i = 0; i < kPerThread; ++i) {
                const uint32_t sn = static_cast<uint32_t>(t * 100 + i);
                PortDetectRequest request;
                request.sn = sn;
                request.callback = conn_sink_callback;
                if (i % 3 == 0) {
                    request.items = {make_item("127.0.0.1", fast.port(), kUdp),
                                     make_item("127.0.0.1", late[(t + i) % late.size()]->port(), kUdp),
                                     make_item("127.0.0.1", listener.port(), kTcp),
                                     make_item("127.0.0.1", closed, kUdp)};
                } else if (i % 3 == 1) {
                    request.items = {make_item("127.0.0.1", last[(t + i) % last.size()]->port(), kUdp),
                                     make_item("127.0.0.1", closed, kUdp)};
                } else {
                    request.items = {make_item("late.zeltest", fast.port(), kUdp),
                                     make_item("127.0.0.1", closed, kUdp)};
                }
                {
                    std::lock_guard<std::mutex> lock(started_mutex);
                    started_on[sn] = std::this_thread::get_id();
                }
                EXPECT_EQ(0, zel_any_port_detect_new(&request));
                std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 40));
            }
        });
    }
    for (std::thread& t : starters) t.join();

    constexpr size_t kAll = kThreads * kPerThread;
    ASSERT_TRUE(ConnSink::instance().wait([](const std::vector<ConnReport>& all) { return all.size() >= kAll; },
                                          std::chrono::seconds(30)));
    // Time for a second report to show up, were there one.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const std::vector<ConnReport> reports = ConnSink::instance().reports();
    EXPECT_EQ(kAll, reports.size());
    std::map<uint32_t, int> count;
    for (const ConnReport& r : reports) {
        ++count[r.sn];
        EXPECT_NE(started_on[r.sn], r.thread) << "sn " << r.sn;
        const std::vector<int> got = results(r);
        if (r.sn % 100 % 3 == 0) {
            ASSERT_EQ(4u, got.size());
            EXPECT_EQ(1, got[0]);
            EXPECT_EQ(1, got[2]);
            EXPECT_EQ(0, got[3]);
        } else {
            ASSERT_EQ(2u, got.size());
            EXPECT_EQ(0, got[1]);
        }
    }
    EXPECT_EQ(kAll, count.size());
    for (const auto& [sn, n] : count) EXPECT_EQ(1, n) << "sn " << sn;
    EXPECT_EQ(0u, net_tools_job_count());
}

}  // namespace
