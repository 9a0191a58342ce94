// The grade rule, one target's result from its probes and the combined
// report of targets 4 to 6.
#include "commonlib/nettools/netdetect/net_detect_calc.h"

#include <gtest/gtest.h>

#include <vector>

TEST(NetDetectGrade, Rule) {
    struct Case {
        int32_t discard;
        int32_t average;
        uint32_t grade;
    };
    const Case cases[] = {
        {0, 0, 0},    {0, 100, 0}, {0, 101, 1},   {0, 150, 1}, {0, 151, 2},    {16, 90, 1}, {25, 150, 1},
        {25, 151, 2}, {26, 50, 2}, {99, 5000, 2}, {100, 1, 3}, {100, 1000, 3}, {-1, 10, 1}, {101, 10, 3},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(net_detect_grade(c.discard, c.average), c.grade)
            << "discard " << c.discard << " average " << c.average;
    }
}

namespace {

struct SummaryCase {
    const char* name;
    std::vector<NetDetectSample> samples;
    uint32_t average, max, min, discard, qos;
};

}  // namespace

TEST(NetDetectSummary, FromProbeResults) {
    const SummaryCase cases[] = {
        {"3 of 4 TCP", {{true, 40}, {true, 60}, {false, 0}, {true, 80}}, 60, 80, 40, 25, 1},
        {"5 of 6 UDP", {{true, 90}, {true, 80}, {true, 100}, {false, 7}, {true, 85}, {true, 95}}, 90, 100, 80, 16, 1},
        {"6 of 6", {{true, 90}, {true, 80}, {true, 100}, {true, 90}, {true, 85}, {true, 95}}, 90, 100, 80, 0, 0},
        {"4 of 6", {{true, 10}, {true, 10}, {false, 0}, {true, 10}, {true, 10}, {false, 0}}, 10, 10, 10, 33, 2},
        {"1 of 6", {{false, 0}, {false, 0}, {true, 7}, {false, 0}, {false, 0}, {false, 0}}, 7, 7, 7, 83, 2},
        {"integer average", {{true, 1}, {true, 2}}, 1, 2, 1, 0, 0},
    };
    for (const SummaryCase& c : cases) {
        NetDetectResult r = net_detect_default_result(0x77);
        EXPECT_TRUE(net_detect_summarise(r, c.samples.data(), static_cast<int>(c.samples.size()))) << c.name;
        EXPECT_EQ(r.num, 0x77u) << c.name;
        EXPECT_EQ(r.average, c.average) << c.name;
        EXPECT_EQ(r.max, c.max) << c.name;
        EXPECT_EQ(r.min, c.min) << c.name;
        EXPECT_EQ(r.discard, c.discard) << c.name;
        EXPECT_EQ(r.qos, c.qos) << c.name;
        EXPECT_EQ(r.done, 1u) << c.name;
    }
}

TEST(NetDetectSummary, NoAnswerIsTheFailedRecord) {
    const std::vector<NetDetectSample> lost(4, NetDetectSample{false, 0});
    NetDetectResult r = net_detect_default_result(0x99);
    r.level = 1;
    r.average = 5;
    EXPECT_FALSE(net_detect_summarise(r, lost.data(), 4));
    EXPECT_EQ(r.num, 0x99u);
    EXPECT_EQ(r.level, 7u);
    EXPECT_EQ(r.category, 7u);
    EXPECT_EQ(r.qos, 3u);
    EXPECT_EQ(r.average, 1000u);
    EXPECT_EQ(r.max, 1000u);
    EXPECT_EQ(r.min, 1000u);
    EXPECT_EQ(r.discard, 100u);
    EXPECT_EQ(r.done, 1u);
}

namespace {

NetDetectResult entry(uint32_t discard, uint32_t average, uint32_t max = 0, uint32_t min = 0) {
    NetDetectResult r = net_detect_default_result();
    r.discard = discard;
    r.average = average;
    r.max = max != 0 ? max : average;
    r.min = min != 0 ? min : average;
    r.done = 1;
    r.reported = 1;
    return r;
}

}  // namespace

TEST(NetDetectCombined, Report) {
    const NetDetectResult lost = net_detect_default_result();
    struct Case {
        const char* name;
        NetDetectResult e[3];
        uint32_t average, max, min, discard, qos;
    };
    const Case cases[] = {
        {"TCP answered, both UDP lost", {entry(0, 30), lost, lost}, 1000, 1000, 1000, 100, 3},
        {"4 and 5 answered, 6 lost", {entry(25, 100, 120, 80), entry(0, 50, 60, 40), lost}, 75, 90, 60, 12, 1},
        {"all three", {entry(0, 30), entry(0, 60), entry(0, 90)}, 60, 60, 60, 0, 0},
        {"only 6 of the UDP", {entry(0, 20), lost, entry(50, 40)}, 30, 30, 30, 25, 1},
        {"TCP lost", {lost, entry(0, 10), entry(0, 10)}, 1000, 1000, 1000, 100, 3},
    };
    for (const Case& c : cases) {
        const NetDetectResult r = net_detect_combine(c.e, 0x42, 1, 0x55);
        EXPECT_EQ(r.num, 0x42u) << c.name;
        EXPECT_EQ(r.level, 3u) << c.name;
        EXPECT_EQ(r.category, 7u) << c.name;
        EXPECT_EQ(r.average, c.average) << c.name;
        EXPECT_EQ(r.max, c.max) << c.name;
        EXPECT_EQ(r.min, c.min) << c.name;
        EXPECT_EQ(r.discard, c.discard) << c.name;
        EXPECT_EQ(r.qos, c.qos) << c.name;
        EXPECT_EQ(r.proxy, 1u) << c.name;
        EXPECT_EQ(r.done, 1u) << c.name;
        EXPECT_EQ(r.reported, 0u) << c.name;
        EXPECT_EQ(r.user, 0x55u) << c.name;
    }
}
