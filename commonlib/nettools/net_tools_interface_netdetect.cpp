// Delay and loss probe exports.
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "commonlib/commlib_trace.h"
#include "commonlib/nettools/net_tools_util.h"
#include "commonlib/nettools/netdetect/net_detect.h"
#include "commonlib/nettools/netdetect/net_detect_base.h"
#include "commonlib/nettools/netdetect/net_detect_data.h"
#include "zel/nettools_detect.h"

namespace {

// Runs the three group probes. The job gets a shared pointer to itself, since the local one ends
// with this call. -1 means that building or starting the job threw; other values come from the
// job's start. func is the export's name, so the trace shows which entry was used.
int start_net_detect(const char* func, uint32_t num, NetDetectNotify notify, uint32_t user) {
    try {
        auto job = std::make_shared<NetDetect>();
        return job->start(num, notify, job, user);
    } catch (const std::exception& e) {
        ZEL_TRACE(0, func, "%s", e.what());
        return -1;
    }
}

}  // namespace

ZEL_CAPI int zel_net_detect(uint32_t num, NetDetectNotify notify) {
    ZEL_TRACE(2, "zel_net_detect", "enter net_detect: num=%08x", num);
    return start_net_detect("zel_net_detect", num, notify, 0);
}

// Takes the same path as zel_net_detect, with user 0; the two differ only in what they trace.
ZEL_CAPI int zel_net_detect_default(uint32_t num, NetDetectNotify notify) {
    ZEL_TRACE(2, "zel_net_detect_default", "enter net_detect: default num=%08x", num);
    return start_net_detect("zel_net_detect_default", num, notify, 0);
}

// The one entry that passes a caller's user value on to the job; the other two group probes fix it
// at 0.
ZEL_CAPI int zel_net_detect_jni(uint32_t num, NetDetectNotify notify, uint32_t user) {
    ZEL_TRACE(2, "zel_net_detect_jni", "enter net_detect: num=%08x", num);
    return start_net_detect("zel_net_detect_jni", num, notify, user);
}

ZEL_CAPI int zel_single_net_detect(uint32_t num, const char* addr, uint16_t port, uint8_t transport,
                                   NetDetectNotify notify) {
    static const char* const kFunc = "zel_single_net_detect";
    ZEL_TRACE(2, kFunc, "enter");
    if (addr == nullptr || port == 0) {
        ZEL_TRACE(0, kFunc, "para is error addr[0x%08x], port[%d]", net_log_addr(addr), port);
        return 1;
    }
    ZEL_TRACE(2, kFunc, "net_detect: num=%08x addr=%s port=%d", num, addr, port);
    const uint32_t ip = get_addr_ipv4(addr);
    if (ip == 0) {
        ZEL_TRACE(0, kFunc, "domain/ip(%s) is invalid", addr);
        return 1;
    }
    try {
        auto job = std::make_shared<NetDetectBase>();
        return job->start(num, ip, port, transport, job, notify);
    } catch (const std::exception& e) {
        ZEL_TRACE(0, kFunc, "%s", e.what());
        return -1;
    }
}

// A null names is refused only with a positive n; with n of 0 or less the loop does not run and an
// empty list is set.
ZEL_CAPI int zel_set_net_detect_srvs(const char** names, int n) {
    ZEL_TRACE(2, "zel_set_net_detect_srvs", "enter set_srvs: srv_num=%d", n);
    if (names == nullptr && n > 0) return 1;
    try {
        std::vector<std::string> list;
        // Names past kServers are ignored. A null name becomes an empty string instead of being
        // skipped, so later names keep their positions: "a", null, "c" gives "a", "", "c", with
        // "c" still at index 2.
        for (int i = 0; i < n && i < static_cast<int>(NetDetectData::kServers); ++i) {
            list.emplace_back(names[i] != nullptr ? names[i] : "");
        }
        NetDetectData::get_instance()->set_multi_srv_name(list);
    } catch (const std::exception& e) {
        ZEL_TRACE(0, "zel_set_net_detect_srvs", "%s", e.what());
    }
    return 0;
}
