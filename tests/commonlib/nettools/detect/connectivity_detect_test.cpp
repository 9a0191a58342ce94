// Connectivity detection end to end: real sockets on loopback and in a
// network namespace, the echo server, coturn, tinyproxy and dnsmasq as
// peers, the runtime's real threads and timers.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "commonlib/nettools/detect/connectivity_detect.h"
#include "commonlib/nettools/net_tools_jobs.h"
#include "detect_test_base.h"
#include "detect_test_peers.h"
#include "platform/dns/zel_dns.h"
#include "support/coturn_fixture.h"
#include "support/dnsmasq_fixture.h"
#include "support/proxy_fixtures.h"
#include "support/trace_capture.h"
#include "support/wait_until.h"

namespace {

constexpr uint8_t kTcp = ZEL_PORT_DETECT_TCP;
constexpr uint8_t kUdp = ZEL_PORT_DETECT_UDP;
constexpr uint8_t kIcmp = ZEL_PORT_DETECT_ICMP;
constexpr uint8_t kStun = ZEL_PORT_DETECT_STUN;
constexpr uint8_t kNps = ZEL_PORT_DETECT_STUN_CUSTOM;

// The bytes come from a string, whose char may be signed. Without the cast to uint8_t first, 0xA4
// would widen to 0xFFFFFFA4 and overwrite the higher bytes of the result.
uint32_t be32(const std::string& d, size_t at) {
    return (static_cast<uint32_t>(static_cast<uint8_t>(d[at])) << 24) |
           (static_cast<uint32_t>(static_cast<uint8_t>(d[at + 1])) << 16) |
           (static_cast<uint32_t>(static_cast<uint8_t>(d[at + 2])) << 8) |
           static_cast<uint32_t>(static_cast<uint8_t>(d[at + 3]));
}

class ConnectivityTest : public DetectRuntimeTest {};

TEST_F(ConnectivityTest, EachKindOfTargetIsReportedInRequestOrder) {
    CoturnFixture coturn;
    ASSERT_TRUE(coturn.ok()) << coturn.error();
    const uint16_t echo = start_echo_server();
    DetectTcpListener listener;
    ASSERT_TRUE(listener.ok());
    const uint16_t closed_udp = free_udp_port();
    const uint16_t refused_tcp = free_loopback_port();
    TraceCapture trace;

    struct Case {
        PortDetectItem item;
        int open;
    } cases[] = {
        {make_item("127.0.0.1", echo, kUdp, kNps), 1},            // the echo server answers the probe packet
        {make_item("127.0.0.1", coturn.port(), kUdp, kStun), 1},  // a STUN server the Binding Request
        {make_item("127.0.0.1", coturn.port(), kUdp, 7), 1},      // unknown kinds go as bare STUN
        {make_item("127.0.0.1", closed_udp, kUdp, kStun), 0},     // nobody there
        {make_item("127.0.0.1", listener.port(), kTcp), 1},       // the connect completes
        {make_item("127.0.0.1", refused_tcp, kTcp), 0},           // refused
    };
    std::vector<PortDetectItem> items;
    std::string text;
    for (const Case& c : cases) {
        items.push_back(c.item);
        text += std::to_string(c.item.port) + (c.open != 0 ? ":open," : ":close,");
    }
    text.back() = ']';
    start_conn(0x1234, items);

    ConnReport report;
    ASSERT_TRUE(wait_conn(0x1234, report));
    EXPECT_NE(report.thread, std::this_thread::get_id());
    EXPECT_EQ(0u, report.reserved);
    ASSERT_EQ(items.size(), report.items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        EXPECT_EQ(cases[i].open, report.items[i].result) << "item " << i;
        EXPECT_EQ(items[i].port, report.items[i].port);
        EXPECT_EQ(items[i].addr, report.items[i].addr);
        EXPECT_EQ(items[i].detect_type, report.items[i].detect_type);
    }
    // The line is written once the host's callback has returned, so it may
    // come after the report this thread woke on.
    const std::string returned = "[connectivity_detect] return num=00001234 ret=" + text;
    EXPECT_TRUE(wait_until([&] { return trace.count(returned) != 0; }, 5000));
    EXPECT_EQ(1u, trace.count(returned));
    EXPECT_EQ(1u, trace.count("detect_status: first resp reached"));
}

// The time from start to report must be at least min_ms and below max_ms.
struct TimingCase {
    const char* name;
    int answering;  // targets that answer (the echo server), then silent ones
    int silent;
    long min_ms;
    long max_ms;
};

// Found by googletest through the parameter's namespace. It prints the case name in failure
// messages where the raw bytes of the struct would appear otherwise.
void PrintTo(const TimingCase& c, std::ostream* os) {
    *os << c.name;
}

class ConnectivityTimingTest : public ConnectivityTest, public ::testing::WithParamInterface<TimingCase> {};

TEST_P(ConnectivityTimingTest, ReportComesWhenThePhasesSay) {
    const TimingCase& c = GetParam();
    const uint16_t echo = start_echo_server();
    std::vector<PortDetectItem> items;
    for (int i = 0; i < c.answering; ++i) items.push_back(make_item("127.0.0.1", echo, kUdp, kNps));
    for (int i = 0; i < c.silent; ++i) items.push_back(make_item("127.0.0.1", free_udp_port(), kUdp, kStun));
    const Clock::time_point at = start_conn(7, items);
    ConnReport report;
    ASSERT_TRUE(wait_conn(7, report));
    const long took = ms_between(at, report.at);
    EXPECT_GE(took, c.min_ms);
    EXPECT_LT(took, c.max_ms);
    int open = 0;
    // A result is 1 for open and 0 for closed, so the sum is the number of open targets.
    for (const PortDetectItem& i : report.items) open += i.result;
    EXPECT_EQ(c.answering, open);
}

INSTANTIATE_TEST_SUITE_P(Phases, ConnectivityTimingTest,
                         ::testing::Values(
                             // Right after the last answer, not after the timers.
                             TimingCase{"AllOpen", 2, 0, 0, 400},
                             // 1 s after the first answer.
                             TimingCase{"OneOpenOneClosed", 1, 1, 1000, 1500}),
                         [](const ::testing::TestParamInfo<TimingCase>& info) { return info.param.name; });

TEST_F(ConnectivityTest, SeventeenItemsProbeTheFirstSixteen) {
    DetectTcpListener listener;
    ASSERT_TRUE(listener.ok());
    TraceCapture trace;
    std::vector<PortDetectItem> items(17, make_item("127.0.0.1", listener.port(), kTcp));
    const Clock::time_point at = start_conn(17, items);
    ConnReport report;
    ASSERT_TRUE(wait_conn(17, report));
    // A list that is too long is cut, not refused: the seventeenth item is neither probed nor part
    // of the report.
    ASSERT_EQ(16u, report.items.size());
    for (const PortDetectItem& i : report.items) EXPECT_EQ(1, i.result);
    // A target still waited for would hold the report back until 1 s after the first answer, so
    // staying below 800 ms shows that the dropped item is not waited for.
    EXPECT_LT(ms_between(at, report.at), 800);  // every one answered
    EXPECT_EQ(1u, trace.count("detect count(17) more than 16"));
    EXPECT_EQ(16u, trace.count("start a connectivity detect addr(127.0.0.1:"));
}

TEST_F(ConnectivityTest, UdpTargetAnsweringOnlyTheThirdResendIsOpen) {
    // The peer's function gets the index of the datagram, counted from 0. Index 0 is the first
    // probe and 1 to 3 are the resends, so the first answer goes to the fourth datagram.
    UdpScriptedPeer peer([](size_t i) { return i >= 3; });
    ASSERT_TRUE(peer.ok());
    const Clock::time_point at = start_conn(3, {make_item("127.0.0.1", peer.port(), kUdp, kStun)});
    ConnReport report;
    ASSERT_TRUE(wait_conn(3, report));
    ASSERT_EQ(1u, report.items.size());
    EXPECT_EQ(1, report.items[0].result);
    // First probe at once, resends every 300 ms: the answer follows the third.
    const long took = ms_between(at, report.at);
    // The third resend is due at 3 x 300 = 900 ms; the lower bound leaves 50 ms for timer slack.
    EXPECT_GE(took, 850);
    EXPECT_LT(took, 1400);
    const std::vector<std::string> got = peer.received();
    // At least four, not exactly: the number of datagrams after the answered one is left open.
    ASSERT_GE(got.size(), 4u);
    for (uint32_t seq = 0; seq < 4; ++seq) {
        ASSERT_EQ(20u, got[seq].size()) << "a bare Binding Request";
        EXPECT_EQ(0x2112A442u, be32(got[seq], 4));
        // The transaction id fills bytes 8 to 19 of the 20-byte header, and the sequence sits in
        // its last four bytes. It starts at 0 and grows by one with each resend.
        EXPECT_EQ(seq, be32(got[seq], 16)) << "the sequence travels in the transaction id";
    }
}

TEST_F(ConnectivityTest, IcmpToANamespacePeer) {
    NetnsPeer ns;
    ASSERT_TRUE(ns.ok()) << ns.error();
    // ICMP has no ports. The 1 just keeps the field from being 0, which
    // RefusedArgumentsStartNothing shows to be refused for a TCP item.
    start_conn(11, {make_item(ns.peer_ip(), 1, kIcmp), make_item(ns.unused_ip(), 1, kIcmp)});
    ConnReport report;
    ASSERT_TRUE(wait_conn(11, report));
    EXPECT_EQ((std::vector<int>{1, 0}), results(report));
}

TEST_F(ConnectivityTest, TcpTargetsThroughTinyproxy) {
    DetectTcpListener public_listener("127.0.0.2");  // counts as a public address
    DetectTcpListener local_listener("127.0.0.1");
    ASSERT_TRUE(public_listener.ok());
    ASSERT_TRUE(local_listener.ok());
    Tinyproxy proxy({"alice", "s3cret", {public_listener.port()}});
    ASSERT_TRUE(proxy.ok()) << proxy.error();
    HttpProxyData* settings = HttpProxyData::get_instance();
    settings->set_proxy_addr("127.0.0.1");
    settings->set_proxy_port(proxy.port());
    settings->set_proxy_name("alice");
    settings->set_proxy_pwd("s3cret");
    const uint16_t blocked = free_loopback_port();

    struct Case {
        PortDetectItem item;
        int open;
    } cases[] = {
        {make_item("127.0.0.2", public_listener.port(), kTcp), 1},        // tunnelled: 200
        {make_item("127.0.0.2", blocked, kTcp), 0},                       // tunnelled: 403 outside ConnectPort
        {make_item("127.0.0.2", public_listener.port(), kTcp, 0, 1), 1},  // no_proxy: direct
        {make_item("127.0.0.1", local_listener.port(), kTcp), 1},         // private: direct
        {make_item("127.0.0.1", blocked, kTcp), 0},                       // private, refused: probed, not assumed open
    };
    std::vector<PortDetectItem> items;
    for (const Case& c : cases) items.push_back(c.item);
    start_conn(0x42, items);
    ConnReport report;
    ASSERT_TRUE(wait_conn(0x42, report));
    ASSERT_EQ(items.size(), report.items.size());
    for (size_t i = 0; i < items.size(); ++i) EXPECT_EQ(cases[i].open, report.items[i].result) << "item " << i;
    const std::string log = proxy.log();
    size_t connects = 0;
    for (size_t at = log.find("CONNECT 127.0.0.2"); at != std::string::npos;
         at = log.find("CONNECT 127.0.0.2", at + 1)) {
        ++connects;
    }
    EXPECT_EQ(2u, connects) << log;
    EXPECT_EQ(std::string::npos, log.find("CONNECT 127.0.0.1")) << log;
}

TEST_F(ConnectivityTest, NamesResolveBeforeProbing) {
    DnsmasqFixture dns({{{"echo.zeltest", "127.0.0.1"}}, {"zeltest"}});
    ASSERT_TRUE(dns.ok()) << dns.error();
    // The resolver has to point at the test's dnsmasq before a detection starts, or the names
    // would go to another server.
    ASSERT_EQ(0, QEB_NETB_DnsSetServers(dns.server().c_str()));
    const uint16_t echo = start_echo_server();
    TraceCapture trace;

    // Every name answered: probing starts with the last answer.
    Clock::time_point at = start_conn(21, {make_item("echo.zeltest", echo, kUdp, kNps)});
    ConnReport report;
    ASSERT_TRUE(wait_conn(21, report));
    EXPECT_EQ((std::vector<int>{1}), results(report));
    // Shorter than the 1 s name phase, so the phase must have ended with the answer and not with
    // its timer.
    EXPECT_LT(ms_between(at, report.at), 600);

    // A name that never resolves ends the name phase after 1 s; it gets no
    // socket and is reported closed, 1 s after the first answer.
    at = start_conn(22, {make_item("echo.zeltest", echo, kUdp, kNps), make_item("none.zeltest", echo, kUdp, kNps)});
    ASSERT_TRUE(wait_conn(22, report));
    EXPECT_EQ((std::vector<int>{1, 0}), results(report));
    const long took = ms_between(at, report.at);
    // The two waits add up: 1000 ms for the name that never resolves, then 1000 ms after the echo
    // server's answer. Probing even the resolved target has to wait for the end of the name phase.
    EXPECT_GE(took, 2000);
    EXPECT_LT(took, 2600);
    EXPECT_EQ(0u, trace.count("start a connectivity detect addr(none.zeltest"));
}

TEST_F(ConnectivityTest, RefusedArgumentsStartNothing) {
    TraceCapture trace;
    // The single-port export returns 1 for a missing address, a zero port or a missing callback,
    // and logs the same line for each.
    EXPECT_EQ(1u, zel_single_port_detect(1, nullptr, 80, kTcp, conn_sink_callback));
    EXPECT_EQ(1u, zel_single_port_detect(1, "127.0.0.1", 0, kTcp, conn_sink_callback));
    EXPECT_EQ(1u, zel_single_port_detect(1, "127.0.0.1", 80, kTcp, nullptr));
    EXPECT_EQ(3u, trace.count("para is error addr["));

    EXPECT_EQ(1, zel_any_port_detect_new(nullptr));
    PortDetectRequest request;
    request.sn = 2;
    request.callback = nullptr;
    request.items = {make_item("127.0.0.1", 80, kTcp)};
    EXPECT_EQ(1, zel_any_port_detect_new(&request));
    request.callback = conn_sink_callback;
    // One bad item refuses the whole list, even behind a good one. The count in the log line is
    // the index of the bad item: 1 here, 0 for the empty address below.
    request.items = {make_item("127.0.0.1", 80, kTcp), make_item("127.0.0.1", 0, kTcp)};
    EXPECT_EQ(1, zel_any_port_detect_new(&request));
    EXPECT_EQ(1u, trace.count("detect count(1) port(0) addr.size(127.0.0.1)"));
    request.items = {make_item("", 80, kTcp)};
    EXPECT_EQ(1, zel_any_port_detect_new(&request));
    EXPECT_EQ(1u, trace.count("detect count(0) port(80) addr.size()"));
    EXPECT_EQ(0u, net_tools_job_count());
    // Refusal is reported by the return value alone; this wait gives a stray callback time to
    // reach the sink.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(ConnSink::instance().reports().empty());
}

TEST_F(ConnectivityTest, SinglePortExportProbesOneTarget) {
    CoturnFixture coturn;
    ASSERT_TRUE(coturn.ok()) << coturn.error();
    TraceCapture trace;
    // The single-port export sends the bare Binding Request.
    const Clock::time_point at = Clock::now();
    ASSERT_EQ(0u, zel_single_port_detect(5, "127.0.0.1", coturn.port(), kUdp, conn_sink_callback));
    ConnReport report;
    ASSERT_TRUE(wait_conn(5, report));
    // Far below the 1 s that follows a first answer, so the only target's answer ends the
    // detection at once.
    EXPECT_LT(ms_between(at, report.at), 400);
    ASSERT_EQ(1u, report.items.size());
    EXPECT_EQ(1, report.items[0].result);
    // The export has no parameter for the kind or for no_proxy; the report shows the values it
    // filled in.
    EXPECT_EQ(kStun, report.items[0].detect_type);
    EXPECT_EQ(0, report.items[0].no_proxy);
    EXPECT_EQ(1u, trace.count("sn=5 addr=127.0.0.1 port=" + std::to_string(coturn.port()) + " "));
}

TEST_F(ConnectivityTest, DetectorIsReleasedOnceItHasReported) {
    // The peer answers only once the running detector was looked at (a
    // resend comes every 300 ms).
    std::atomic<bool> answer{false};
    UdpScriptedPeer peer([&](size_t) { return answer.load(); });
    ASSERT_TRUE(peer.ok());
    std::weak_ptr<DetectConnectivity> weak;
    {
        auto detect = std::make_shared<DetectConnectivity>(
            std::vector<PortDetectItem>{make_item("127.0.0.1", peer.port(), kUdp, kNps)}, conn_sink_callback);
        weak = detect;
        ASSERT_EQ(0u, detect->start(9, detect));
        EXPECT_EQ(1u, net_tools_job_count());
    }
    answer = true;
    ConnReport report;
    ASSERT_TRUE(wait_conn(9, report));
    // The message module lets go once it has handled the unregistration.
    for (int i = 0; i < 200 && !weak.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(0u, net_tools_job_count());
    EXPECT_EQ(1u, conn_reports_for(9));
}

}  // namespace
