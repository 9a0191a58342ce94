// The firewall check: its 30-second wait on the adapter's manual clock, then
// the port check over loopback targets, and its result list.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/os_adapter/drem_os_seam.h"
#include "probe_test_util.h"
#include "support/proxy_fixtures.h"
#include "support/thread_count.h"
#include "support/trace_capture.h"
#include "zel/nettools_detect.h"

namespace {

struct FwResults {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::vector<FwDetectItem>> calls;
    TestClock::time_point when;

    bool wait(int timeout_ms) {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return !calls.empty(); });
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return calls.size();
    }
};
FwResults* g_fw = nullptr;

void on_fw(uint32_t a, uint32_t b, uint32_t c, std::vector<FwDetectItem>* items) {
    EXPECT_EQ(a + b + c, 0u);
    std::lock_guard<std::mutex> lock(g_fw->mutex);
    g_fw->calls.push_back(*items);
    g_fw->when = TestClock::now();
    g_fw->cv.notify_all();
}

FwDetectItem item(const std::string& addr, uint16_t port, uint8_t transport) {
    FwDetectItem i{};
    i.addr = addr;
    i.port = port;
    i.transport = transport;
    return i;
}

class FwDetect : public ::testing::Test {
protected:
    void SetUp() override { g_fw = &results_; }
    void TearDown() override {
        drem_seam::UseRealClock();
        EXPECT_TRUE(wait_until(
            [] { return count_threads_named("zel_fw_detect") + count_threads_named("zel_port_detect") == 0; }, 8000));
        g_fw = nullptr;
    }
    FwResults results_;
};

}  // namespace

#ifndef ZEL_FW_DETECT_REAL_TIME

namespace {

// The wait sleeps in slices of up to 50 ms, each measured from the clock it
// read last: an advance made before the wait sleeps would leave its slice
// ending past the deadline. Advances the manual clock by ms once the wait
// sleeps; false when it never did.
bool advance_once_sleeping(uint64_t ms) {
    if (!wait_until([] { return drem_seam::ManualSleepers() == 1; }, 3000)) return false;
    drem_seam::AdvanceClock(ms);
    return true;
}

}  // namespace

TEST_F(FwDetect, WaitsThirtySecondsThenReportsEveryItem) {
    TraceCapture trace;
    TcpListener open;
    ASSERT_TRUE(open.ok());
    const uint16_t closed = free_loopback_port();
    std::vector<FwDetectItem> items = {
        item("127.0.0.1", open.port(), 1),
        item("127.0.0.1", closed, 1),
        // Not an address: probed nowhere (0.0.0.0 would reach this host).
        item("", open.port(), 1),
    };
    drem_seam::UseManualClock(0);
    const auto t0 = TestClock::now();
    ASSERT_EQ(zel_fw_detect_start(0x21, &items, on_fw), 0);
    // Returned with the clock standing still, so it waits on another thread;
    // the real-time bound leaves room for a loaded machine.
    EXPECT_LT(ms_since(t0), 1000);

    ASSERT_TRUE(advance_once_sleeping(29990));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(results_.count(), 0u);
    EXPECT_EQ(trace.count("fw_detect_any"), 0u) << "nothing is resolved or probed before 30 s";

    // The wait slept again from 29990: the step to 30000 exactly starts it.
    ASSERT_TRUE(advance_once_sleeping(10));
    ASSERT_TRUE(wait_until([&] { return trace.count("fw_detect_any: num=00000021 detect_num=3") == 1; }, 3000));
    // The port check itself runs on real time.
    drem_seam::UseRealClock();
    ASSERT_TRUE(results_.wait(6000));
    const std::vector<FwDetectItem> got = results_.calls[0];
    ASSERT_EQ(got.size(), 3u);
    const uint8_t want_result[] = {1, 0, 0};
    const char* want_addr[] = {"127.0.0.1", "127.0.0.1", "0.0.0.0"};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(got[i].index, i);
        EXPECT_EQ(got[i].result, want_result[i]) << i;
        EXPECT_EQ(got[i].addr, want_addr[i]) << i;
        EXPECT_EQ(got[i].port, items[i].port) << i;
        EXPECT_EQ(got[i].transport, 1) << i;
        EXPECT_EQ(got[i].proxy, 0u) << i;
    }
    // The summary is logged once the host's callback has returned.
    EXPECT_TRUE(wait_until([&] { return trace.count("FW_Detect_Result=") == 1; }, 2000));
}

TEST_F(FwDetect, RefusedLists) {
    TraceCapture trace;
    std::vector<FwDetectItem> none;
    EXPECT_EQ(zel_fw_detect_start(1, &none, on_fw), 1);
    EXPECT_EQ(zel_fw_detect_start(1, nullptr, on_fw), 1);
    EXPECT_EQ(trace.count("size is zero"), 2u);
    // One group per item, and the block has seven.
    std::vector<FwDetectItem> eight(8, item("127.0.0.1", 80, 1));
    EXPECT_EQ(zel_fw_detect_start(1, &eight, on_fw), 1);
    // An address text longer than its field is refused, the item still
    // reported (unresolved).
    std::vector<FwDetectItem> long_name = {item(std::string(200, 'a'), 80, 1)};
    drem_seam::UseManualClock(0);
    ASSERT_EQ(zel_fw_detect_start(2, &long_name, on_fw), 0);
    EXPECT_EQ(trace.count("secure function return error"), 1u);
    ASSERT_TRUE(advance_once_sleeping(30000));
    ASSERT_TRUE(wait_until([&] { return trace.count("fw_detect_any") == 1; }, 3000));
    drem_seam::UseRealClock();
    ASSERT_TRUE(results_.wait(6000));
    ASSERT_EQ(results_.calls[0].size(), 1u);
    EXPECT_EQ(results_.calls[0][0].addr, "0.0.0.0");
    EXPECT_EQ(results_.calls[0][0].result, 0);
}

#else

TEST(FwDetectRealTime, ReportsAfterThirtySeconds) {
    FwResults results;
    g_fw = &results;
    TcpListener open;
    ASSERT_TRUE(open.ok());
    std::vector<FwDetectItem> items = {item("127.0.0.1", open.port(), 1)};
    const auto t0 = TestClock::now();
    ASSERT_EQ(zel_fw_detect_start(3, &items, on_fw), 0);
    ASSERT_TRUE(results.wait(40000));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(results.when - t0).count();
    EXPECT_GE(took, 30000);
    EXPECT_LT(took, 32000);
    ASSERT_EQ(results.calls[0].size(), 1u);
    EXPECT_EQ(results.calls[0][0].result, 1);
    EXPECT_TRUE(wait_until([] { return count_threads_named("zel_port_detect") == 0; }, 8000));
    g_fw = nullptr;
}

#endif
