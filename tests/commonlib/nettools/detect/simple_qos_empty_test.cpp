// The simple QoS detector with no server configured: nothing to resolve,
// nothing to probe, six failure reports once the detecting phase is over.
// Its own program: the server table lives as long as the process.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "commonlib/nettools/net_tools_jobs.h"
#include "commonlib/nettools/net_tools_timer_save.h"
#include "simple_qos_sink.h"
#include "support/trace_capture.h"

namespace {

using namespace std::chrono_literals;

TEST(SimpleQosEmpty, EverySlotEmptyReportsSixFailuresAfterTheDetectingPhase) {
    TraceCapture trace;
    ASSERT_TRUE(trace.started());
    // Read before the start, so the time measured below includes the start itself and cannot come
    // out shorter than the detecting phase.
    const auto begin = std::chrono::steady_clock::now();
    std::shared_ptr<DetectSimpleQos> qos = start_simple_qos(0x0BADF00D, 0x55);
    ASSERT_NE(nullptr, qos);
    EXPECT_EQ(DetectSimpleQos::kDetecting, qos->status());
    EXPECT_EQ(1u, net_tools_job_count());
    qos.reset();  // it keeps itself alive until it has reported

    std::vector<NetDetectResult> results;
    ASSERT_TRUE(wait_qos(0x0BADF00D, 6, results));
    const long took = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(QosSink::instance().reports().back().at - begin).count());
    EXPECT_GE(took, 2990);
    EXPECT_LT(took, 3500);
    ASSERT_EQ(6u, results.size());
    // The values are those the calculation gives for five unanswered probes: all lost, 3000 for
    // each delay, grade 3.
    for (uint32_t i = 0; i < 6; ++i) {
        const NetDetectResult& r = results[i];
        EXPECT_EQ(i, r.level) << "reports come in target order";
        EXPECT_EQ(6u, r.category);
        EXPECT_EQ(3u, r.qos);
        EXPECT_EQ(100u, r.discard);
        EXPECT_EQ(3000u, r.average);
        EXPECT_EQ(3000u, r.max);
        EXPECT_EQ(3000u, r.min);
        EXPECT_EQ(0u, r.proxy);
        EXPECT_EQ(1u, r.done);
        EXPECT_EQ(1u, r.reported);
        EXPECT_EQ(0x55u, r.user);
    }
    // wait_qos returns as soon as the sixth report is in, so a second round would go unseen
    // without this pause.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(6u, QosSink::instance().reports().size()) << "reported once";
    EXPECT_EQ(6u, trace.count("addr is null domain("));
    EXPECT_EQ(0u, trace.count("in dns resolving"));
    EXPECT_EQ(1u, trace.count("detect_status: finished"));
    // The count was 1 while the detector ran. Zero here, with no timer left, shows that finishing
    // also ends its job.
    EXPECT_EQ(0u, net_tools_job_count());
    EXPECT_EQ(0u, NetToolsTimerSave::instance().timer_count());
}

TEST(SimpleQosEmpty, StoppedWithTheRuntimeWithoutAReport) {
    // The sink is shared by the whole program and may still hold an earlier test's reports, which
    // would break the check for an empty sink at the end.
    QosSink::instance().reset();
    std::weak_ptr<DetectSimpleQos> weak;
    {
        // The inner scope drops the test's own pointer, so from its end on the weak pointer shows
        // whether the detector still holds itself.
        std::shared_ptr<DetectSimpleQos> qos = start_simple_qos(7, 0);
        ASSERT_NE(nullptr, qos);
        weak = qos;
    }
    EXPECT_FALSE(weak.expired());
    net_tools_stop_all_jobs();
    EXPECT_TRUE(weak.expired()) << "the stop drops the detector's hold on itself";
    // Longer than the 3 s detecting phase, so a timer that survived the stop would have had time
    // to report.
    std::this_thread::sleep_for(3200ms);
    EXPECT_TRUE(QosSink::instance().reports().empty());
}

}  // namespace
