// Fastest-site detection end to end: echo servers (one in this process, one
// in a network namespace) behind relays that add delay and loss.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "commonlib/nettools/detect/detect_opt.h"
#include "commonlib/nettools/net_tools_jobs.h"
#include "detect_test_base.h"
#include "detect_test_peers.h"
#include "platform/dns/zel_dns.h"
#include "support/dnsmasq_fixture.h"
#include "support/trace_capture.h"

namespace {

// What a round trip may add to the relay's delay: the burst leaving, the
// receive thread's cycle (a 2 ms poll and a 2 ms pause), the hand-over to
// the module thread and the millisecond clock.
// Sanitizer builds on a loaded machine add scheduling delay on top.
constexpr int kRttSlackMs = 25;

// The helpers tell reports apart by p2 alone, not by detection, so a test must see one detection's
// final report before it starts the next.
class DetectOptTest : public DetectRuntimeTest {
protected:
    // The clock is read before the call, so a duration measured from the returned moment includes
    // the call itself. A refused start fails the test without stopping it, and the wait that
    // follows then runs into its timeout.
    Clock::time_point start(const std::vector<OptSiteInfo>& sites) {
        const Clock::time_point at = Clock::now();
        EXPECT_EQ(0u, zel_detect_start_opt_mult_site(&sites, opt_sink_callback));
        return at;
    }
    // Early reports carry p2 == 0, while wait_opt_final looks for p2 == 1.
    static std::vector<OptReport> first_reports() {
        std::vector<OptReport> out;
        for (const OptReport& r : OptSink::instance().reports()) {
            if (r.p2 == 0) out.push_back(r);
        }
        return out;
    }
    // Waits until the echo server at ip:port answers.
    static bool echo_answers(const std::string& ip, uint16_t port) {
        // One relay without delay or loss serves all rounds, and the detection is pointed at its
        // loopback port.
        DetectUdpRelay relay(ip, port, 0);
        std::vector<OptSiteInfo> sites{make_site("probe", "127.0.0.1", relay.port())};
        for (int i = 0; i < 50; ++i) {
            // Without the reset, wait_opt_final would at once match the final report of the round
            // before.
            OptSink::instance().reset();
            if (zel_detect_start_opt_mult_site(&sites, opt_sink_callback) != 0) return false;
            OptReport final_report;
            if (!wait_opt_final(final_report)) return false;
            // Only a burst answered in full counts. A server that comes up in the middle of a
            // burst leaves a discard above 0, and another round follows.
            if (final_report.sites.size() == 1 && final_report.sites[0].result_discard == 0) {
                // The probe's reports must not turn up in the caller's first_reports().
                OptSink::instance().reset();
                return true;
            }
        }
        return false;
    }
};

TEST_F(DetectOptTest, FasterSiteFirstAndBothRoundTripsNearTheRelays) {
    NetnsPeer ns;
    ASSERT_TRUE(ns.ok()) << ns.error();
    const uint16_t local_port = start_echo_server();
    // The port is found free in this namespace but bound in the other, which has a port space of
    // its own.
    const uint16_t ns_port = free_udp_port();
    PeerProcess ns_server;
    ASSERT_TRUE(ns.start(ns_server, {ZEL_DETECT_ECHO_SERVER, std::to_string(ns_port)}));
    // The server is a separate process and may still be starting. Without this wait the measured
    // burst could lose packets and the discard checks below would fail.
    ASSERT_TRUE(echo_answers(ns.peer_ip(), ns_port));

    DetectUdpRelay near_relay("127.0.0.1", local_port, 20);
    DetectUdpRelay far_relay(ns.peer_ip(), ns_port, 60);
    ASSERT_TRUE(near_relay.ok());
    ASSERT_TRUE(far_relay.ok());
    // Created after echo_answers, so that the summary lines of the probe rounds do not add to the
    // count of two checked at the end.
    TraceCapture trace;
    const Clock::time_point at =
        start({make_site("far", "127.0.0.1", far_relay.port()), make_site("near", "127.0.0.1", near_relay.port())});
    OptReport final_report;
    ASSERT_TRUE(wait_opt_final(final_report));

    const std::vector<OptReport> first = first_reports();
    // Exactly one early report, holding only the quickest site, although "far" was listed first.
    ASSERT_EQ(1u, first.size());
    ASSERT_EQ(1u, first[0].sites.size());
    EXPECT_EQ("near", first[0].sites[0].name);
    EXPECT_EQ("near-node", first[0].sites[0].nodeName);
    EXPECT_LE(first[0].at, final_report.at);
    // The callback runs on a thread other than the test's, which is why the sink locks.
    EXPECT_NE(std::this_thread::get_id(), first[0].thread);

    // Equal offsets keep the host's order.
    ASSERT_EQ(2u, final_report.sites.size());
    const OptSiteInfo& far = final_report.sites[0];
    const OptSiteInfo& near = final_report.sites[1];
    EXPECT_EQ("far", far.name);
    EXPECT_EQ("near", near.name);
    // The final report must repeat the round trip already given early, not a later measurement.
    EXPECT_EQ(first[0].sites[0].result_delay, near.result_delay);
    // The relay holds a datagram only on its way to the server, so its delay enters the round trip
    // once: 20 to 45 ms here and 60 to 85 ms for the far site. The ranges do not overlap.
    EXPECT_GE(near.result_delay, 20);
    EXPECT_LE(near.result_delay, 20 + kRttSlackMs);
    EXPECT_GE(far.result_delay, 60);
    EXPECT_LE(far.result_delay, 60 + kRttSlackMs);
    EXPECT_EQ(0, near.result_discard);
    EXPECT_EQ(0, far.result_discard);
    EXPECT_EQ(0u, final_report.id);
    EXPECT_EQ(0u, final_report.p1);
    const long took = ms_between(at, final_report.at);
    // A numeric address needs no second for names, so only the second of sending remains.
    EXPECT_GE(took, 1000);
    EXPECT_LT(took, 1400);
    EXPECT_EQ(2u, trace.count("recv(32)"));  // the summary's line per site
}

TEST_F(DetectOptTest, LossIsCountedInStepsOfTheBurst) {
    const uint16_t echo = start_echo_server();
    // The relay numbers each client's datagrams from 0. This rule passes 0 to 9, and the next one
    // passes the even numbers, 16 of 32.
    DetectUdpRelay ten_of_32("127.0.0.1", echo, 0, [](uint64_t i) { return i >= 10; });
    DetectUdpRelay half("127.0.0.1", echo, 0, [](uint64_t i) { return i % 2 == 1; });
    start({make_site("ten", "127.0.0.1", ten_of_32.port()), make_site("half", "127.0.0.1", half.port())});
    OptReport final_report;
    ASSERT_TRUE(wait_opt_final(final_report));
    ASSERT_EQ(2u, final_report.sites.size());
    EXPECT_EQ(69, final_report.sites[0].result_discard);  // 100 - 1000 / 32
    EXPECT_EQ(50, final_report.sites[1].result_discard);
    // 65535 stands for a site without any answer, so ten answers must give a smaller value.
    EXPECT_LT(final_report.sites[0].result_delay, 65535);
}

TEST_F(DetectOptTest, ThirtyThreeSitesUseTheFirstThirtyTwo) {
    SilentUdpPeer silent;
    ASSERT_TRUE(silent.ok());
    TraceCapture trace;
    std::vector<OptSiteInfo> sites;
    for (int i = 0; i < 33; ++i)
        sites.push_back(make_site(std::string("s").append(std::to_string(i)), "127.0.0.1", silent.port()));
    start(sites);
    OptReport final_report;
    ASSERT_TRUE(wait_opt_final(final_report));
    ASSERT_EQ(32u, final_report.sites.size());
    for (int i = 0; i < 32; ++i) {
        EXPECT_EQ(std::string("s").append(std::to_string(i)), final_report.sites[static_cast<size_t>(i)].name);
        EXPECT_EQ(65535, final_report.sites[static_cast<size_t>(i)].result_delay);
        EXPECT_EQ(100, final_report.sites[static_cast<size_t>(i)].result_discard);
    }
    EXPECT_TRUE(first_reports().empty());  // nobody answered
    EXPECT_EQ(1u, trace.count("detect count(33) more than 32"));
}

TEST_F(DetectOptTest, UnresolvableSiteIsLeftOut) {
    DnsmasqFixture dns({{{"echo.zeltest", "127.0.0.1"}}, {"zeltest"}});
    ASSERT_TRUE(dns.ok()) << dns.error();
    ASSERT_EQ(0, QEB_NETB_DnsSetServers(dns.server().c_str()));
    const uint16_t echo = start_echo_server();
    const Clock::time_point at =
        start({make_site("gone", "none.zeltest", echo), make_site("here", "echo.zeltest", echo)});
    OptReport final_report;
    ASSERT_TRUE(wait_opt_final(final_report));
    ASSERT_EQ(1u, final_report.sites.size());
    EXPECT_EQ("here", final_report.sites[0].name);
    EXPECT_EQ(0, final_report.sites[0].result_discard);
    // 1 s for the names, 1 s of sending.
    const long took = ms_between(at, final_report.at);
    EXPECT_GE(took, 2000);
    EXPECT_LT(took, 2500);
}

TEST_F(DetectOptTest, OffsetsMakeSendCategories) {
    const uint16_t echo = start_echo_server();
    TraceCapture trace;
    start({make_site("late", "127.0.0.1", echo, 100), make_site("a", "127.0.0.1", echo, 0),
           make_site("b", "127.0.0.1", echo, 0), make_site("capped", "127.0.0.1", echo, 450)});
    OptReport final_report;
    ASSERT_TRUE(wait_opt_final(final_report));
    ASSERT_EQ(4u, final_report.sites.size());
    // Sorted by offset, equal offsets in the host's order.
    const char* order[] = {"a", "b", "late", "capped"};
    // The offset of 450 comes back as 300, while 100 is below the cap and stays.
    const uint16_t delays[] = {0, 0, 100, 300};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(order[i], final_report.sites[i].name);
        EXPECT_EQ(delays[i], final_report.sites[i].delay);
        // Each round trip counts from its own category's burst.
        EXPECT_LT(final_report.sites[i].result_delay, 90) << order[i];
        EXPECT_EQ(0, final_report.sites[i].result_discard) << order[i];
    }
    // Four sites make three categories, since "a" and "b" share offset 0, and each category is
    // sent as one group.
    EXPECT_EQ(1u, trace.count("category delay(0)count(2)"));
    EXPECT_EQ(1u, trace.count("category delay(100)count(1)"));
    EXPECT_EQ(1u, trace.count("category delay(300)count(1)"));
    EXPECT_EQ(3u, trace.count("send group("));
}

