// Grading of the delay and loss probes: the grade rule, one target's result
// from its probes, and the combined report of targets 4 to 6.
#pragma once

#include <cstdint>

#include "zel/nettools_detect.h"

inline constexpr uint32_t NET_DETECT_LEVEL_SINGLE = 1;
inline constexpr uint32_t NET_DETECT_LEVEL_COMBINED = 3;
inline constexpr uint32_t NET_DETECT_CATEGORY_SINGLE = 1;
inline constexpr uint32_t NET_DETECT_CATEGORY_RUN = 7;

// The record of a failed measurement, with num.
NetDetectResult net_detect_default_result(uint32_t num = 0);
// 0 (good) to 3 (unusable) from the loss and the average delay.
uint32_t net_detect_grade(int32_t discard, int32_t average);

// One probe's outcome as the target's grading sees it.
struct NetDetectSample {
    bool answered;
    uint32_t delay;
};
// Fills average, max, min, discard, done and qos of result from count
// samples; with none answered the result becomes the default record (num
// kept). false in that case.
bool net_detect_summarise(NetDetectResult& result, const NetDetectSample* samples, int count);
// The combined report of targets 4 to 6 (their entries as collected) for
// request num; proxy is whether a proxy is configured now.
NetDetectResult net_detect_combine(const NetDetectResult entries[3], uint32_t num, uint32_t proxy, uint32_t user);
