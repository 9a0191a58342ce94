// Connectivity detections that wait out the full phases (3 s of probing,
// 1 s more), and the end of a running detection at zel_net_tools_uninit.
#include <gtest/gtest.h>

#include <thread>

#include "commonlib/nettools/net_tools_jobs.h"
#include "detect_test_base.h"
#include "support/proxy_fixtures.h"
#include "support/trace_capture.h"

namespace {

class ConnectivitySlowTest : public DetectRuntimeTest {};

TEST_F(ConnectivitySlowTest, NoAnswerReportsAfterProbingAndTheLastSecond) {
    const Clock::time_point at = start_conn(1, {make_item("127.0.0.1", free_udp_port(), ZEL_PORT_DETECT_UDP),
                                                make_item("127.0.0.1", free_loopback_port(), ZEL_PORT_DETECT_TCP)});
    ConnReport report;
    ASSERT_TRUE(wait_conn(1, report));
    const long took = ms_between(at, report.at);
    EXPECT_GE(took, 4000);
    EXPECT_LT(took, 4600);
    EXPECT_EQ((std::vector<int>{0, 0}), results(report));
}

TEST_F(ConnectivitySlowTest, EmptyListReportsAnEmptyResultAfterTheTimers) {
    TraceCapture trace;
    // An empty list is accepted, unlike one with a bad item. With no answer to wait for it still
    // runs through both timers, 3 s and 1 s, but skips the name phase and opens no probe.
    const Clock::time_point at = start_conn(2, {});
    ConnReport report;
    ASSERT_TRUE(wait_conn(2, report));
    EXPECT_TRUE(report.items.empty());
    const long took = ms_between(at, report.at);
    EXPECT_GE(took, 4000);
    EXPECT_LT(took, 4600);
    EXPECT_EQ(0u, trace.count("detect_status: in dns resolving"));
    EXPECT_EQ(0u, trace.count("start a connectivity detect"));
}

TEST_F(ConnectivitySlowTest, UninitEndsARunningDetectionWithoutAReport) {
    start_conn(3, {make_item("127.0.0.1", free_udp_port(), ZEL_PORT_DETECT_UDP)});
    EXPECT_EQ(1u, net_tools_job_count());
    // The silent target keeps the detection running at this point, so the job has to be ended from
    // outside. The count must be 0 as soon as the call returns.
    zel_net_tools_uninit();
    EXPECT_EQ(0u, net_tools_job_count());
    // Longer than the 4 to 4.6 s an undisturbed detection takes, so a timer that survived the
    // shutdown would have produced its report by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(4800));
    EXPECT_TRUE(ConnSink::instance().reports().empty());
}

}  // namespace
