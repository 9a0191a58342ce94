// The detection exports as a host sees them: the shared library, its public
// headers, peers on loopback. Refused arguments, the user value, the
// quality setters, and zel_net_tools_uninit with every kind of job still
// running: afterwards no thread of a job is left, and a new init works.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net_tools_api_peers.h"
#include "support/trace_capture.h"
#include "support/wait_until.h"
#include "zel/nettools.h"

namespace {

using namespace std::chrono_literals;

// ------------------------------------------------------------ reports

struct Reports {
    // Guards all the fields below; the callbacks write and the tests read under it.
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<NetDetectResult> net;
    std::vector<uint32_t> conn;  // sn of every connectivity report, with its first result << 31
    size_t ports = 0;
    size_t fw = 0;
    size_t opt = 0;
    size_t bw = 0;

    // The predicate runs with the mutex held, so it may read the fields but must not lock again.
    // It is tested before the first wait, so a report that is already in counts. At the timeout
    // the result is the predicate's last value.
    template <typename Pred>
    bool wait(Pred pred, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, timeout, [&] { return pred(); });
    }
    void bump(size_t& n) {
        std::lock_guard<std::mutex> lock(mutex);
        ++n;
        cv.notify_all();
    }
};
// Shared by all tests of the process and never cleared. Tests tell their reports apart by num or
// sn, so a new test needs numbers of its own, and checks on totals depend on what ran before.
Reports g_reports;

void net_cb(NetDetectResult* r) {
    std::lock_guard<std::mutex> lock(g_reports.mutex);
    // Stores a copy of the result, so the tests do not depend on how long the pointer stays valid.
    g_reports.net.push_back(*r);
    g_reports.cv.notify_all();
}
void conn_cb(PortDetectResult* r) {
    std::lock_guard<std::mutex> lock(g_reports.mutex);
    const uint32_t open = !r->items.empty() && r->items[0].result != 0 ? 1u : 0u;
    // An open port with sn 5 is stored as 0x80000005, a closed one as 5. This needs an sn below
    // 2^31. A report without items counts as closed.
    g_reports.conn.push_back(r->sn | (open << 31));
    g_reports.cv.notify_all();
}
void ports_cb(void*) {
    g_reports.bump(g_reports.ports);
}
void fw_cb(uint32_t, uint32_t, uint32_t, std::vector<FwDetectItem>*) {
    g_reports.bump(g_reports.fw);
}
void opt_cb(uint32_t, uint32_t, uint32_t, std::vector<OptSiteInfo>*) {
    g_reports.bump(g_reports.opt);
}
void bw_cb(uint32_t, uint32_t, int32_t, std::vector<BwDetectResult>) {
    g_reports.bump(g_reports.bw);
}

// Call it with g_reports.mutex held, as inside a wait predicate. The first report with this sn
// decides, and open is left untouched when there is none.
bool conn_reported(uint32_t sn, bool* open = nullptr) {
    for (uint32_t v : g_reports.conn) {
        if ((v & 0x7FFFFFFFu) != sn) continue;
        if (open != nullptr) *open = (v >> 31) != 0;
        return true;
    }
    return false;
}

// ------------------------------------------------------------ requests

PortDetectInfo port_block(const char* ip, uint16_t port, uint8_t transport) {
    PortDetectInfo info;
    std::memset(&info, 0, sizeof info);
    info.group_num = 1;
    info.group[0].count = 1;
    // At most size - 1 characters are copied, and the memset above has zeroed the last one, so the
    // address stays terminated even when it is cut.
    std::strncpy(info.group[0].entry[0].addr, ip, sizeof info.group[0].entry[0].addr - 1);
    info.group[0].entry[0].port = port;
    info.group[0].entry[0].transport = transport;
    return info;
}

// The defaults give a complete site; a test passes an empty token or para to take away just that
// part.
SiteInfo site(const char* ip, uint16_t port, const char* token = "token", const char* para = "para") {
    SiteInfo s{};
    s.index = 1;
    s.ip = ip;
    s.port = port;
    s.auth_token = token;
    s.auth_para = para;
    return s;
}

OptSiteInfo opt_site(const char* addr, uint16_t port) {
    OptSiteInfo s{};
    s.name = "site";
    s.addr = addr;
    s.port = port;
    return s;
}

// Gives each test a runtime of its own. TearDown also runs after a failed ASSERT in the test body,
// so jobs still running then do not reach into the next test.
class NetToolsApiTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(0, zel_net_tools_init()); }
    void TearDown() override { zel_net_tools_uninit(); }
};

