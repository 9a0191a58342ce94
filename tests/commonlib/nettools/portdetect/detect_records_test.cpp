// The records the host reads and writes keep their fixed layouts.
#include <gtest/gtest.h>

#include <cstddef>

#include "zel/nettools_detect.h"

TEST(DetectRecords, NetDetectResultIsTwelveWords) {
    EXPECT_EQ(sizeof(NetDetectResult), 48u);
    const size_t offsets[] = {
        offsetof(NetDetectResult, num),  offsetof(NetDetectResult, level),    offsetof(NetDetectResult, category),
        offsetof(NetDetectResult, qos),  offsetof(NetDetectResult, average),  offsetof(NetDetectResult, max),
        offsetof(NetDetectResult, min),  offsetof(NetDetectResult, discard),  offsetof(NetDetectResult, proxy),
        offsetof(NetDetectResult, done), offsetof(NetDetectResult, reported), offsetof(NetDetectResult, user),
    };
    for (size_t i = 0; i < sizeof offsets / sizeof offsets[0]; ++i) EXPECT_EQ(offsets[i], 4 * i) << i;
}

TEST(DetectRecords, PortDetectInfoLayout) {
    EXPECT_EQ(sizeof(PortDetectInfo), 3768u);
    EXPECT_EQ(offsetof(PortDetectInfo, group_num), 0u);
    EXPECT_EQ(offsetof(PortDetectInfo, num), 4u);
    EXPECT_EQ(offsetof(PortDetectInfo, mode), 8u);
    EXPECT_EQ(offsetof(PortDetectInfo, raw_result), 12u);
    EXPECT_EQ(offsetof(PortDetectInfo, group), 16u);
    EXPECT_EQ(sizeof(PortDetectGroup), 536u);
    EXPECT_EQ(offsetof(PortDetectGroup, result), 4u);
    EXPECT_EQ(offsetof(PortDetectGroup, entry), 8u);
    EXPECT_EQ(sizeof(PortDetectEntry), 132u);
    EXPECT_EQ(offsetof(PortDetectEntry, port), 128u);
    EXPECT_EQ(offsetof(PortDetectEntry, transport), 130u);
    EXPECT_EQ(offsetof(PortDetectEntry, result), 131u);
    // Group 6, entry 3 ends exactly at the block's end.
    EXPECT_EQ(offsetof(PortDetectInfo, group) + 6 * 536 + 8 + 3 * 132 + 132, 3768u);
}

TEST(DetectRecords, ReportLayouts) {
    EXPECT_EQ(sizeof(PortDetectRet), 12u);
    EXPECT_EQ(offsetof(PortDetectRet, ret), 8u);
    EXPECT_EQ(sizeof(AnyPortResult), 208u);
    EXPECT_EQ(offsetof(AnyPortResult, group), 12u);
    EXPECT_EQ(sizeof(AnyPortGroup), 28u);
    EXPECT_EQ(offsetof(AnyPortGroup, count), 8u);
    EXPECT_EQ(offsetof(AnyPortGroup, open), 12u);
}
