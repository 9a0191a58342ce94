// Port checks end to end through their exports: loopback peers, and a
// namespace peer that serves the three fixed ports of the three-port check.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "commonlib/nettools/portdetect/port_detect.h"
#include "probe_test_util.h"
#include "support/netns_fixture.h"
#include "support/peer_process.h"
#include "support/proxy_fixtures.h"
#include "zel/nettools_detect.h"

namespace {

// What the callback saw, copied while it ran.
struct Reports {
    // Guards records and times, which the callback fills on a job's thread while the test waits.
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::vector<uint8_t>> records;
    std::vector<TestClock::time_point> times;

    bool wait(size_t n, int timeout_ms) {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return records.size() >= n; });
    }
};
// The callback has no argument for user data, so it finds the running test's Reports here. The
// fixture sets it before a job starts and clears it after the job threads are gone.
Reports* g_reports = nullptr;
// The callback gets a bare pointer with no size, so each test that expects a report sets this
// before starting its job: PortDetectRet for the three-port check, PortDetectInfo for an any-port
// check with raw_result set, AnyPortResult otherwise. Too large a value would read past the
// record.
size_t g_record_size = 0;

void on_report(void* result) {
    std::lock_guard<std::mutex> lock(g_reports->mutex);
    const uint8_t* p = static_cast<const uint8_t*>(result);
    g_reports->records.emplace_back(p, p + g_record_size);
    g_reports->times.push_back(TestClock::now());
    g_reports->cv.notify_all();
}

// Transport 1 is TCP, 2 is UDP and 11 is ICMP. result lets a test plant an old value that the
// check has to clear.
struct Entry {
    uint32_t ip;
    uint16_t port;
    uint8_t transport;
    uint8_t result = 0;
};

PortDetectInfo make_block(const std::vector<std::vector<Entry>>& groups) {
    PortDetectInfo info;
    std::memset(&info, 0, sizeof info);
    info.group_num = static_cast<int32_t>(groups.size());
    for (size_t g = 0; g < groups.size(); ++g) {
        info.group[g].count = static_cast<int32_t>(groups[g].size());
        for (size_t e = 0; e < groups[g].size(); ++e) {
            PortDetectEntry& entry = info.group[g].entry[e];
            std::memcpy(entry.addr, &groups[g][e].ip, 4);
            entry.port = groups[g][e].port;
            entry.transport = groups[g][e].transport;
            entry.result = groups[g][e].result;
        }
    }
    return info;
}

class PortCheck : public ::testing::Test {
protected:
    void SetUp() override { g_reports = &reports_; }
    void TearDown() override {
        // Every job has ended (and joined its probes) once its threads are gone.
        EXPECT_TRUE(wait_until([] { return count_port_threads() == 0; }, 8000));
        g_reports = nullptr;
    }
    static int count_port_threads();
    Reports reports_;
};

}  // namespace

#include "support/thread_count.h"

int PortCheck::count_port_threads() {
    int n = 0;
    for (const char* name : {"zel_port_detect", "zel_tcp_detect", "zel_udp_detect", "zel_icmp_recv", "zel_icmp_send"}) {
        n += count_threads_named(name);
    }
    return n;
}

TEST_F(PortCheck, AnyPortBlockComesBackWithResults) {
    TcpListener open;
    StunResponder stun;
    ASSERT_TRUE(open.ok() && stun.ok());
    const uint16_t closed = free_loopback_port();
    const uint32_t lo = ipv4("127.0.0.1");
    PortDetectInfo info = make_block({
        {{lo, open.port(), 1}, {lo, closed, 1, 1}, {lo, 4000, 7, 1}},  // transport 7 is not probed
        {{lo, stun.port(), 2}},
    });
    info.group[0].entry[3].result = 1;  // beyond the group's count
    info.raw_result = 7;
    info.num = 0xDEAD;
    g_record_size = sizeof(PortDetectInfo);
    ASSERT_EQ(zel_any_port_detect(0x1234, &info, on_report), 0);
    EXPECT_EQ(info.mode, 2u);
    ASSERT_TRUE(reports_.wait(1, 6000));
    PortDetectInfo got;
    std::memcpy(&got, reports_.records[0].data(), sizeof got);
    EXPECT_EQ(got.raw_result, 7u);
    EXPECT_EQ(got.num, 0x1234u);
    EXPECT_EQ(got.group[0].entry[0].result, 1);
    EXPECT_EQ(got.group[0].entry[1].result, 0);
    EXPECT_EQ(got.group[0].entry[2].result, 0) << "an entry without a probe never reads as reached";
    EXPECT_EQ(got.group[0].entry[3].result, 0);
    EXPECT_EQ(got.group[1].entry[0].result, 1);
}

