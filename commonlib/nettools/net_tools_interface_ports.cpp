// Port-check and firewall-check exports.
#include <exception>
#include <memory>

#include "commonlib/commlib_trace.h"
#include "commonlib/nettools/portdetect/fw_detect.h"
#include "commonlib/nettools/portdetect/port_detect.h"
#include "zel/nettools_detect.h"

namespace {

// Body of both port checks, which differ only in mode. Returns 1 for a null info, -1 when building
// or starting the job throws, and otherwise the result of the job's start.
int start_port_check(const char* func, uint32_t num, PortDetectInfo* info, PortDetectNotify notify, uint32_t mode) {
    ZEL_TRACE(2, func, "enter");
    if (info == nullptr) {
        ZEL_TRACE(0, func, "info is null");
        return 1;
    }
    // Written into the caller's own structure, so info must be writable and its earlier mode is
    // lost. It has to be set before PortDetect is built from info.
    info->mode = mode;
    if (mode == PORT_DETECT_MODE_3PORT) {
        ZEL_TRACE(2, func, "port_detect_3: num=%08x group_num=%d", num, info->group_num);
    } else {
        // The 3-port mode is traced by its number of groups, any other mode by the item count of
        // the first group.
        ZEL_TRACE(2, func, "port_detect_any: num=%08x detect_num=%d", num, info->group[0].count);
    }
    try {
        auto job = std::make_shared<PortDetect>(info, notify);
        return job->start(num, job);
    } catch (const std::exception& e) {
        ZEL_TRACE(0, func, "%s", e.what());
        return -1;
    }
}

}  // namespace

ZEL_CAPI int zel_3port_detect(uint32_t num, PortDetectInfo* info, PortDetectNotify notify) {
    return start_port_check("zel_3port_detect", num, info, notify, PORT_DETECT_MODE_3PORT);
}

ZEL_CAPI int zel_any_port_detect(uint32_t num, PortDetectInfo* info, PortDetectNotify notify) {
    return start_port_check("zel_any_port_detect", num, info, notify, PORT_DETECT_MODE_ANY);
}

// 3 stands for an exception here, unlike the -1 of the port checks above; other values come
// straight from fw_detect_start.
ZEL_CAPI int32_t zel_fw_detect_start(uint32_t num, std::vector<FwDetectItem>* items, FwDetectNotify notify) {
    ZEL_TRACE(2, "zel_fw_detect_start", "enter");
    try {
        return fw_detect_start(num, items, notify);
    } catch (...) {
        return 3;
    }
}
