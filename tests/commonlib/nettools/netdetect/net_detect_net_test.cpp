// Delay and loss probes end to end through their exports, against loopback
// listeners and a namespace peer.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "commonlib/nettools/net_tools_util.h"
#include "commonlib/nettools/netdetect/net_detect_data.h"
#include "commonlib/nettools/portdetect/probe_test_util.h"
#include "support/netns_fixture.h"
#include "support/proxy_fixtures.h"
#include "support/thread_count.h"
#include "zel/nettools_detect.h"

namespace {

struct Reports {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<NetDetectResult> records;

    bool wait(size_t n, int timeout_ms) {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return records.size() >= n; });
    }
    std::vector<NetDetectResult> copy() {
        std::lock_guard<std::mutex> lock(mutex);
        return records;
    }
};
// The callback receives nothing but the record, so it finds its test through this global. One test
// can use it at a time.
Reports* g_reports = nullptr;

void on_result(NetDetectResult* r) {
    std::lock_guard<std::mutex> lock(g_reports->mutex);
    g_reports->records.push_back(*r);
    g_reports->cv.notify_all();
}

int net_threads() {
    int n = 0;
    for (const char* name : {"zel_net_normal", "zel_net_port", "zel_net_base", "zel_net_tcp", "zel_net_udp",
                             "zel_icmp_recv", "zel_icmp_send"}) {
        n += count_threads_named(name);
    }
    return n;
}

class NetProbe : public ::testing::Test {
protected:
    void SetUp() override {
        init_runtime_clock();
        g_reports = &reports_;
    }
    void TearDown() override {
        EXPECT_TRUE(wait_until([] { return net_threads() == 0; }, 10000)) << net_threads() << " threads left";
        g_reports = nullptr;
    }
    Reports reports_;
};

// The namespace peer serves every target of the seven-target run.
struct FullPeer {
    explicit FullPeer(const NetnsFixture& ns)
        : in_ns([&ns](int d, int t, int p) { return ns.socket_in(d, t, p); }),
          tls(ns.peer_ip(), 443, in_ns),
          share(ns.peer_ip(), 1124, in_ns),
          media(ns.peer_ip(), 10002, in_ns),
          media_tls(ns.peer_ip(), 443, in_ns) {}
    bool ok() const { return tls.ok() && share.ok() && media.ok() && media_tls.ok(); }
    SocketMaker in_ns;
    TcpListener tls;
    TcpListener share;
    StunResponder media;
    StunResponder media_tls;
};

}  // namespace

TEST_F(NetProbe, FullRunReportsTheFiveLevels) {
    NetnsFixture ns;
    ASSERT_TRUE(ns.ok()) << ns.error();
    FullPeer peer(ns);
    ASSERT_TRUE(peer.ok());
    std::vector<const char*> names(6, ns.peer_ip().c_str());
    ASSERT_EQ(zel_set_net_detect_srvs(names.data(), 6), 0);
    const auto t0 = TestClock::now();
    ASSERT_EQ(zel_net_detect_jni(0xABC, on_result, 0x55), 0);
    EXPECT_LT(ms_since(t0), 100) << "the host is not kept waiting";
    ASSERT_TRUE(reports_.wait(5, 9000));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto got = reports_.copy();
    ASSERT_EQ(got.size(), 5u);
    std::multiset<uint32_t> levels;
    for (const NetDetectResult& r : got) {
        levels.insert(r.level);
        EXPECT_EQ(r.num, 0xABCu);
        EXPECT_EQ(r.category, 7u);
        EXPECT_EQ(r.user, 0x55u);
        EXPECT_EQ(r.done, 1u);
        EXPECT_EQ(r.discard, 0u) << "level " << r.level;
        EXPECT_EQ(r.qos, 0u) << "level " << r.level;
        EXPECT_LE(r.min, r.average);
        EXPECT_LE(r.average, r.max);
    }
    EXPECT_EQ(levels, (std::multiset<uint32_t>{1, 2, 3, 5, 6}));
    // The combined report comes last, after its 400 rounds.
    EXPECT_EQ(got.back().level, 3u);
    EXPECT_EQ(got.back().reported, 0u);
    EXPECT_GE(ms_since(t0), 3900);
}

TEST_F(NetProbe, ServerWithoutANameIsAFailedMeasurement) {
    // Run alone (ctest runs each test in a process of its own): server 5
    // was never named here.
    NetnsFixture ns;
    ASSERT_TRUE(ns.ok()) << ns.error();
    FullPeer peer(ns);
    ASSERT_TRUE(peer.ok());
    ASSERT_TRUE(NetDetectData::get_instance()->get_srv_name(5).empty());
    std::vector<const char*> names(5, ns.peer_ip().c_str());
    ASSERT_EQ(zel_set_net_detect_srvs(names.data(), 5), 0);
    ASSERT_EQ(zel_net_detect(9, on_result), 0);
    ASSERT_TRUE(reports_.wait(7, 9000));
    std::map<uint32_t, std::vector<NetDetectResult>> by_level;
    for (const NetDetectResult& r : reports_.copy()) by_level[r.level].push_back(r);
    // Targets 5 and 6 at once (levels 3 and 7), never as perfect paths.
    ASSERT_EQ(by_level[7].size(), 1u);
    EXPECT_EQ(by_level[7][0].qos, 3u);
    EXPECT_EQ(by_level[7][0].discard, 100u);
    ASSERT_EQ(by_level[3].size(), 2u);
    EXPECT_EQ(by_level[3][0].qos, 3u) << "the early report of target 5";
    EXPECT_EQ(by_level[3][0].discard, 100u);
    // Both UDP targets lost: the combined report is the not-measured one.
    EXPECT_EQ(by_level[3][1].average, 1000u);
    EXPECT_EQ(by_level[3][1].discard, 100u);
    EXPECT_EQ(by_level[3][1].qos, 3u);
    for (uint32_t level : {5u, 6u, 1u, 2u}) {
        ASSERT_EQ(by_level[level].size(), 1u) << level;
        EXPECT_EQ(by_level[level][0].qos, 0u) << level;
        EXPECT_EQ(by_level[level][0].user, 0u) << level;
    }
}

