// The TCP, UDP and ICMP probes against real peers: listeners and closed
// ports on loopback, coturn, a black-holed and a delayed namespace peer, and
// tinyproxy.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "commonlib/nettools/net_tools_util.h"
#include "commonlib/nettools/portdetect/port_detect.h"
#include "commonlib/nettools/portdetect/port_detect_icmp.h"
#include "commonlib/nettools/portdetect/port_detect_tcp.h"
#include "commonlib/nettools/portdetect/port_detect_udp.h"
#include "probe_test_util.h"
#include "support/coturn_fixture.h"
#include "support/delay_relay.h"
#include "support/netns_fixture.h"
#include "support/peer_process.h"
#include "support/proxy_fixtures.h"
#include "support/trace_capture.h"
#include "zel/http_proxy_data.h"

namespace {

// Runs single TCP, UDP and ICMP probes against peers that answer, refuse, delay or stay silent. A
// test starts a probe in port or net mode, polls until its status is final, checks status and
// often delay, and joins its threads. Port mode answers whether a port can be reached, while the
// net-mode tests also look at the measured delay. The proxy tests change process-wide settings
// before making a probe, and their fixture clears them afterwards.
constexpr uint32_t kPortModeTimeOut = 3000;

bool ended(const PortDetectBase& p) {
    return p.get_status() != PORT_DETECT_IDLE && p.get_status() != PORT_DETECT_RUNNING;
}

template <typename Probe>
std::shared_ptr<Probe> start_probe(const char* ip, uint16_t port, uint8_t transport, uint32_t mode) {
    auto probe = std::make_shared<Probe>(ipv4(ip), port, transport);
    probe->set_time_out(kPortModeTimeOut);
    probe->detect_start(mode);
    return probe;
}

class ProxyCleared : public ::testing::Test {
protected:
    // The settings belong to one instance shared by the whole process; left in place, they would
    // send later probes to a proxy that is gone.
    void TearDown() override { HttpProxyData::get_instance()->clear_proxy_config(); }
};

}  // namespace

TEST(TcpProbe, PortModeReachesAListener) {
    TcpListener listener;
    ASSERT_TRUE(listener.ok());
    const auto t0 = TestClock::now();
    auto probe = start_probe<PortDetectTCP>("127.0.0.1", listener.port(), 1, PORT_DETECT_PORT_MODE);
    ASSERT_TRUE(wait_until([&] { return ended(*probe); }, 2000));
    EXPECT_EQ(probe->get_status(), PORT_DETECT_REACHED);
    EXPECT_LT(ms_since(t0), 500);
    EXPECT_NE(probe->get_local_port(), 0);
    probe->stop_and_join();
}

TEST(TcpProbe, RefusedPortFailsAtOnce) {
    for (uint32_t mode : {PORT_DETECT_PORT_MODE, PORT_DETECT_NET_MODE}) {
        const uint16_t closed = free_loopback_port();
        const auto t0 = TestClock::now();
        auto probe = start_probe<PortDetectTCP>("127.0.0.1", closed, 1, mode);
        ASSERT_TRUE(wait_until([&] { return ended(*probe); }, 2000)) << mode;
        EXPECT_EQ(probe->get_status(), PORT_DETECT_FAILED) << mode;
        EXPECT_LT(ms_since(t0), 500) << mode;
        probe->stop_and_join();
    }
}

TEST(TcpProbe, BlackHoledPeerTimesOutAfterThreeAttempts) {
    NetnsFixture ns;
    ASSERT_TRUE(ns.ok()) << ns.error();
    ASSERT_EQ(ns.exec("iptables -A INPUT -p tcp -j DROP"), 0);
    TraceCapture trace;
    const auto t0 = TestClock::now();
    auto probe = start_probe<PortDetectTCP>(ns.peer_ip().c_str(), 8080, 1, PORT_DETECT_PORT_MODE);
    ASSERT_TRUE(wait_until([&] { return ended(*probe); }, 6000));
    EXPECT_EQ(probe->get_status(), PORT_DETECT_NO_ANSWER);
    EXPECT_GE(ms_since(t0), 2900);
    EXPECT_LT(ms_since(t0), 4500);
    probe->stop_and_join();
    EXPECT_EQ(trace.count("send times="), 3u);
}