// ------------------------------------------------------------ tests

TEST_F(NetToolsApiTest, RefusedArgumentsGetTheirCodes) {
    TraceCapture trace;
    std::vector<FwDetectItem> no_items;
    std::vector<FwDetectItem> eight_items(8, fw_item("127.0.0.1", 80, 1));
    std::vector<QosRole> one_row{{1, 10, 10, 10, 100}, {0, 0, 0, 0, 0}};
    std::vector<SiteInfo> no_site{site("127.0.0.1", 64000, "", "para")};
    std::vector<SiteInfo> no_token{site("127.0.0.1", 64000), site("127.0.0.1", 64000, "", "para")};
    SiteInfo bad_site = site("127.0.0.1", 64000, "token", "");
    LongTimeConfig config{1, 1, 10, bw_cb};
    PortDetectRequest no_callback{1, nullptr, {}};
    const int32_t zero_weight[3] = {1, 5, 0};

    struct Refusal {
        const char* what;
        long code;
        long got;
    } refusals[] = {
        {"net probe without address", 1, zel_single_net_detect(1, nullptr, 443, 1, net_cb)},
        {"net probe to port 0", 1, zel_single_net_detect(1, "127.0.0.1", 0, 1, net_cb)},
        {"servers: NULL list", 1, zel_set_net_detect_srvs(nullptr, 2)},
        {"three-port without block", 1, zel_3port_detect(1, nullptr, ports_cb)},
        {"any-port without block", 1, zel_any_port_detect(1, nullptr, ports_cb)},
        {"firewall: NULL list", 1, zel_fw_detect_start(1, nullptr, fw_cb)},
        {"firewall: empty list", 1, zel_fw_detect_start(1, &no_items, fw_cb)},
        {"firewall: more items than the block holds", 1, zel_fw_detect_start(1, &eight_items, fw_cb)},
        {"roles: NULL", 26, static_cast<long>(zel_detect_set_qos_roles(nullptr))},
        {"roles: one usable row", 26, static_cast<long>(zel_detect_set_qos_roles(&one_row))},
        {"weights: NULL", 32, static_cast<long>(zel_detect_set_qos_weight(nullptr))},
        {"weights: a 0", 32, static_cast<long>(zel_detect_set_qos_weight(zero_weight))},
        {"multi-site: NULL list", 26, static_cast<long>(zel_detect_start_mult_site_client(nullptr, bw_cb))},
        {"multi-site: no usable site", 26, static_cast<long>(zel_detect_start_mult_site_client(&no_site, bw_cb))},
        {"multi-site: a site without token", 31,
         static_cast<long>(zel_detect_start_mult_site_client(&no_token, bw_cb))},
        {"long-time: NULL site", 26, static_cast<long>(zel_detect_start_long_time_bw(nullptr, &config))},
        {"long-time with authentication: empty para", 31,
         static_cast<long>(zel_detect_start_long_time_bw(&bad_site, &config))},
        {"stun long-time: NULL site", 26, static_cast<long>(zel_detect_start_stun_long_time(nullptr, &config))},
        {"single port: NULL address", 1, static_cast<long>(zel_single_port_detect(1, nullptr, 80, 1, conn_cb))},
        {"single port: NULL callback", 1, static_cast<long>(zel_single_port_detect(1, "127.0.0.1", 80, 1, nullptr))},
        {"any port: NULL request", 1, zel_any_port_detect_new(nullptr)},
        {"any port: NULL callback", 1, zel_any_port_detect_new(&no_callback)},
        {"fastest site: NULL list", 1, static_cast<long>(zel_detect_start_opt_mult_site(nullptr, opt_cb))},
    };
    for (const Refusal& r : refusals) EXPECT_EQ(r.code, r.got) << r.what;
    EXPECT_EQ(4u, trace.count("para is error addr["));  // two net probes, two single ports
    EXPECT_GE(trace.count("info is null"), 2u);
    EXPECT_EQ(2u, trace.count("size is zero"));
    print_site_info(nullptr);

    // Nothing was started: nothing reports.
    std::this_thread::sleep_for(200ms);
    std::lock_guard<std::mutex> lock(g_reports.mutex);
    EXPECT_TRUE(g_reports.net.empty());
    EXPECT_TRUE(g_reports.conn.empty());
    EXPECT_EQ(0u, g_reports.ports + g_reports.fw + g_reports.opt + g_reports.bw);
}

