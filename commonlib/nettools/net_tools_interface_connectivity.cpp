// Exports that start the connectivity and fastest-site detections.
#include <memory>
#include <new>

#include "commonlib/commlib_trace.h"
#include "commonlib/nettools/detect/connectivity_detect.h"
#include "commonlib/nettools/detect/detect_opt.h"
#include "commonlib/nettools/net_tools_util.h"
#include "zel/nettools_connectivity.h"

namespace {

uint32_t start_connectivity(uint32_t sn, const std::vector<PortDetectItem>& items, PortDetectResultCallback callback) {
    auto detect = std::make_shared<DetectConnectivity>(items, callback);
    return detect->start(sn, detect);
}

// Must stay inside the caller's try, since it has none itself. An empty list prints nothing.
void print_opt_site_info(const std::vector<OptSiteInfo>& sites) {
    for (const OptSiteInfo& s : sites) {
        ZEL_TRACE(2, "print_opt_site_info", "site_info %s %s %s:%d %d", s.name.c_str(), s.nodeName.c_str(),
                  s.addr.c_str(), s.port, s.delay);
    }
}

}  // namespace

// Wraps the one address in a list of one item, so that a single port runs through the same
// detector as a list of ports. Returns 1 for refused arguments and for exceptions, otherwise what
// the detector's start returns.
ZEL_CAPI uint32_t zel_single_port_detect(uint32_t sn, const char* addr, uint16_t port, uint8_t trans,
                                         PortDetectResultCallback callback) {
    static const char* const kFunc = "zel_single_port_detect";
    if (addr == nullptr || port == 0 || callback == nullptr) {
        ZEL_TRACE(0, kFunc, "para is error addr[0x%08x], port[%d], func[0x%08x]", net_log_addr(addr), port,
                  net_log_addr(callback));
        return 1;
    }
    try {
        // The null check above has to come first, because addr is assigned to the item's string
        // here and printed with %s below.
        std::vector<PortDetectItem> items(1);
        items[0].port = port;
        items[0].trans = trans;
        items[0].addr = addr;
        ZEL_TRACE(2, kFunc, "sn=%d addr=%s port=%u ", static_cast<int>(sn), addr, static_cast<unsigned>(port));
        return start_connectivity(sn, items, callback);
    } catch (...) {
        ZEL_TRACE(0, kFunc, "new(std::nothrow) failed");
        return 1;
    }
}

// The list is checked completely before anything starts, so one bad item refuses the whole
// request. With three items of which the second has port 0, the loop stops at i = 1, traces that
// index and returns 1, and the first item is not probed either. An empty list passes the loop and
// goes on to the detector.
ZEL_CAPI int32_t zel_any_port_detect_new(const PortDetectRequest* request) {
    static const char* const kFunc = "zel_any_port_detect_new";
    ZEL_TRACE(2, kFunc, "enter");
    if (request == nullptr || request->callback == nullptr) {
        ZEL_TRACE(0, kFunc, "para is error req[0x%08x]", net_log_addr(request));
        return 1;
    }
    try {
        const std::vector<PortDetectItem>& items = request->items;
        for (size_t i = 0; i < items.size(); ++i) {
            if (items[i].port == 0 || items[i].addr.empty()) {
                ZEL_TRACE(0, kFunc, "detect count(%d) port(%d) addr.size(%s)", static_cast<int>(i), items[i].port,
                          items[i].addr.c_str());
                return 1;
            }
        }
        ZEL_TRACE(2, kFunc, "port_detect_any: num=%08x detect_num=%d", request->sn, static_cast<int>(items.size()));
        // The start code is unsigned and this export is signed: 0 and 1 stay as they are, while
        // 0xFFFFFFFF would reach the caller as -1.
        return static_cast<int32_t>(start_connectivity(request->sn, items, request->callback));
    } catch (...) {
        ZEL_TRACE(0, kFunc, "new(std::nothrow) failed");
        return 1;
    }
}

// The sites are only read here: they are traced and then passed on by reference. As with the port
// detections, 1 covers a null argument and an exception, and the detector is given its own shared
// pointer so it can outlive this call.
ZEL_CAPI uint32_t zel_detect_start_opt_mult_site(const std::vector<OptSiteInfo>* sites, OptSiteCallback callback) {
    static const char* const kFunc = "zel_detect_start_opt_mult_site";
    ZEL_TRACE(2, kFunc, "enter");
    if (sites == nullptr || callback == nullptr) {
        ZEL_TRACE(0, kFunc, "para is error sites[0x%08x], func[0x%08x]", net_log_addr(sites), net_log_addr(callback));
        return 1;
    }
    try {
        print_opt_site_info(*sites);
        auto detect = std::make_shared<DetectOptMultiSite>();
        return detect->start(*sites, callback, detect);
    } catch (...) {
        ZEL_TRACE(0, kFunc, "new(std::nothrow) failed");
        return 1;
    }
}