TEST(TcpProbe, NetModeDelayCountsFromTheConnect) {
    NetnsFixture ns;
    ASSERT_TRUE(ns.ok()) << ns.error();
    TcpListener listener(ns.peer_ip(), 0, [&](int d, int t, int p) { return ns.socket_in(d, t, p); });
    ASSERT_TRUE(listener.ok());
    constexpr int kDelay = 60;
    NfqueueDelay hold(&ns, 0, kDelay);
    ASSERT_TRUE(hold.ok());
    ASSERT_EQ(ns.exec("iptables -A INPUT -p tcp --syn -j NFQUEUE --queue-num 0"), 0);
    auto probe = start_probe<PortDetectTCP>(ns.peer_ip().c_str(), listener.port(), 1, PORT_DETECT_NET_MODE);
    ASSERT_TRUE(wait_until([&] { return ended(*probe); }, 3000));
    EXPECT_EQ(probe->get_status(), PORT_DETECT_REACHED);
    EXPECT_GE(probe->get_delay(), static_cast<uint32_t>(kDelay));
    EXPECT_LE(probe->get_delay(), static_cast<uint32_t>(kDelay + 25));
    EXPECT_GE(hold.packets(), 1u);
    probe->stop_and_join();
}

TEST(UdpProbe, PortModeCoturnAnswers) {
    CoturnFixture coturn;
    ASSERT_TRUE(coturn.ok()) << coturn.error();
    auto probe = start_probe<PortDetectUDP>("127.0.0.1", coturn.port(), 2, PORT_DETECT_PORT_MODE);
    ASSERT_TRUE(wait_until([&] { return ended(*probe); }, 3000));
    EXPECT_EQ(probe->get_status(), PORT_DETECT_REACHED);
    probe->stop_and_join();
}

TEST(UdpProbe, PortModeSilentPortSendsTenRequests) {
    SilentUdpPeer silent;
    ASSERT_TRUE(silent.ok());
    const auto t0 = TestClock::now();
    auto probe = start_probe<PortDetectUDP>("127.0.0.1", silent.port(), 2, PORT_DETECT_PORT_MODE);
    ASSERT_TRUE(wait_until([&] { return ended(*probe); }, 6000));
    EXPECT_EQ(probe->get_status(), PORT_DETECT_NO_ANSWER);
    EXPECT_GE(ms_since(t0), 2900);
    EXPECT_EQ(silent.drain(), 10);
    probe->stop_and_join();
}

TEST(UdpProbe, NetModeDelayThroughARelay) {
    CoturnFixture coturn;
    ASSERT_TRUE(coturn.ok()) << coturn.error();
    constexpr int kEachWay = 20;
    UdpDelayRelay relay("127.0.0.1", "127.0.0.1", coturn.port(), {kEachWay, 0});
    ASSERT_TRUE(relay.ok());
    auto probe = start_probe<PortDetectUDP>("127.0.0.1", relay.port(), 2, PORT_DETECT_NET_MODE);
    ASSERT_TRUE(wait_until([&] { return ended(*probe); }, 3000));
    EXPECT_EQ(probe->get_status(), PORT_DETECT_REACHED);
    EXPECT_GE(probe->get_delay(), static_cast<uint32_t>(2 * kEachWay));
    EXPECT_LE(probe->get_delay(), static_cast<uint32_t>(2 * kEachWay + 25));
    probe->stop_and_join();
}

TEST(UdpProbe, NetModeSilentPortSendsOnce) {
    SilentUdpPeer silent;
    ASSERT_TRUE(silent.ok());
    const auto t0 = TestClock::now();
    auto probe = start_probe<PortDetectUDP>("127.0.0.1", silent.port(), 2, PORT_DETECT_NET_MODE);
    EXPECT_EQ(probe->get_status(), PORT_DETECT_IDLE) << "the net-mode UDP thread does not report running";
    ASSERT_TRUE(wait_until([&] { return ended(*probe); }, 4000));
    EXPECT_EQ(probe->get_status(), PORT_DETECT_NO_ANSWER);
    EXPECT_GE(ms_since(t0), 1900);
    EXPECT_EQ(silent.drain(), 1);
    probe->stop_and_join();
}

