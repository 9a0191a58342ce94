// The bandwidth levels 0..6 of the probe runs: packets per tick and per
// second, the packet length of the controllers that take it from the level,
// and the nominal rate used to share bandwidth among sites.
#pragma once

#include <cstdint>

struct BwLevel {
    uint32_t pkts_per_tick;
    uint32_t pkts_per_second;
    uint32_t pkt_len;
    uint32_t kbps;

    uint32_t tick_ms() const { return pkts_per_tick * 1000 / pkts_per_second; }
    uint32_t ticks_per_second() const { return pkts_per_second / pkts_per_tick; }
};

inline constexpr uint8_t BW_LEVEL_COUNT = 7;
inline constexpr uint8_t BW_LEVEL_MAX = BW_LEVEL_COUNT - 1;

inline constexpr BwLevel kBwLevels[BW_LEVEL_COUNT] = {
    {1, 25, 1400, 273},   {1, 50, 327, 512},    {1, 100, 655, 1024},  {1, 200, 983, 1536},
    {1, 200, 1310, 2048}, {2, 400, 1310, 4096}, {4, 800, 1310, 8192},
};

// The level's row; levels above the table read as the last row.
inline const BwLevel& bw_level(uint32_t level) {
    return kBwLevels[level < BW_LEVEL_COUNT ? level : BW_LEVEL_MAX];
}
