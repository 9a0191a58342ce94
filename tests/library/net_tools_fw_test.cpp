// The firewall check from a host's side: it waits 30 seconds, then reports
// every item once, in request order, with the address it probed.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "net_tools_api_peers.h"
#include "zel/nettools.h"

namespace {

using namespace std::chrono_literals;

std::mutex g_mutex;
std::condition_variable g_cv;
std::vector<std::vector<FwDetectItem>> g_reports;

// The three numbers are ORed so that one check requires all of them to be 0; the 0x0F given at the
// start does not come back here. The items are copied, as the test reads them after the callback
// has returned.
void fw_cb(uint32_t a, uint32_t b, uint32_t c, std::vector<FwDetectItem>* items) {
    EXPECT_EQ(0u, a | b | c);
    std::lock_guard<std::mutex> lock(g_mutex);
    g_reports.push_back(*items);
    g_cv.notify_all();
}

TEST(NetToolsFirewall, ReportsEveryItemInOrderAfterThirtySeconds) {
    LoopbackPeers peers;
    ASSERT_TRUE(peers.ok());
    ASSERT_EQ(0, zel_net_tools_init());
    std::vector<FwDetectItem> items{fw_item("127.0.0.1", peers.tcp_port(), 1),
                                    fw_item("127.0.0.1", peers.silent_udp_port(), 2),
                                    fw_item("name.does-not-resolve.invalid", 80, 1)};
    const auto begin = std::chrono::steady_clock::now();
    ASSERT_EQ(0, zel_fw_detect_start(0x0F, &items, fw_cb));
    // At once next to the check's 30 s, with room for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s) << "returns at once";
    items.clear();  // the check works on its own copy

    std::unique_lock<std::mutex> lock(g_mutex);
    ASSERT_TRUE(g_cv.wait_for(lock, 60s, [] { return !g_reports.empty(); }));
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 30s);
    ASSERT_EQ(1u, g_reports.size());
    const std::vector<FwDetectItem>& got = g_reports[0];
    ASSERT_EQ(3u, got.size());
    const struct {
        const char* addr;
        uint16_t port;
        uint8_t result;
    } want[] = {{"127.0.0.1", peers.tcp_port(), 1}, {"127.0.0.1", peers.silent_udp_port(), 0}, {"0.0.0.0", 80, 0}};
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(i, got[i].index);
        EXPECT_EQ(want[i].addr, got[i].addr) << i;
        EXPECT_EQ(want[i].port, got[i].port) << i;
        EXPECT_EQ(want[i].result, got[i].result) << i;
        EXPECT_EQ(0u, got[i].proxy) << i;
    }
    lock.unlock();
    EXPECT_EQ(0, zel_net_tools_uninit());
}

}  // namespace