TEST(IcmpProbe, NamespacePeerAnswersAllSixEchoes) {
    NetnsFixture ns;
    ASSERT_TRUE(ns.ok()) << ns.error();
    auto probe = start_probe<PortDetectICMP>(ns.peer_ip().c_str(), 443, 11, PORT_DETECT_NET_MODE);
    ASSERT_TRUE(wait_until(
        [&] {
            for (uint32_t i = 1; i <= 5; ++i) {
                if (probe->get_child(i)->get_status() != PORT_DETECT_REACHED) return false;
            }
            return probe->get_status() == PORT_DETECT_REACHED;
        },
        3000));
    probe->stop_and_join();
}

TEST(IcmpProbe, DelayAddedByAQueueHelper) {
    NetnsFixture ns;
    ASSERT_TRUE(ns.ok()) << ns.error();
    constexpr int kDelay = 40;
    NfqueueDelay hold(&ns, 0, kDelay);
    ASSERT_TRUE(hold.ok());
    ASSERT_EQ(ns.exec("iptables -A INPUT -p icmp --icmp-type echo-request -j NFQUEUE --queue-num 0"), 0);
    auto probe = start_probe<PortDetectICMP>(ns.peer_ip().c_str(), 443, 11, PORT_DETECT_NET_MODE);
    std::shared_ptr<PortDetectBase> results[6] = {probe};
    for (uint32_t i = 1; i <= 5; ++i) results[i] = probe->get_child(i);
    ASSERT_TRUE(wait_until(
        [&] {
            for (const auto& r : results) {
                if (r->get_status() != PORT_DETECT_REACHED) return false;
            }
            return true;
        },
        3000));
    for (int i = 0; i < 6; ++i) {
        EXPECT_GE(results[i]->get_delay(), static_cast<uint32_t>(kDelay)) << i;
        EXPECT_LE(results[i]->get_delay(), static_cast<uint32_t>(kDelay + 25)) << i;
    }
    probe->stop_and_join();
}

TEST(IcmpProbe, LostEchoLeavesItsHolderUnanswered) {
    NetnsFixture ns;
    ASSERT_TRUE(ns.ok()) << ns.error();
    // The third echo request of six (the rule counts its packets from 0).
    ASSERT_EQ(ns.exec("iptables -A INPUT -p icmp --icmp-type echo-request -m statistic --mode nth --every 100 "
                      "--packet 2 -j DROP"),
              0);
    TraceCapture trace;
    auto probe = start_probe<PortDetectICMP>(ns.peer_ip().c_str(), 443, 11, PORT_DETECT_NET_MODE);
    // The lost echo never comes, so the probe stops by its silence limit
    // (past round 256 and 2000 ms).
    ASSERT_TRUE(wait_until([&] { return trace.count("[net_icmp]leave_thread[") > 0; }, 4000));
    EXPECT_EQ(probe->get_status(), PORT_DETECT_REACHED);
    for (uint32_t i = 1; i <= 5; ++i) {
        EXPECT_EQ(probe->get_child(i)->get_status(), i == 2 ? PORT_DETECT_IDLE : PORT_DETECT_REACHED) << i;
    }
    probe->stop_and_join();
}