TEST_F(NetToolsApiTest, ThreePortCheckRunsInThreePortModeWhateverTheBlockSays) {
    PortDetectInfo info = port_block("127.0.0.1", 9, 1);
    // The block is given the other check's mode before each call. The export writes its own mode
    // into the caller's block, 1 for the three-port check and 2 for the any-port check, which is
    // why info is not const here.
    info.mode = 2;
    ASSERT_EQ(0, zel_3port_detect(3, &info, ports_cb));
    EXPECT_EQ(1u, info.mode);
    info.mode = 1;
    ASSERT_EQ(0, zel_any_port_detect(4, &info, ports_cb));
    EXPECT_EQ(2u, info.mode);
    // Waits for exactly two reports, one from each call, counting from zero because no earlier
    // test gets a ports report.
    EXPECT_TRUE(g_reports.wait([] { return g_reports.ports == 2; }, 10s));
}

TEST_F(NetToolsApiTest, TheUserValueComesBackInEveryReport) {
    // One server for the ICMP target; the others have none and are
    // reported at once.
    const char* names[] = {"127.0.0.1", nullptr, "", nullptr, "", ""};
    ASSERT_EQ(0, zel_set_net_detect_srvs(names, 6));
    ASSERT_EQ(0, zel_net_detect_jni(0x701, net_cb, 0x55));
    ASSERT_EQ(0, zel_net_detect(0x702, net_cb));
    ASSERT_EQ(0, zel_net_detect_default(0x703, net_cb));
    const auto combined = [](uint32_t num) {
        return std::any_of(g_reports.net.begin(), g_reports.net.end(),
                           [num](const NetDetectResult& r) { return r.num == num && r.level == 3 && r.done == 1; });
    };
    ASSERT_TRUE(g_reports.wait([&] { return combined(0x701) && combined(0x702) && combined(0x703); }, 12s));
    std::map<uint32_t, size_t> per_num;
    std::lock_guard<std::mutex> lock(g_reports.mutex);
    for (const NetDetectResult& r : g_reports.net) {
        ++per_num[r.num];
        EXPECT_EQ(r.num == 0x701 ? 0x55u : 0u, r.user) << std::hex << r.num << " level " << r.level;
        EXPECT_EQ(7u, r.category);
    }
    EXPECT_GE(per_num[0x701], 5u);
    EXPECT_EQ(per_num[0x701], per_num[0x702]);
}

TEST_F(NetToolsApiTest, QualitySettersAcceptWhatTheyShould) {
    std::vector<QosRole> roles{
        {1, 50, 10, 10, 100}, {1, 100, 20, 20, 80}, {1, 200, 40, 40, 50}, {1, 400, 80, 80, -1000}};
    EXPECT_EQ(0u, zel_detect_set_qos_roles(&roles));
    // The second column falls from 100 to 50, while the other columns move as in the accepted
    // table above. The refusal is therefore down to that column alone.
    std::vector<QosRole> falling_delay{{1, 100, 10, 10, 100}, {1, 50, 20, 20, 80}};
    EXPECT_EQ(26u, zel_detect_set_qos_roles(&falling_delay));
    const int32_t fives[3] = {5, 5, 5};
    // With the 0 refused in the first test, this covers both sides of the range: 5 is accepted, 6
    // is not.
    const int32_t six[3] = {1, 6, 1};
    EXPECT_EQ(0u, zel_detect_set_qos_weight(fives));
    EXPECT_EQ(32u, zel_detect_set_qos_weight(six));
}

TEST_F(NetToolsApiTest, SiteLogsLeaveOutTheSecrets) {
    TraceCapture trace;
    // The first site has a token and para that ordinary log text will not contain, unlike the
    // default words. Finding both addresses shows that the sites were logged at all, without which
    // the zero counts would prove nothing.
    std::vector<SiteInfo> sites{site("127.0.0.1", 64000, "t0ken-xyz", "p4ra-xyz"), site("127.0.0.2", 64001)};
    print_site_info(&sites);
    EXPECT_GE(trace.count("127.0.0.1"), 1u);
    EXPECT_GE(trace.count("127.0.0.2"), 1u);
    EXPECT_EQ(0u, trace.count("t0ken-xyz"));
    EXPECT_EQ(0u, trace.count("p4ra-xyz"));
}

