// The quality score: interpolation over the role table, the weights, the
// hard limit, and the rules for accepting a new table.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <thread>
#include <vector>

#include "commonlib/nettools/bwdetect/detect_qos_score.h"
#include "support/trace_capture.h"
#include "zel/nettools_bw.h"

namespace {

PktStatData Stat(int delay, int s_jitter, int r_jitter, int s_loss, int r_loss) {
    PktStatData s;
    s.avg_delay = delay;
    s.avg_s_jitter = s_jitter;
    s.avg_r_jitter = r_jitter;
    s.avg_s_loss_rate = s_loss;
    s.avg_r_loss_rate = r_loss;
    return s;
}

TEST(BwQosScore, DefaultTable) {
    TraceCapture trace;
    ASSERT_TRUE(trace.started());
    DetectQosScore q;
    EXPECT_EQ(q.count(), 8u);
    EXPECT_TRUE(q.hard_limit());
    EXPECT_EQ(trace.count("part of the roles is invalid(count(8)!=groups(10))"), 1u);

    struct Case {
        const char* name;
        PktStatData stat;
        int delaybase;
        int score;
    } cases[] = {
        // 2 x 950 + 2 x 950 + 3 x 1000
        {"rows 1, 1, 0", Stat(40, 4, 6, 0, 0), 0, 6800},
        // d 30 between rows 1 and 2: (950 - 850) x (40 - 30) / 20 + 850 = 900
        {"delay interpolated", Stat(60, 0, 0, 0, 0), 0, 2 * 900 + 2 * 1000 + 3 * 1000},
        // the site's offset is added to the one-way delay
        {"delaybase", Stat(40, 0, 0, 0, 0), 10, 2 * 900 + 2 * 1000 + 3 * 1000},
        {"negative delaybase", Stat(100, 0, 0, 0, 0), -40, 2 * 975 + 2 * 1000 + 3 * 1000},
        // d 1600 and beyond: row 7's score, not below it
        {"delay at row 7", Stat(3200, 0, 0, 0, 0), 0, 0 + 2 * 1000 + 3 * 1000},
        {"delay past row 7", Stat(5998, 0, 0, 0, 0), 0, 0 + 2 * 1000 + 3 * 1000},
        // jitter 12 between rows 2 and 3: (850 - 750) x (20 - 12) / 10 + 750 = 830;
        // loss 40 between rows 3 and 4: (750 - 600) x (50 - 40) / 20 + 600 = 675
        {"jitter and loss interpolated", Stat(0, 10, 14, 30, 50), 0, 2 * 1000 + 2 * 830 + 3 * 675},
        // the hard-limit row: delay/2, mean jitter or mean loss at its thresholds
        {"hard limit by delay", Stat(6000, 0, 0, 0, 0), 0, -1000},
        {"hard limit by jitter", Stat(0, 1000, 1000, 0, 0), 0, -1000},
        {"hard limit by loss", Stat(0, 0, 0, 900, 901), 0, -1000},
        {"just below the limits", Stat(5999, 999, 999, 899, 899), 0, 0 + 2 * 0 + 3 * 0},
        // the delay test of the hard limit takes no delaybase
        {"delaybase not in the limit", Stat(0, 0, 0, 0, 0), 5000, 0 + 2 * 1000 + 3 * 1000},
        {"failure values", PktStatData::failure(), 0, -1000},
    };
    for (const Case& c : cases) EXPECT_EQ(q.calc_score(c.stat, c.delaybase), c.score) << c.name;
}

TEST(BwQosScore, Weights) {
    DetectQosScore q;
    struct Case {
        int32_t w[3];
        uint32_t ret;
    } cases[] = {
        {{1, 5, 0}, 32}, {{0, 1, 1}, 32}, {{6, 1, 1}, 32}, {{1, 1, -1}, 32}, {{5, 5, 5}, 0}, {{1, 2, 3}, 0},
    };
    const PktStatData s = Stat(60, 10, 14, 30, 50);  // 900, 830, 675
    int32_t held[3] = {2, 2, 3};
    for (const Case& c : cases) {
        EXPECT_EQ(q.set_weight(c.w), c.ret) << c.w[0] << c.w[1] << c.w[2];
        if (c.ret == 0) std::copy(c.w, c.w + 3, held);
        EXPECT_EQ(q.calc_score(s, 0), held[0] * 900 + held[1] * 830 + held[2] * 675);
    }
}

TEST(BwQosScore, RoleTables) {
    TraceCapture trace;
    ASSERT_TRUE(trace.started());
    using T = std::vector<QosRole>;
    struct Case {
        const char* name;
        T roles;
        uint32_t ret;
        uint32_t count;  // rows in use afterwards
        bool hard;
    } cases[] = {
        {"one valid row", {{1, 0, 0, 0, 100}, {0, 0, 0, 0, 0}}, 26, 8, true},
        {"second delay smaller", {{1, 10, 0, 0, 100}, {1, 5, 10, 10, 50}, {1, 20, 20, 20, 0}}, 26, 8, true},
        {"empty", {}, 26, 8, true},
        {"hard row right after row 0", {{1, 0, 0, 0, 100}, {1, 10, 10, 10, -1000}}, 26, 8, true},
        {"three rows and a hard row",
         {{1, 0, 0, 0, 100}, {1, 10, 10, 10, 50}, {1, 20, 20, 20, 0}, {1, 30, 30, 30, -1000}},
         0,
         3,
         true},
        // a table without a hard-limit row takes the limit away
        {"two rows", {{1, 0, 0, 0, 100}, {1, 10, 10, 10, 50}}, 0, 2, false},
        // a refused table with a hard row changes nothing, the flag neither
        {"refused with a hard row", {{1, 0, 0, 0, 100}, {1, 10, 10, 10, -1000}}, 26, 2, false},
        {"rows after a broken one",
         {{1, 0, 0, 0, 100}, {1, 10, 10, 10, 50}, {1, 5, 20, 20, 0}, {1, 40, 40, 40, -5}},
         0,
         2,
         false},
        {"score not decreasing", {{1, 0, 0, 0, 100}, {1, 10, 10, 10, 100}}, 26, 2, false},
    };
    DetectQosScore q;
    for (const Case& c : cases) {
        EXPECT_EQ(q.set_roles(c.roles), c.ret) << c.name;
        EXPECT_EQ(q.count(), c.count) << c.name;
        EXPECT_EQ(q.hard_limit(), c.hard) << c.name;
    }
    EXPECT_EQ(trace.count("the roles is invalid(count=1)"), 5u) << trace.text();
    EXPECT_EQ(trace.count("the roles is invalid(count=0)"), 1u);
}

TEST(BwQosScore, OwnHardLimitRow) {
    DetectQosScore q;
    ASSERT_EQ(q.set_roles({{1, 0, 0, 0, 100}, {1, 10, 10, 10, 50}, {1, 20, 20, 20, 0}, {1, 30, 30, 30, -1000}}), 0u);
    // delay/2 = 30 reaches the fourth row
    EXPECT_EQ(q.calc_score(Stat(60, 0, 0, 0, 0), 0), -1000);
    // d = 29 is past row 2: score 0 there; jitter and loss at row 0
    EXPECT_EQ(q.calc_score(Stat(58, 0, 0, 0, 0), 0), 2 * 0 + 2 * 100 + 3 * 100);
    // d = 5 between rows 0 and 1: (100 - 50) x (10 - 5) / 10 + 50 = 75
    EXPECT_EQ(q.calc_score(Stat(10, 0, 0, 0, 0), 0), 2 * 75 + 2 * 100 + 3 * 100);
    // Without the hard row the default limit is gone too.
    ASSERT_EQ(q.set_roles({{1, 0, 0, 0, 100}, {1, 10, 10, 10, 50}}), 0u);
    EXPECT_EQ(q.calc_score(PktStatData::failure(), 0), 2 * 50 + 2 * 50 + 3 * 50);
}

TEST(BwQosScore, ExtremeTablesDoNotOverflow) {
    DetectQosScore q;
    const int32_t lo = INT_MIN + 2;
    const int32_t hi = INT_MAX;
    ASSERT_EQ(q.set_roles({{1, lo, lo, lo, hi}, {1, hi, hi, hi, lo}}), 0u);
    const int32_t w[3] = {1, 1, 1};
    ASSERT_EQ(q.set_weight(w), 0u);
    // x = 0: (hi - lo) x (hi - 0) / (hi - lo) + lo = hi + lo
    const int64_t at0 = static_cast<int64_t>(hi) + lo;
    EXPECT_EQ(q.calc_score(Stat(0, 0, 0, 0, 0), 0), 3 * at0);
    // delay/2 + delaybase beyond 32 bits still reads as past the last row
    EXPECT_EQ(q.calc_score(Stat(INT_MAX, 0, 0, 0, 0), INT_MAX), lo + 2 * at0);
    const int32_t w5[3] = {5, 5, 5};
    ASSERT_EQ(q.set_weight(w5), 0u);
    EXPECT_EQ(q.calc_score(Stat(INT_MIN, INT_MIN, INT_MIN, INT_MIN, INT_MIN), INT_MIN), INT_MAX);
    EXPECT_EQ(q.calc_score(Stat(INT_MAX, INT_MAX, INT_MAX, INT_MAX, INT_MAX), INT_MAX), INT_MIN);
}

TEST(BwQosScore, OneProcessWideScorer) {
    DetectQosScore* seen[8] = {};
    std::vector<std::thread> threads;
    for (auto& s : seen) threads.emplace_back([&s] { s = DetectQosScore::get_instance(); });
    for (auto& t : threads) t.join();
    for (auto* s : seen) EXPECT_EQ(s, seen[0]);
    EXPECT_EQ(seen[0]->count(), 8u);
}

// The host may set the table and the weights from two threads at once:
// neither change may undo the other.
TEST(BwQosScore, TableAndWeightsSetAtOnceBothStay) {
    const std::vector<QosRole> tables[2] = {
        {{1, 0, 0, 0, 100}, {1, 10, 10, 10, 50}},
        {{1, 0, 0, 0, 200}, {1, 10, 10, 10, 150}, {1, 20, 20, 20, 100}},
    };
    const int32_t weights[2][3] = {{1, 1, 1}, {5, 4, 3}};
    DetectQosScore* q = DetectQosScore::get_instance();
    int lost = 0;
    for (int trial = 0; trial < 2000; ++trial) {
        const int k = trial % 2;
        std::atomic<int> ready{0};
        auto arrive = [&ready] {
            ready.fetch_add(1);
            while (ready.load() < 2) std::this_thread::yield();
        };
        std::thread roles([&] {
            arrive();
            EXPECT_EQ(zel_detect_set_qos_roles(&tables[k]), 0u);
        });
        std::thread weight([&] {
            arrive();
            EXPECT_EQ(zel_detect_set_qos_weight(weights[k]), 0u);
        });
        roles.join();
        weight.join();
        // At zero delay, jitter and loss every metric scores row 0.
        const int32_t want = (weights[k][0] + weights[k][1] + weights[k][2]) * tables[k][0].score;
        if (q->count() != tables[k].size() || q->calc_score(Stat(0, 0, 0, 0, 0), 0) != want) ++lost;
    }
    EXPECT_EQ(lost, 0);
    const int32_t defaults[3] = {2, 2, 3};
    EXPECT_EQ(q->set_roles(DetectQosScore::default_roles()), 0u);
    EXPECT_EQ(q->set_weight(defaults), 0u);
}

TEST(BwQosScore, Exports) {
    std::vector<QosRole> bad = {{1, 0, 0, 0, 100}};
    EXPECT_EQ(zel_detect_set_qos_roles(&bad), 26u);
    EXPECT_EQ(zel_detect_set_qos_roles(nullptr), 26u);
    const int32_t w_bad[3] = {1, 5, 0};
    EXPECT_EQ(zel_detect_set_qos_weight(w_bad), 32u);
    EXPECT_EQ(zel_detect_set_qos_weight(nullptr), 32u);
    const int32_t w_ok[3] = {5, 5, 5};
    EXPECT_EQ(zel_detect_set_qos_weight(w_ok), 0u);
    std::vector<QosRole> ok = {{1, 0, 0, 0, 100}, {1, 10, 10, 10, 50}};
    EXPECT_EQ(zel_detect_set_qos_roles(&ok), 0u);
    EXPECT_EQ(DetectQosScore::get_instance()->count(), 2u);
    EXPECT_EQ(DetectQosScore::get_instance()->calc_score(Stat(0, 0, 0, 0, 0), 0), 5 * 100 * 3);
}

}  // namespace
