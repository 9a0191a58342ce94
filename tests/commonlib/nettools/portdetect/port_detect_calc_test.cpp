// The three-port verdict and the any-port table over filled blocks.
#include "commonlib/nettools/portdetect/port_detect_calc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Fills port blocks by hand and runs the two calculations on them, so verdicts are checked without
// probes or a network. An E gives one entry's port and result, and block() keeps the order of
// groups and entries, because the three-port verdict depends on position as well as port number.
// That calculation writes a result into each group of the block besides the overall one; the
// any-port calculation fills a table and a summary text.
struct E {
    uint16_t port;
    uint8_t result;
};

PortDetectInfo block(const std::vector<std::vector<E>>& groups, uint32_t mode = PORT_DETECT_MODE_3PORT) {
    PortDetectInfo info;
    std::memset(&info, 0, sizeof info);
    info.group_num = static_cast<int32_t>(groups.size());
    info.num = 0x1234;
    info.mode = mode;
    for (size_t g = 0; g < groups.size(); ++g) {
        info.group[g].count = static_cast<int32_t>(groups[g].size());
        for (size_t e = 0; e < groups[g].size(); ++e) {
            info.group[g].entry[e].port = groups[g][e].port;
            info.group[g].entry[e].transport = 1;
            info.group[g].entry[e].result = groups[g][e].result;
        }
    }
    return info;
}

struct ThreePortCase {
    const char* name;
    std::vector<std::vector<E>> groups;
    // The top byte is the index of the winning group, the rest is that group's result. In "later
    // group better", group 0 gives 0x100 and group 1 gives 0x202, so the verdict is 0x1000202.
    // 10002 outranks 443: with both reached the middle part is 0x200, not 0x300.
    uint32_t ret;
    // Results per group, without the group index that ret carries.
    std::vector<uint32_t> group_results;
};

}  // namespace

TEST(PortDetectCalc, ThreePortVerdicts) {
    const ThreePortCase cases[] = {
        {"all three reached", {{{10002, 1}, {443, 1}, {1124, 1}}}, 0x202, {0x202}},
        {"443 only", {{{10002, 0}, {443, 1}, {1124, 0}}}, 0x100, {0x100}},
        {"share only", {{{10002, 0}, {443, 0}, {1124, 1}}}, 0x2, {0x2}},
        {"later group better",
         {{{10002, 0}, {443, 1}, {1124, 0}}, {{10002, 1}, {443, 0}, {1124, 1}}},
         0x1000202,
         {0x100, 0x202}},
        {"tie keeps the earlier group", {{{10002, 0}, {443, 1}}, {{10002, 0}, {443, 1}}}, 0x100, {0x100, 0x100}},
        {"nothing reached", {{{10002, 0}, {443, 0}, {1124, 0}}}, 0, {0}},
        {"other ports never count", {{{80, 1}, {8443, 1}, {1125, 1}}}, 0, {0}},
        {"ports at other positions never count", {{{443, 1}, {10002, 1}, {1124, 1}}}, 0x2, {0x2}},
        {"no groups", {}, 0, {}},
    };
    for (const ThreePortCase& c : cases) {
        PortDetectInfo info = block(c.groups);
        PortDetectRet ret{};
        port_detect_calc_3_port(info, &ret);
        EXPECT_EQ(ret.num, 0x1234u) << c.name;
        EXPECT_EQ(ret.mode, 1u) << c.name;
        EXPECT_EQ(ret.ret, c.ret) << c.name;
        for (size_t g = 0; g < c.group_results.size(); ++g)
            EXPECT_EQ(info.group[g].result, c.group_results[g]) << c.name;
    }
}

TEST(PortDetectCalc, ThreePortReadsOnlyEntriesInUse) {
    // A reached 1124 at position 2 of a group that uses two entries is a
    // leftover of the host's buffer, not a result.
    PortDetectInfo info = block({{{10002, 0}, {443, 1}, {1124, 1}}});
    info.group[0].count = 2;
    PortDetectRet ret{};
    port_detect_calc_3_port(info, &ret);
    EXPECT_EQ(ret.ret, 0x100u);
}

TEST(PortDetectCalc, ThreePortBoundsHostCounts) {
    PortDetectInfo info = block({{{10002, 1}, {443, 1}, {1124, 1}}});
    info.group_num = 1000;
    info.group[0].count = 1000;
    PortDetectRet ret{};
    port_detect_calc_3_port(info, &ret);
    EXPECT_EQ(ret.ret, 0x202u);
    info.group_num = -3;
    port_detect_calc_3_port(info, &ret);
    EXPECT_EQ(ret.ret, 0u);
}

TEST(PortDetectCalc, AnyPortTableAndSummary) {
    struct Case {
        std::vector<std::vector<E>> groups;
        std::string summary;
    };
    const Case cases[] = {
        {{{{443, 1}, {80, 0}}}, "group[0]=[443:open,80:close]"},
        {{{{443, 1}}, {}}, "group[0]=[443:open]group[1]=]"},
        {{{{1, 0}, {2, 1}, {3, 0}, {4, 1}}, {{5, 1}}}, "group[0]=[1:close,2:open,3:close,4:open]group[1]=[5:open]"},
        {{}, ""},
    };
    for (const Case& c : cases) {
        const PortDetectInfo info = block(c.groups, PORT_DETECT_MODE_ANY);
        AnyPortResult table;
        std::memset(&table, 0xAB, sizeof table);
        std::memset(table.group, 0, sizeof table.group);
        char summary[1024];
        port_detect_calc_any_port(info, &table, summary, sizeof summary);
        EXPECT_EQ(std::string(summary), c.summary);
        EXPECT_EQ(table.num, 0x1234u);
        EXPECT_EQ(table.mode, 2u);
        EXPECT_EQ(table.group_num, static_cast<int32_t>(c.groups.size()));
        for (size_t g = 0; g < c.groups.size(); ++g) {
            EXPECT_EQ(table.group[g].count, static_cast<int32_t>(c.groups[g].size()));
            for (size_t e = 0; e < 4; ++e) {
                const uint32_t want = e < c.groups[g].size() ? c.groups[g][e].result : 0;
                EXPECT_EQ(table.group[g].open[e], want) << c.summary << " g" << g << " e" << e;
            }
        }
    }
}

TEST(PortDetectCalc, AnyPortSummaryNeverOverruns) {
    PortDetectInfo info = block({{{65535, 0}, {65535, 0}, {65535, 0}, {65535, 0}}}, PORT_DETECT_MODE_ANY);
    AnyPortResult table{};
    char summary[16];
    std::memset(summary, 'x', sizeof summary);
    port_detect_calc_any_port(info, &table, summary, sizeof summary);
    EXPECT_LT(std::strlen(summary), sizeof summary);
}