TEST_F(NetProbe, SingleIcmpTargetWithEveryThirdEchoDropped) {
    NetnsFixture ns;
    ASSERT_TRUE(ns.ok()) << ns.error();
    ASSERT_EQ(ns.exec("iptables -A INPUT -p icmp --icmp-type echo-request -m statistic --mode nth --every 3 --packet 2 "
                      "-j DROP"),
              0);
    ASSERT_EQ(zel_single_net_detect(0x31, ns.peer_ip().c_str(), 443, 11, on_result), 0);
    ASSERT_TRUE(reports_.wait(1, 6000));
    const NetDetectResult r = reports_.copy()[0];
    EXPECT_EQ(r.num, 0x31u);
    EXPECT_EQ(r.level, 1u);
    EXPECT_EQ(r.category, 1u);
    EXPECT_EQ(r.discard, 33u);
    EXPECT_EQ(r.qos, 2u);
    EXPECT_EQ(r.done, 1u);
    EXPECT_EQ(r.reported, 1u);
}

TEST_F(NetProbe, SingleIcmpTargetDelayedByAQueueHelper) {
    NetnsFixture ns;
    ASSERT_TRUE(ns.ok()) << ns.error();
    constexpr uint32_t kDelay = 120;
    NfqueueDelay hold(&ns, 0, kDelay);
    ASSERT_TRUE(hold.ok());
    ASSERT_EQ(ns.exec("iptables -A INPUT -p icmp --icmp-type echo-request -j NFQUEUE --queue-num 0"), 0);
    ASSERT_EQ(zel_single_net_detect(1, ns.peer_ip().c_str(), 443, 11, on_result), 0);
    ASSERT_TRUE(reports_.wait(1, 6000));
    const NetDetectResult r = reports_.copy()[0];
    EXPECT_EQ(r.discard, 0u);
    EXPECT_GE(r.min, kDelay);
    // Scheduling under a loaded, sanitized parallel run adds a few ms more.
    EXPECT_LE(r.max, kDelay + 25);
    EXPECT_EQ(r.qos, 1u) << "no loss, average between 101 and 150";
}

TEST_F(NetProbe, SingleTcpTarget) {
    TcpListener open;
    ASSERT_TRUE(open.ok());
    ASSERT_EQ(zel_single_net_detect(2, "127.0.0.1", open.port(), 1, on_result), 0);
    ASSERT_TRUE(reports_.wait(1, 6000));
    const NetDetectResult r = reports_.copy()[0];
    EXPECT_EQ(r.level, 1u);
    EXPECT_EQ(r.category, 1u);
    EXPECT_EQ(r.discard, 0u);
    EXPECT_EQ(r.qos, 0u);
    EXPECT_EQ(r.proxy, 0u);
    EXPECT_EQ(r.reported, 1u);
}

TEST_F(NetProbe, SingleTargetWithoutProbes) {
    ASSERT_EQ(zel_single_net_detect(3, "127.0.0.1", 443, 6, on_result), 0);
    ASSERT_TRUE(reports_.wait(1, 6000));
    const NetDetectResult r = reports_.copy()[0];
    EXPECT_EQ(r.level, 1u);
    EXPECT_EQ(r.category, 1u);
    EXPECT_EQ(r.qos, 3u);
    EXPECT_EQ(r.discard, 100u);
    EXPECT_EQ(r.average, 1000u);
    EXPECT_EQ(r.done, 1u);
    EXPECT_EQ(r.reported, 1u);
}

TEST_F(NetProbe, RefusedArguments) {
    EXPECT_EQ(zel_single_net_detect(1, nullptr, 443, 1, on_result), 1);
    EXPECT_EQ(zel_single_net_detect(1, "127.0.0.1", 0, 1, on_result), 1);
    EXPECT_EQ(zel_set_net_detect_srvs(nullptr, 2), 1);
    EXPECT_EQ(zel_set_net_detect_srvs(nullptr, 0), 0);
}

TEST(NetDetectServers, FirstSixNamesAndNullKeepsTheOldOne) {
    const char* first[] = {"a0", "a1", "a2", "a3", "a4", "a5", "a6", "a7"};
    ASSERT_EQ(zel_set_net_detect_srvs(first, 8), 0);
    const char* second[] = {"b0", "b1", nullptr, "", "b4"};
    ASSERT_EQ(zel_set_net_detect_srvs(second, 5), 0);
    NetDetectData* data = NetDetectData::get_instance();
    const char* want[] = {"b0", "b1", "a2", "a3", "b4", "a5"};
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(data->get_srv_name(i), want[i]) << i;
    EXPECT_EQ(data->get_srv_name(6), "");
}
