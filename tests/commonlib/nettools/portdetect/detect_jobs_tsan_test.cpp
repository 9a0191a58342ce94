// Several port checks and delay and loss probes at once, with the runtime
// brought down while their probes still run; and the same jobs left to end
// on their own. Every thread is joined, no report comes late.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "probe_test_util.h"
#include "support/peer_process.h"
#include "support/proxy_fixtures.h"
#include "support/thread_count.h"
#include "zel/nettools_detect.h"
#include "zel/nettools_init.h"

namespace {

// Starts seven detection jobs against loopback peers and checks how they end, once cut short by
// zel_net_tools_uninit and once left to finish. The callbacks do no more than bump these counters,
// which are atomic because the test thread reads them while jobs may still report. Each test
// zeroes them before start_all, and job_threads tells by thread name whether anything still runs.
std::atomic<int> g_port_reports{0};
std::atomic<int> g_net_reports{0};
std::atomic<int> g_fw_reports{0};

void on_port(void*) {
    ++g_port_reports;
}
void on_net(NetDetectResult*) {
    ++g_net_reports;
}
void on_fw(uint32_t, uint32_t, uint32_t, std::vector<FwDetectItem>*) {
    ++g_fw_reports;
}

int job_threads() {
    int n = 0;
    for (const char* name :
         {"zel_port_detect", "zel_tcp_detect", "zel_udp_detect", "zel_icmp_recv", "zel_icmp_send", "zel_net_normal",
          "zel_net_port", "zel_net_base", "zel_net_tcp", "zel_net_udp", "zel_fw_detect"}) {
        n += count_threads_named(name);
    }
    return n;
}

class DetectJobs : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(open_.ok() && silent_.ok());
        ASSERT_EQ(zel_net_tools_init(), 0);
        std::vector<const char*> names(6, "127.0.0.1");
        zel_set_net_detect_srvs(names.data(), 6);
    }

    // Three port checks, two single targets, one seven-target run and a
    // firewall check, all started at once.
    void start_all() {
        const uint32_t lo = ipv4("127.0.0.1");
        PortDetectInfo info;
        std::memset(&info, 0, sizeof info);
        info.group_num = 2;
        const struct {
            uint16_t port;
            uint8_t transport;
        } entries[] = {{open_.port(), 1}, {free_loopback_port(), 1}, {silent_.port(), 2}, {443, 11}};
        for (int g = 0; g < 2; ++g) {
            info.group[g].count = 4;
            for (int e = 0; e < 4; ++e) {
                std::memcpy(info.group[g].entry[e].addr, &lo, 4);
                info.group[g].entry[e].port = entries[e].port;
                info.group[g].entry[e].transport = entries[e].transport;
            }
        }
        ASSERT_EQ(zel_3port_detect(1, &info, on_port), 0);
        ASSERT_EQ(zel_any_port_detect(2, &info, on_port), 0);
        info.raw_result = 1;
        ASSERT_EQ(zel_any_port_detect(3, &info, on_port), 0);
        ASSERT_EQ(zel_single_net_detect(4, "127.0.0.1", open_.port(), 1, on_net), 0);
        ASSERT_EQ(zel_single_net_detect(5, "127.0.0.1", silent_.port(), 2, on_net), 0);
        ASSERT_EQ(zel_net_detect(6, on_net), 0);
        std::vector<FwDetectItem> items(1);
        items[0].addr = "127.0.0.1";
        items[0].port = open_.port();
        items[0].transport = 1;
        ASSERT_EQ(zel_fw_detect_start(7, &items, on_fw), 0);
    }

    // The peers are members so that they outlive start_all: the jobs go on probing them until
    // uninit at the end of the test body.
    TcpListener open_;
    SilentUdpPeer silent_;
};

}  // namespace

TEST_F(DetectJobs, UninitStopsAndJoinsJobsWhileProbesRun) {
    g_port_reports = g_net_reports = g_fw_reports = 0;
    start_all();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The jobs' threads are under way, however late they were scheduled.
    EXPECT_TRUE(wait_until([] { return job_threads() > 10; }, 10000)) << job_threads();
    const auto t0 = TestClock::now();
    EXPECT_EQ(zel_net_tools_uninit(), 0);
    EXPECT_LT(ms_since(t0), 3000) << "a stop never waits out the jobs' fixed times";
    EXPECT_EQ(job_threads(), 0) << "every thread ended before uninit returned";
    const int port = g_port_reports.load();
    const int net = g_net_reports.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(g_port_reports.load(), port) << "no report after uninit";
    EXPECT_EQ(g_net_reports.load(), net);
    EXPECT_EQ(g_fw_reports.load(), 0);
}

TEST_F(DetectJobs, JobsThatEndOnTheirOwnLeaveNoThread) {
    g_port_reports = g_net_reports = g_fw_reports = 0;
    start_all();
    // The port checks report after about 3 s, the single targets within
    // 2.5 s, the seven-target run five times within about 4 s.
    ASSERT_TRUE(wait_until([] { return g_port_reports.load() == 3 && g_net_reports.load() == 7; }, 15000))
        << g_port_reports.load() << " port reports, " << g_net_reports.load() << " net reports";
    EXPECT_TRUE(wait_until([] { return job_threads() == 1; }, 10000)) << "only the firewall check still waits";
    EXPECT_EQ(zel_net_tools_uninit(), 0);
    EXPECT_EQ(job_threads(), 0);
    EXPECT_EQ(g_fw_reports.load(), 0);
}