TEST_F(ProxyCleared, TcpThroughTinyproxy) {
    EchoServer target("127.0.0.2");
    ASSERT_TRUE(target.ok());
    const uint16_t refused = free_loopback_port();
    Tinyproxy proxy({"alice", "s3cret", {target.port()}});
    ASSERT_TRUE(proxy.ok()) << proxy.error();
    HttpProxyData* settings = HttpProxyData::get_instance();
    settings->set_proxy_addr("127.0.0.1");
    settings->set_proxy_port(proxy.port());
    settings->set_proxy_name("alice");
    settings->set_proxy_pwd("s3cret");

    for (uint32_t mode : {PORT_DETECT_PORT_MODE, PORT_DETECT_NET_MODE}) {
        auto probe = port_detect_make_probe(ipv4("127.0.0.2"), target.port(), 1);
        ASSERT_NE(probe, nullptr);
        EXPECT_EQ(probe->get_peer_port(), proxy.port()) << "the probe's own peer is the proxy";
        probe->set_time_out(kPortModeTimeOut);
        probe->detect_start(mode);
        ASSERT_TRUE(wait_until([&] { return ended(*probe); }, 5000)) << mode;
        EXPECT_EQ(probe->get_status(), PORT_DETECT_REACHED) << mode;
        EXPECT_GE(probe->get_delay(), 1u) << mode;
        probe->stop_and_join();
    }
    EXPECT_GE(target.connections(), 2u);

    // A port outside ConnectPort: the proxy refuses the tunnel.
    auto probe = port_detect_make_probe(ipv4("127.0.0.2"), refused, 1);
    probe->set_time_out(kPortModeTimeOut);
    probe->detect_start(PORT_DETECT_PORT_MODE);
    ASSERT_TRUE(wait_until([&] { return ended(*probe); }, 5000));
    EXPECT_EQ(probe->get_status(), PORT_DETECT_PROXY_REFUSED);
    EXPECT_EQ(probe->get_delay(), 0u);
    probe->stop_and_join();
}

TEST_F(ProxyCleared, NonPublicTargetIsProbedDirectly) {
    // The tunnel sends nothing for 127.0.0.1; a dead proxy shows the probe
    // did not go through it.
    TcpListener listener;
    ASSERT_TRUE(listener.ok());
    HttpProxyData* settings = HttpProxyData::get_instance();
    settings->set_proxy_addr("127.0.0.1");
    settings->set_proxy_port(free_loopback_port());
    TraceCapture trace;
    for (uint32_t mode : {PORT_DETECT_PORT_MODE, PORT_DETECT_NET_MODE}) {
        auto probe = port_detect_make_probe(ipv4("127.0.0.1"), listener.port(), 1);
        EXPECT_EQ(probe->get_peer_port(), listener.port());
        probe->set_time_out(kPortModeTimeOut);
        probe->detect_start(mode);
        ASSERT_TRUE(wait_until([&] { return ended(*probe); }, 2000)) << mode;
        EXPECT_EQ(probe->get_status(), PORT_DETECT_REACHED) << mode;
        probe->stop_and_join();
    }
    // The direct threads ran, in each mode, and the tunnel thread never did.
    EXPECT_EQ(trace.count("[tcp_detect]leave_thread["), 1u);
    EXPECT_EQ(trace.count("[net_tcp]leave_thread ["), 1u);
    EXPECT_EQ(trace.count("[tcp_detect_proxy]"), 0u);
}

TEST_F(ProxyCleared, StopEndsAProbeBlockedInTheTunnel) {
    // A proxy that accepts the connection and never answers the CONNECT.
    ScriptedProxy silent([](const std::string&, size_t) { return std::vector<std::string>{}; });
    ASSERT_TRUE(silent.ok());
    HttpProxyData* settings = HttpProxyData::get_instance();
    settings->set_proxy_addr("127.0.0.1");
    settings->set_proxy_port(silent.port());
    settings->set_proxy_name("alice");
    settings->set_proxy_pwd("s3cret");
    auto probe = port_detect_make_probe(ipv4("127.0.0.2"), 443, 1);
    probe->set_time_out(kPortModeTimeOut);
    probe->detect_start(PORT_DETECT_PORT_MODE);
    ASSERT_TRUE(wait_until([&] { return !silent.requests().empty(); }, 3000));
    const auto t0 = TestClock::now();
    probe->stop_and_join();
    EXPECT_LT(ms_since(t0), 1000);
    EXPECT_EQ(probe->get_status(), PORT_DETECT_FAILED);
}
