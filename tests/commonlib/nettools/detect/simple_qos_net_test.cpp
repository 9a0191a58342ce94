// The simple QoS detector against real peers. Its targets use fixed ports
// (443, 10002), so the peers live in a network namespace of the test's own,
// joined to this one by a veth link: coturn for the UDP targets, a TCP
// listener for the TCP targets, the namespace's kernel for ICMP, tinyproxy
// on loopback for the proxied target, dnsmasq for a server given by name.
// Loss comes from iptables rules inside the namespace.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "commonlib/nettools/detect/net_detect_data_new.h"
#include "commonlib/nettools/net_tools_jobs.h"
#include "commonlib/nettools/socket/socket_factory.h"
#include "detect_test_peers.h"
#include "platform/dns/zel_dns.h"
#include "simple_qos_sink.h"
#include "support/dnsmasq_fixture.h"
#include "support/proxy_fixtures.h"
#include "support/trace_capture.h"
#include "zel/crypto_random.h"
#include "zel/http_proxy_data.h"
#include "zel/nettools_init.h"

namespace {

using namespace std::chrono_literals;

constexpr uint16_t kTcpPort = 443;
constexpr uint16_t kUdpPort = 10002;

// A listening TCP socket made inside the namespace (a socket stays in the
// namespace it was made in): connects to port on any of its addresses
// complete.
class NetnsTcpListener {
public:
    NetnsTcpListener(const std::string& netns, uint16_t port) {
        std::thread([&] {
            const int ns = open(("/var/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
            if (ns < 0) return;
            if (setns(ns, CLONE_NEWNET) == 0) {
                m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_port = htons(port);
                const int on = 1;
                setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
                if (bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(m_fd, 64) != 0) {
                    close(m_fd);
                    m_fd = -1;
                }
            }
            close(ns);
        }).join();
    }
    ~NetnsTcpListener() {
        if (m_fd >= 0) close(m_fd);
    }
    NetnsTcpListener(const NetnsTcpListener&) = delete;
    NetnsTcpListener& operator=(const NetnsTcpListener&) = delete;
    bool ok() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

bool sh(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// A public address (the detector tunnels TCP only to public targets) on
// the namespace's loopback, routed to it from here.
class PublicAddress {
public:
    PublicAddress(const NetnsPeer& ns) : m_ip("11." + ns.peer_ip().substr(3)) {
        m_ok = sh("ip netns exec " + ns.name() + " ip addr add " + m_ip + "/32 dev lo") &&
               sh("ip route add " + m_ip + "/32 via " + ns.peer_ip());
    }
    ~PublicAddress() { sh("ip route del " + m_ip + "/32"); }
    PublicAddress(const PublicAddress&) = delete;
    PublicAddress& operator=(const PublicAddress&) = delete;
    bool ok() const { return m_ok; }
    const std::string& ip() const { return m_ip; }

private:
    std::string m_ip;
    bool m_ok = false;
};

class SimpleQosNetTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_ns.ok()) << m_ns.error();
        // The random generator is set up on this thread, not on a library
        // thread that outlives the crypto library's exit clean-up (which
        // would leave that thread's error state behind for the leak check).
        uint8_t warm = 0;
        ASSERT_EQ(0, ZEL_CPYPT_RealRandom(&warm, sizeof warm));
        ASSERT_EQ(0, zel_net_tools_init());
        QosSink::instance().reset();
    }
    void TearDown() override {
        zel_net_tools_uninit();
        HttpProxyData::get_instance()->clear_proxy_config();
    }

    bool in_ns(const std::string& command) { return sh("ip netns exec " + m_ns.name() + " " + command); }

    bool start_coturn() {
        if (!m_ns.start(m_coturn, {"turnserver", "-n", "--listening-ip=" + m_ns.peer_ip(),
                                   "--listening-port=" + std::to_string(kUdpPort), "--stun-only", "--no-tls",
                                   "--no-dtls", "--no-cli", "--no-rfc5780", "--userdb=" + m_dir.file("turndb"),
                                   "--pidfile=" + m_dir.file("turnserver.pid"), "--log-file=stdout", "--simple-log"})) {
            return false;
        }
        // Ready once it answers a Binding Request from inside the namespace.
        for (int i = 0; i < 50; ++i) {
            if (in_ns("sh -c 'ss -lun | grep -q " + m_ns.peer_ip() + ":" + std::to_string(kUdpPort) + "'")) {
                return true;
            }
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    static std::vector<NetDetectResult> by_level(std::vector<NetDetectResult> results) {
        std::vector<NetDetectResult> out(6);
        for (const NetDetectResult& r : results) {
            if (r.level < 6) out[r.level] = r;
        }
        return out;
    }

    NetnsPeer m_ns;
    ScratchDir m_dir;
    PeerProcess m_coturn;
};

std::string describe(const NetDetectResult& r) {
    return "level " + std::to_string(r.level) + " qos " + std::to_string(r.qos) + " discard " +
           std::to_string(r.discard) + " avg " + std::to_string(r.average) + " max " + std::to_string(r.max) + " min " +
           std::to_string(r.min);
}

TEST_F(SimpleQosNetTest, EveryTargetAnswersEveryProbe) {
    ASSERT_TRUE(start_coturn());
    NetnsTcpListener listener(m_ns.name(), kTcpPort);
    ASSERT_TRUE(listener.ok());
    PublicAddress public_ip(m_ns);
    ASSERT_TRUE(public_ip.ok());
    Tinyproxy proxy(TinyproxyOptions{"qos", "pw", {kTcpPort}});
    ASSERT_TRUE(proxy.ok()) << proxy.error();
    HttpProxyData* settings = HttpProxyData::get_instance();
    settings->set_proxy_addr("127.0.0.1");
    settings->set_proxy_port(proxy.port());
    settings->set_proxy_name("qos");
    settings->set_proxy_pwd("pw");
    DnsmasqFixture dns({{{"qos.zeltest", m_ns.peer_ip()}}, {"zeltest"}});
    ASSERT_TRUE(dns.ok()) << dns.error();
    ASSERT_EQ(0, QEB_NETB_DnsSetServers(dns.server().c_str()));
    TraceCapture trace;

    // ICMP to the namespace; TCP to the proxy itself (never through it);
    // TCP 443 through the proxy to a public address, and directly to a
    // private one; UDP 10002 to coturn, once by name.
    const std::string peer = m_ns.peer_ip();
    NetDetectDataNew::get_instance().set_multi_srv_name({peer, "127.0.0.1", public_ip.ip(), peer, peer, "qos.zeltest"});
    const auto begin = std::chrono::steady_clock::now();
    std::shared_ptr<DetectSimpleQos> qos = start_simple_qos(0x5150, 9);
    ASSERT_NE(nullptr, qos);
    qos.reset();

    std::vector<NetDetectResult> results;
    ASSERT_TRUE(wait_qos(0x5150, 6, results, 6s));
    // Every probe answered: the detection ends with the last answer, long
    // before the 3 s of the detecting phase.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 2500ms);
    results = by_level(results);
    for (const NetDetectResult& r : results) {
        EXPECT_EQ(0u, r.discard) << describe(r);
        EXPECT_EQ(0u, r.qos) << describe(r);
        EXPECT_LE(r.min, r.average) << describe(r);
        EXPECT_LE(r.average, r.max) << describe(r);
        EXPECT_EQ(6u, r.category);
        EXPECT_EQ(1u, r.proxy);
        EXPECT_EQ(9u, r.user);
    }
    // Each TCP probe through the proxy is a tunnel of its own; the private
    // target is never tunnelled.
    const std::string log = proxy.log();
    size_t connects = 0;
    const std::string want = "CONNECT " + public_ip.ip() + ":443";
    for (size_t at = log.find(want); at != std::string::npos; at = log.find(want, at + 1)) ++connects;
    EXPECT_EQ(5u, connects) << log;
    EXPECT_EQ(std::string::npos, log.find("CONNECT " + peer)) << log;
    EXPECT_EQ(1u, trace.count("detect_status: in dns resolving"));
    EXPECT_EQ(0u, trace.count("re-recv one response"));
    EXPECT_EQ(0u, net_tools_job_count());
}

TEST_F(SimpleQosNetTest, LostFirstProbesCostOneProbeEach) {
    ASSERT_TRUE(start_coturn());
    NetnsTcpListener listener(m_ns.name(), kTcpPort);
    ASSERT_TRUE(listener.ok());
    // The first two datagrams to the UDP port (the first probes of targets 4
    // and 5) and the first echo request are dropped.
    const std::string drop_first = " -m statistic --mode nth --every 100000 --packet 0 -j DROP";
    ASSERT_TRUE(in_ns("iptables -A INPUT -p udp --dport " + std::to_string(kUdpPort) + drop_first));
    ASSERT_TRUE(in_ns("iptables -A INPUT -p udp --dport " + std::to_string(kUdpPort) + drop_first));
    ASSERT_TRUE(in_ns("iptables -A INPUT -p icmp --icmp-type echo-request" + drop_first));
    TraceCapture trace;

    // No proxy: target 1 has no port and gets no socket.
    const std::string peer = m_ns.peer_ip();
    NetDetectDataNew::get_instance().set_multi_srv_name({peer, peer, peer, peer, peer, peer});
    const auto begin = std::chrono::steady_clock::now();
    ASSERT_NE(nullptr, start_simple_qos(0x5151, 0));

    std::vector<NetDetectResult> results;
    ASSERT_TRUE(wait_qos(0x5151, 6, results, 6s));
    // Target 1 never answers: the detecting phase runs out.
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 2990ms);
    results = by_level(results);
    struct Want {
        uint32_t discard;
        uint32_t qos;
    };
    const Want want[] = {{20, 1}, {100, 3}, {0, 0}, {0, 0}, {20, 1}, {20, 1}};
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(want[i].discard, results[i].discard) << describe(results[i]);
        EXPECT_EQ(want[i].qos, results[i].qos) << describe(results[i]);
        EXPECT_EQ(0u, results[i].proxy);
    }
    EXPECT_EQ(3000u, results[1].average);
    EXPECT_EQ(1u, trace.count("create sock error"));
}

// A STUN Binding success answer carrying seq where the probes keep theirs.
std::vector<uint8_t> stun_answer(uint32_t seq) {
    std::vector<uint8_t> a{0x01, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0};
    a[16] = static_cast<uint8_t>(seq >> 24);
    a[17] = static_cast<uint8_t>(seq >> 16);
    a[18] = static_cast<uint8_t>(seq >> 8);
    a[19] = static_cast<uint8_t>(seq);
    return a;
}

TEST_F(SimpleQosNetTest, OnlyAnAnswerToAProbeIsCredited) {
    // Target 4 only, towards an address nobody answers from: the test plays
    // the answers.
    NetDetectDataNew::get_instance().set_multi_srv_name({"", "", "", "", m_ns.unused_ip(), ""});
    TraceCapture trace;
    std::shared_ptr<DetectSimpleQos> qos = start_simple_qos(0x5152, 0);
    ASSERT_NE(nullptr, qos);
    const std::shared_ptr<DetectSocket> sock = qos->target(4).sock;
    ASSERT_NE(nullptr, sock);
    const std::shared_ptr<DetectSocket> stranger = SocketFactory<DetectSocket>::get_socket("udp");
    const auto answer = [&](uint32_t seq, const std::shared_ptr<DetectSocket>& from) {
        std::vector<uint8_t> a = stun_answer(seq);
        qos->recv_pkt(a.data(), static_cast<int>(a.size()), from, qos);
    };

    answer(1, sock);  // credited; the second probe goes out at once
    SimpleQosItem item = qos->target(4);
    EXPECT_EQ(2, item.sent);
    EXPECT_EQ(1, item.probes[0].answered);

    answer(1, sock);      // the same answer again
    answer(9, sock);      // no such probe
    answer(0, sock);      // no sequence at all
    answer(2, stranger);  // another socket's
    item = qos->target(4);
    EXPECT_EQ(2, item.sent) << "only a credited answer sends the next probe";
    EXPECT_EQ(0, item.probes[1].answered);
    EXPECT_EQ(1u, trace.count("re-recv one response(1)"));

    answer(2, sock);
    item = qos->target(4);
    EXPECT_EQ(3, item.sent);
    EXPECT_EQ(1, item.probes[1].answered);
    qos.reset();

    // Probes 3 to 5 go out on the schedule timer and stay unanswered.
    std::vector<NetDetectResult> results;
    ASSERT_TRUE(wait_qos(0x5152, 6, results, 5s));
    results = by_level(results);
    EXPECT_EQ(60u, results[4].discard) << describe(results[4]);
    EXPECT_EQ(2u, results[4].qos);
    EXPECT_LT(results[4].max, 1000u) << "each answer is timed against its own probe";
    EXPECT_EQ(5u, trace.count("fd(" + std::to_string(*sock->get_sock_handle()) + ")seq(")) << "five probes in all";
}

}  // namespace
