/*
 * Turns probe outcomes into graded records by arithmetic alone, with no lock, clock or shared
 * state. One target's samples become an average, extremes and a loss, which are then graded; three
 * such records can be merged into one under the same grade rule. A target without an answer falls
 * back to a fixed worst-case record, and its loss of 100 is how the merge recognises it.
 */
#include "commonlib/nettools/netdetect/net_detect_calc.h"

NetDetectResult net_detect_default_result(uint32_t num) {
    NetDetectResult r{};
    r.num = num;
    r.level = 7;
    r.category = 7;
    r.qos = 3;
    r.average = 1000;
    r.max = 1000;
    r.min = 1000;
    r.discard = 100;
    return r;
}

// The first match wins, from best to worst: loss 0 with average 120 gives 1, loss 25 with average
// 200 gives 2, and a loss of 100 gives 3 whatever the delay.
uint32_t net_detect_grade(int32_t discard, int32_t average) {
    if (discard == 0 && average <= 100) return 0;
    if (discard <= 25 && average <= 150) return 1;
    if (discard < 100) return 2;
    return 3;
}

bool net_detect_summarise(NetDetectResult& result, const NetDetectSample* samples, int count) {
    int32_t sum = 0;
    int32_t answered = 0;
    uint32_t max = 0;
    uint32_t min = 65535;
    for (int i = 0; i < count; ++i) {
        if (!samples[i].answered) continue;
        sum += static_cast<int32_t>(samples[i].delay);
        ++answered;
        if (samples[i].delay > max) max = samples[i].delay;
        if (samples[i].delay < min) min = samples[i].delay;
    }
    bool measured = answered > 0;
    if (measured) {
        result.average = static_cast<uint32_t>(sum / answered);
        result.max = max;
        result.min = min;
        // Whole percent, rounded down: 5 answers of 6 give 1 * 100 / 6 = 16. A count of 0 cannot
        // divide here, since nothing was answered then.
        result.discard = static_cast<uint32_t>((count - answered) * 100 / count);
    } else {
        result = net_detect_default_result(result.num);
    }
    result.done = 1;
    result.qos = net_detect_grade(static_cast<int32_t>(result.discard), static_cast<int32_t>(result.average));
    return measured;
}

NetDetectResult net_detect_combine(const NetDetectResult entries[3], uint32_t num, uint32_t proxy, uint32_t user) {
    NetDetectResult r = net_detect_default_result(num);
    // Entry 0 must have answered along with at least one of the other two; otherwise the default
    // loss of 100 stands and grades 3.
    const bool measured = entries[0].discard != 100 && (entries[1].discard != 100 || entries[2].discard != 100);
    if (measured) {
        int32_t average = 0;
        int32_t max = 0;
        int32_t min = 0;
        int32_t discard = 0;
        int32_t n = 0;
        for (int i = 0; i < 3; ++i) {
            // A failed entry is left out of sums and divisor, so its filler average of 1000 does
            // not distort the mean: 40, 60 and one failure give 50.
            if (static_cast<int32_t>(entries[i].discard) >= 100) continue;
            average += static_cast<int32_t>(entries[i].average);
            max += static_cast<int32_t>(entries[i].max);
            min += static_cast<int32_t>(entries[i].min);
            discard += static_cast<int32_t>(entries[i].discard);
            ++n;
        }
        if (n > 0) {
            r.average = static_cast<uint32_t>(average / n);
            r.max = static_cast<uint32_t>(max / n);
            r.min = static_cast<uint32_t>(min / n);
            r.discard = static_cast<uint32_t>(discard / n);
        }
    }
    r.level = NET_DETECT_LEVEL_COMBINED;
    r.category = NET_DETECT_CATEGORY_RUN;
    r.qos = net_detect_grade(static_cast<int32_t>(r.discard), static_cast<int32_t>(r.average));
    r.proxy = proxy;
    r.done = 1;
    r.reported = 0;
    r.user = user;
    return r;
}
