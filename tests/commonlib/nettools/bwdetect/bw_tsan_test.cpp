// Two multi-site tests at once while the host replaces the quality table
// and the weights: for the thread sanitizer, which sees every thread of the
// controllers and runs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bw_echo_server.h"
#include "bw_test_util.h"

namespace {

using namespace std::chrono_literals;

// Starts two clients from their own threads while a third thread keeps swapping the tables. All
// reports land in the one process-wide sink, so the sites carry separate indices (10 and 11, 20
// and 21) to tell which client a report belongs to.
TEST(BwConcurrent, TwoMultiSiteTestsAndARoleChange) {
    std::string error;
    ASSERT_TRUE(bw_enter_private_netns(&error)) << error;
    BwEchoServer server;
    ASSERT_EQ(server.rc(), 0u);
    BwCallSink::get().clear();
    // Counted once the server is up, so whatever threads it runs belong to the baseline; the
    // closing check runs while the server is still in scope.
    const int threads = bw_task_count();

    std::vector<SiteInfo> first = {bw_site(10, "127.0.0.1", kBwEchoPort), bw_site(11, "127.0.0.1", kBwEchoPort)};
    std::vector<SiteInfo> second = {bw_site(20, "127.0.0.1", kBwEchoPort), bw_site(21, "127.0.0.1", kBwEchoPort)};
    std::atomic<bool> done{false};
    std::atomic<int> changes{0};
    std::thread host([&] {
        // The tables have four rows and two rows, so each swap changes the length as well as the
        // values.
        const std::vector<QosRole> tables[2] = {
            {{1, 0, 0, 0, 1000}, {1, 50, 20, 20, 500}, {1, 500, 200, 200, 0}, {1, 3000, 1000, 900, -1000}},
            {{1, 0, 0, 0, 900}, {1, 100, 50, 50, 100}},
        };
        const int32_t weights[2][3] = {{2, 2, 3}, {1, 4, 5}};
        for (int i = 0; !done.load(); ++i) {
            EXPECT_EQ(zel_detect_set_qos_roles(&tables[i % 2]), 0u);
            EXPECT_EQ(zel_detect_set_qos_weight(weights[i % 2]), 0u);
            ++changes;
            std::this_thread::sleep_for(1ms);
        }
    });
    uint32_t rc1 = 1;
    uint32_t rc2 = 1;
    std::thread a([&] { rc1 = zel_detect_start_mult_site_client(&first, &BwCallSink::callback); });
    std::thread b([&] { rc2 = zel_detect_start_mult_site_client(&second, &BwCallSink::callback); });
    a.join();
    b.join();
    EXPECT_EQ(rc1, 0u);
    EXPECT_EQ(rc2, 0u);
    const auto calls = BwCallSink::get().wait(2, 30s);
    // The host swaps until the wait is over, and is joined before the ASSERT below: an early
    // return with a joinable std::thread would end the process.
    done.store(true);
    host.join();
    ASSERT_EQ(calls.size(), 2u);
    int seen = 0;
    for (const BwCall& c : calls) {
        EXPECT_EQ(c.err, 0u);
        ASSERT_EQ(c.results.size(), 2u);
        const int base = c.results[0].index;
        EXPECT_TRUE(base == 10 || base == 20);
        EXPECT_EQ(c.results[1].index, base + 1);
        EXPECT_TRUE(c.value == base || c.value == base + 1);
        seen += base;
        for (const BwDetectResult& r : c.results) {
            EXPECT_LE(r.a_s_loss, 50);
            EXPECT_LE(r.a_r_loss, 50);
        }
    }
    // 10 + 20 = 30; two reports from the same client would give 20 or 40.
    EXPECT_EQ(seen, 30) << "one report per test";
    EXPECT_GT(changes.load(), 10);
    EXPECT_TRUE(bw_threads_back_to(threads));
}

}  // namespace