// Offsets 350 and 400 both end up at 300, so the two sites share a category with the one that
// cannot send at its front.
TEST_F(DetectOptTest, CappedOffsetsNeverSkipACategory) {
    const uint16_t echo = start_echo_server();
    // A site without a socket (port 0) keeps its place; the site behind it
    // must still be sent to.
    start({make_site("nosock", "127.0.0.1", 0, 350), make_site("reached", "127.0.0.1", echo, 400)});
    OptReport final_report;
    ASSERT_TRUE(wait_opt_final(final_report));
    ASSERT_EQ(2u, final_report.sites.size());
    EXPECT_EQ("nosock", final_report.sites[0].name);
    EXPECT_EQ(65535, final_report.sites[0].result_delay);
    EXPECT_EQ(100, final_report.sites[0].result_discard);
    EXPECT_EQ("reached", final_report.sites[1].name);
    EXPECT_EQ(300, final_report.sites[1].delay);
    // A bound below 300 also shows that the offset is not counted into the round trip.
    EXPECT_LT(final_report.sites[1].result_delay, 90);
    EXPECT_EQ(0, final_report.sites[1].result_discard);
}

TEST_F(DetectOptTest, EmptyListAndRefusedArguments) {
    std::vector<OptSiteInfo> none;
    EXPECT_EQ(1u, zel_detect_start_opt_mult_site(nullptr, opt_sink_callback));
    EXPECT_EQ(1u, zel_detect_start_opt_mult_site(&none, nullptr));
    // An empty list is accepted, unlike a null one. The detection still runs its full second and
    // then gives an empty final report.
    const Clock::time_point at = start({});
    OptReport final_report;
    ASSERT_TRUE(wait_opt_final(final_report));
    EXPECT_TRUE(final_report.sites.empty());
    EXPECT_TRUE(first_reports().empty());
    const long took = ms_between(at, final_report.at);
    EXPECT_GE(took, 1000);
    EXPECT_LT(took, 1400);
    // Checked right after the report without a further wait, so the job has to be out of the
    // registry by the time the test wakes.
    EXPECT_EQ(0u, net_tools_job_count());
}

TEST_F(DetectOptTest, DiscardOfTheAnswersCounted) {
    struct Case {
        uint32_t count;
        uint16_t discard;
    } cases[] = {{0, 100}, {1, 97}, {10, 69}, {16, 50}, {31, 4}, {32, 0}, {33, 0}, {500, 0}};
    // The discard is 100 - count * 100 / 32 in whole numbers: 1 answer gives 100 - 3 = 97 and 31
    // give 100 - 96 = 4. Counts above 32 must stop at 0, as 33 would otherwise give 100 - 103,
    // which a uint16_t cannot hold.
    for (const Case& c : cases) EXPECT_EQ(c.discard, DetectOptMultiSite::discard_of(c.count)) << c.count;
}

}  // namespace