TEST(NetToolsApiUninit, StopsEveryRunningJobAndJoinsItsThreads) {
    LoopbackPeers peers;
    ASSERT_TRUE(peers.ok());

    // A first round brings up what the library keeps for the whole process
    // (timer thread, DNS worker, ...): those threads are the baseline.
    ASSERT_EQ(0, zel_net_tools_init());
    ASSERT_EQ(0u, zel_single_port_detect(1, "127.0.0.1", peers.tcp_port(), 1, conn_cb));
    ASSERT_TRUE(g_reports.wait([] { return conn_reported(1); }, 5s));
    ASSERT_EQ(0, zel_net_tools_uninit());
    const ThreadNames baseline = thread_names();

    ASSERT_EQ(0, zel_net_tools_init());
    const char* names[] = {"127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1"};
    ASSERT_EQ(0, zel_set_net_detect_srvs(names, 6));
    PortDetectInfo three = port_block("127.0.0.1", peers.silent_udp_port(), 2);
    PortDetectInfo any = port_block("127.0.0.1", peers.silent_udp_port(), 2);
    std::vector<FwDetectItem> fw{fw_item("127.0.0.1", peers.tcp_port(), 1)};
    PortDetectRequest request{3, conn_cb, {}};
    PortDetectItem item{};
    item.addr = "127.0.0.1";
    item.port = peers.silent_udp_port();
    item.trans = 2;
    request.items.push_back(item);
    std::vector<OptSiteInfo> opt{opt_site("127.0.0.1", peers.silent_udp_port())};
    std::vector<SiteInfo> sites{site("127.0.0.1", peers.silent_udp_port())};
    SiteInfo long_site = site("127.0.0.1", peers.silent_udp_port());
    SiteInfo stun_site = site("127.0.0.1", peers.silent_udp_port());
    LongTimeConfig long_config{0, 1, 60, bw_cb};
    LongTimeConfig stun_config{0, 1, 60, bw_cb};

    EXPECT_EQ(0, zel_net_detect_jni(0x900, net_cb, 1));
    EXPECT_EQ(0, zel_single_net_detect(0x901, "127.0.0.1", peers.silent_udp_port(), 2, net_cb));
    EXPECT_EQ(0, zel_3port_detect(0x902, &three, ports_cb));
    EXPECT_EQ(0, zel_any_port_detect(0x903, &any, ports_cb));
    EXPECT_EQ(0, zel_fw_detect_start(0x904, &fw, fw_cb));
    EXPECT_EQ(0u, zel_single_port_detect(2, "127.0.0.1", peers.silent_udp_port(), 2, conn_cb));
    EXPECT_EQ(0, zel_any_port_detect_new(&request));
    EXPECT_EQ(0u, zel_detect_start_opt_mult_site(&opt, opt_cb));
    EXPECT_EQ(0u, zel_detect_start_mult_site_client(&sites, bw_cb));
    EXPECT_EQ(0u, zel_detect_start_long_time_bw(&long_site, &long_config));
    EXPECT_EQ(0u, zel_detect_start_stun_long_time(&stun_site, &stun_config));
    std::this_thread::sleep_for(300ms);
    // However late their threads got going: the jobs run on threads of their own.
    EXPECT_TRUE(wait_until([&] { return thread_names().size() > baseline.size(); }, 10000))
        << "the jobs run on threads of their own";

    const auto before = std::chrono::steady_clock::now();
    ASSERT_EQ(0, zel_net_tools_uninit());
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_LT(took, 10s);
    const ThreadNames after = thread_names();
    EXPECT_EQ(baseline, after) << "left behind: " << describe(difference(after, baseline))
                               << "; gone: " << describe(difference(baseline, after));

    // Stopped jobs stay quiet.
    size_t reports_then;
    {
        std::lock_guard<std::mutex> lock(g_reports.mutex);
        reports_then = g_reports.net.size() + g_reports.conn.size() + g_reports.ports + g_reports.fw + g_reports.opt +
                       g_reports.bw;
    }
    std::this_thread::sleep_for(500ms);
    {
        std::lock_guard<std::mutex> lock(g_reports.mutex);
        EXPECT_EQ(reports_then, g_reports.net.size() + g_reports.conn.size() + g_reports.ports + g_reports.fw +
                                    g_reports.opt + g_reports.bw);
    }

    // And the runtime comes up again and works.
    ASSERT_EQ(0, zel_net_tools_init());
    ASSERT_EQ(0u, zel_single_port_detect(5, "127.0.0.1", peers.tcp_port(), 1, conn_cb));
    bool open = false;
    ASSERT_TRUE(g_reports.wait([&] { return conn_reported(5, &open); }, 5s));
    EXPECT_TRUE(open);
    ASSERT_EQ(0, zel_net_tools_uninit());
    EXPECT_EQ(baseline, thread_names());
}

}  // namespace
