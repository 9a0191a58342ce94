/*
 * Turns the filled request block of a port check into a verdict. One calculation packs the best
 * group into a single word and writes a value back into the groups it visits; the other copies the
 * raw results into a table and prints them as text. Both walk the block through the same two
 * clamping helpers, so a bad count in the request can't lead them past its arrays. The probe
 * results must be in the block before either call.
 */
#include "commonlib/nettools/portdetect/port_detect_calc.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "commonlib/commlib_trace.h"

namespace {

constexpr uint16_t kMediaPort = 10002;
constexpr uint16_t kMediaTlsPort = 443;
constexpr uint16_t kSharePort = 1124;

const char* path_name(uint32_t value) {
    static const char* const kNames[3] = {"vep", "qix", "line"};
    return kNames[value % 3];
}

// Only a result of exactly 1 counts here, while the any-port text prints every nonzero result as
// open.
bool reached(const PortDetectGroup& group, int index, uint16_t port) {
    return index < port_detect_entries(group) && group.entry[index].port == port && group.entry[index].result == 1;
}

}  // namespace

int port_detect_groups(const PortDetectInfo& info) {
    // A negative group_num becomes 0, and the loops over the groups then do nothing.
    return std::clamp(info.group_num, 0, PORT_DETECT_MAX_GROUPS);
}

int port_detect_entries(const PortDetectGroup& group) {
    return std::clamp(group.count, 0, PORT_DETECT_MAX_ENTRIES);
}

void port_detect_calc_3_port(PortDetectInfo& info, PortDetectRet* out) {
    out->num = info.num;
    out->mode = info.mode;
    uint32_t best = 0;
    uint32_t best_index = 0;
    for (int g = 0; g < port_detect_groups(info); ++g) {
        PortDetectGroup& group = info.group[g];
        uint32_t media = 0;
        if (reached(group, 0, kMediaPort)) {
            media = 2;
        } else if (reached(group, 1, kMediaTlsPort)) {
            media = 1;
        }
        const uint32_t share = reached(group, 2, kSharePort) ? 2 : 0;
        // Media sits in the higher byte, so even the lower media value beats a share alone: 0x100
        // against 0x002. Both at their best give 0x202.
        const uint32_t value = (media << 8) | share;
        group.result = value;
        if (value > best) {
            best = value;
            best_index = static_cast<uint32_t>(g);
        }
    }
    // The group index goes into the top byte: group 1 with 0x202 gives 0x01000202. With nothing
    // reached the word is 0.
    out->ret = (best_index << 24) | best;
    ZEL_TRACE(2, "PortDetect::calc_3_port", "[port_detect] %s return num=%08x ret=%08x media[%s] share[%s]",
              "three port", out->num, out->ret, path_name((best >> 8) & 0xFF), path_name(best & 0xFF));
}

void port_detect_calc_any_port(const PortDetectInfo& info, AnyPortResult* out, char* summary, size_t size) {
    out->num = info.num;
    out->mode = info.mode;
    out->group_num = info.group_num;
    size_t len = 0;
    if (size > 0) summary[0] = '\0';
    auto append = [&](const char* fmt, auto... args) {
        if (len >= size) return;
        const int n = std::snprintf(summary + len, size - len, fmt, args...);
        // snprintf returns the length the full text would need, so len is capped at the
        // terminating zero; after a cut, later calls add nothing.
        if (n > 0) len = std::min(len + static_cast<size_t>(n), size - 1);
    };
    for (int g = 0; g < port_detect_groups(info); ++g) {
        const PortDetectGroup& group = info.group[g];
        const int count = port_detect_entries(group);
        out->group[g].count = group.count;
        append("group[%d]=[", g);
        for (int e = 0; e < count; ++e) {
            out->group[g].open[e] = group.entry[e].result;
            append("%u:%s,", static_cast<unsigned>(group.entry[e].port), group.entry[e].result != 0 ? "open" : "close");
        }
        // The group's last character (its comma, or the bracket of an empty
        // group) becomes the closing bracket.
        if (len >= 1 && len < size) {
            summary[len - 1] = ']';
        } else {
            ZEL_TRACE(0, "PortDetect::calc_any_port", "secure function return error len=%d", static_cast<int>(len));
        }
    }
    ZEL_TRACE(2, "PortDetect::calc_any_port", "[port_detect] %s return num=%08x ret=%s", "any port", out->num,
              size > 0 ? summary : "");
}