TEST_F(PortCheck, AnyPortTable) {
    TcpListener open;
    ASSERT_TRUE(open.ok());
    const uint32_t lo = ipv4("127.0.0.1");
    PortDetectInfo info = make_block({{{lo, open.port(), 1}, {lo, free_loopback_port(), 1}}});
    g_record_size = sizeof(AnyPortResult);
    ASSERT_EQ(zel_any_port_detect(7, &info, on_report), 0);
    ASSERT_TRUE(reports_.wait(1, 6000));
    AnyPortResult table;
    std::memcpy(&table, reports_.records[0].data(), sizeof table);
    EXPECT_EQ(table.num, 7u);
    EXPECT_EQ(table.mode, 2u);
    EXPECT_EQ(table.group_num, 1);
    EXPECT_EQ(table.group[0].count, 2);
    EXPECT_EQ(table.group[0].open[0], 1u);
    EXPECT_EQ(table.group[0].open[1], 0u);
    EXPECT_EQ(table.group[1].count, 0);
}

TEST_F(PortCheck, SecondWaitEndsAboutASecondAfterTheFirstReach) {
    TcpListener open;
    SilentUdpPeer silent;
    ASSERT_TRUE(open.ok() && silent.ok());
    const uint32_t lo = ipv4("127.0.0.1");
    PortDetectInfo info = make_block({{{lo, open.port(), 1}, {lo, silent.port(), 2}}});
    g_record_size = sizeof(AnyPortResult);
    const auto t0 = TestClock::now();
    ASSERT_EQ(zel_any_port_detect(1, &info, on_report), 0);
    ASSERT_TRUE(reports_.wait(1, 6000));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(reports_.times[0] - t0).count();
    EXPECT_GE(took, 950);
    EXPECT_LT(took, 1600);
}

TEST_F(PortCheck, NothingReachedWaitsTheFullTime) {
    SilentUdpPeer silent;
    ASSERT_TRUE(silent.ok());
    const uint32_t lo = ipv4("127.0.0.1");
    PortDetectInfo info = make_block({{{lo, silent.port(), 2}, {lo, free_loopback_port(), 1}}});
    g_record_size = sizeof(PortDetectRet);
    const auto t0 = TestClock::now();
    ASSERT_EQ(zel_3port_detect(2, &info, on_report), 0);
    ASSERT_TRUE(reports_.wait(1, 8000));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(reports_.times[0] - t0).count();
    EXPECT_GE(took, 2900);
    PortDetectRet ret;
    std::memcpy(&ret, reports_.records[0].data(), sizeof ret);
    EXPECT_EQ(ret.ret, 0u);
}

TEST_F(PortCheck, ThreePortVerdictAgainstANamespacePeer) {
    NetnsFixture ns;
    ASSERT_TRUE(ns.ok()) << ns.error();
    const auto in_ns = [&](int d, int t, int p) { return ns.socket_in(d, t, p); };
    StunResponder media(ns.peer_ip(), 10002, in_ns);
    TcpListener tls(ns.peer_ip(), 443, in_ns);
    TcpListener share(ns.peer_ip(), 1124, in_ns);
    ASSERT_TRUE(media.ok() && tls.ok() && share.ok());
    const uint32_t peer = ns.peer_addr();
    const uint32_t lo = ipv4("127.0.0.1");
    // Group 0 reaches only 443 (its 10002 and 1124 go to loopback, where
    // nothing listens); group 1 reaches all three.
    PortDetectInfo info = make_block({
        {{lo, 10002, 2}, {peer, 443, 1}, {lo, 1124, 1}},
        {{peer, 10002, 2}, {peer, 443, 1}, {peer, 1124, 1}},
    });
    info.mode = 2;  // the export writes 1
    g_record_size = sizeof(PortDetectRet);
    ASSERT_EQ(zel_3port_detect(0x77, &info, on_report), 0);
    EXPECT_EQ(info.mode, 1u);
    ASSERT_TRUE(reports_.wait(1, 8000));
    PortDetectRet ret;
    std::memcpy(&ret, reports_.records[0].data(), sizeof ret);
    EXPECT_EQ(ret.num, 0x77u);
    EXPECT_EQ(ret.mode, 1u);
    EXPECT_EQ(ret.ret, 0x1000202u);
}

TEST_F(PortCheck, IcmpEntryReachesANamespacePeer) {
    NetnsFixture ns;
    ASSERT_TRUE(ns.ok()) << ns.error();
    PortDetectInfo info = make_block({{{ns.peer_addr(), 1, 11}}});
    info.raw_result = 1;
    g_record_size = sizeof(PortDetectInfo);
    ASSERT_EQ(zel_any_port_detect(3, &info, on_report), 0);
    ASSERT_TRUE(reports_.wait(1, 6000));
    PortDetectInfo got;
    std::memcpy(&got, reports_.records[0].data(), sizeof got);
    EXPECT_EQ(got.group[0].entry[0].result, 1);
}

TEST_F(PortCheck, RefusedArguments) {
    EXPECT_EQ(zel_3port_detect(1, nullptr, on_report), 1);
    EXPECT_EQ(zel_any_port_detect(1, nullptr, on_report), 1);
    // Counts beyond the block are cut to it; no callback makes a job that
    // reports nothing.
    PortDetectInfo info = make_block({});
    info.group_num = 1000;
    for (auto& g : info.group) g.count = 1000;
    EXPECT_EQ(zel_any_port_detect(1, &info, nullptr), 0);
}
