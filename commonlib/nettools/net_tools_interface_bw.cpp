// Exports of the bandwidth and site-quality tests and of the quality scoring.
#include <memory>
#include <new>

#include "commonlib/commlib_trace.h"
#include "commonlib/nettools/bwdetect/detect_client_multi_site.h"
#include "commonlib/nettools/bwdetect/detect_qos_score.h"
#include "commonlib/nettools/bwdetect/detect_site_long_time.h"
#include "commonlib/nettools/net_tools_util.h"
#include "zel/nettools_bw.h"

namespace {

// Refusals made in this layer use DetectClientBase's own start codes, so a caller compares one set
// of constants for a bad argument and for a test that could not be created.
constexpr uint32_t kBadArg = DetectClientBase::START_BAD_ARG;
constexpr uint32_t kNoObject = DetectClientBase::START_NO_RESOURCE;

// Common start of both long-time tests; Test only selects the class that is built. The new test is
// handed a shared pointer to itself, because the local pointer here goes when the function returns
// and only a copy taken by the test or its threads can keep it alive after that.
template <typename Test>
uint32_t start_long_time(const char* func, SiteInfo* site, LongTimeConfig* config) {
    ZEL_TRACE(2, func, "enter");
    if (site == nullptr || config == nullptr) {
        ZEL_TRACE(0, func, "para is null site[0x%08x] config[0x%08x]", net_log_addr(site), net_log_addr(config));
        return kBadArg;
    }
    // Declared outside the try, so "new failed" is traced for construction alone. Whatever
    // start_client throws leaves this function and is turned into kNoObject by the exporting
    // caller.
    std::shared_ptr<Test> test;
    try {
        test = std::make_shared<Test>();
    } catch (...) {
        ZEL_TRACE(0, func, "new failed");
        return kNoObject;
    }
    return test->start_client(site, config, test);
}

}  // namespace

// A null pointer and an exception both end as ROLES_REFUSED; only the null case leaves a trace.
// The try also covers get_instance, so a failure while the scorer is first built cannot cross the
// C interface either.
ZEL_CAPI uint32_t zel_detect_set_qos_roles(const std::vector<QosRole>* roles) {
    static const char* const kFunc = "zel_detect_set_qos_roles";
    ZEL_TRACE(2, kFunc, "enter");
    if (roles == nullptr) {
        ZEL_TRACE(0, kFunc, "roles is null");
        return DetectQosScore::ROLES_REFUSED;
    }
    try {
        return DetectQosScore::get_instance()->set_roles(*roles);
    } catch (...) {
        return DetectQosScore::ROLES_REFUSED;
    }
}

// The 3 in the parameter is not enforced by the language: weights arrives as a plain pointer, and
// the caller must supply three readable values, since all three are traced before set_weight sees
// them.
ZEL_CAPI uint32_t zel_detect_set_qos_weight(const int32_t weights[3]) {
    static const char* const kFunc = "zel_detect_set_qos_weight";
    ZEL_TRACE(2, kFunc, "enter");
    if (weights == nullptr) {
        ZEL_TRACE(0, kFunc, "weights is null");
        return DetectQosScore::WEIGHT_REFUSED;
    }
    ZEL_TRACE(2, kFunc, "weights=%d,%d,%d", weights[0], weights[1], weights[2]);
    try {
        return DetectQosScore::get_instance()->set_weight(weights);
    } catch (...) {
        return DetectQosScore::WEIGHT_REFUSED;
    }
}

// Null is accepted and prints nothing, so it can be called without a check. It has no try of its
// own; the multi-site start calls it inside its try.
ZEL_CAPI void print_site_info(const std::vector<SiteInfo>* sites) {
    if (sites == nullptr) return;
    for (const SiteInfo& s : *sites) {
        ZEL_TRACE(2, "print_site_info", "valid=%d index=%d port=%d delaybase=%d ip=%s", static_cast<int>(s.valid),
                  s.index, s.port, s.delaybase, s.ip.c_str());
    }
}

ZEL_CAPI uint32_t zel_detect_start_mult_site_client(std::vector<SiteInfo>* sites, BwDetectCallback callback) {
    static const char* const kFunc = "zel_detect_start_mult_site_client";
    ZEL_TRACE(2, kFunc, "enter");
    if (sites == nullptr) {
        ZEL_TRACE(0, kFunc, "sites is null");
        return kBadArg;
    }
    // Tracing the sites, building the test and starting it share one try, so an exception from any
    // of these steps gives kNoObject. A null list was refused above, while an empty one goes on to
    // start_client.
    try {
        print_site_info(sites);
        auto test = std::make_shared<DetectClientMultiSite>();
        return test->start_client(sites, callback, test);
    } catch (...) {
        ZEL_TRACE(0, kFunc, "new failed");
        return kNoObject;
    }
}

// The outer try catches what start_long_time lets through, namely exceptions from start_client, so
// that none reaches a C caller.
ZEL_CAPI uint32_t zel_detect_start_long_time_bw(SiteInfo* site, LongTimeConfig* config) {
    try {
        return start_long_time<DetectSiteLongTime>("zel_detect_start_long_time_bw", site, config);
    } catch (...) {
        return kNoObject;
    }
}

ZEL_CAPI uint32_t zel_detect_start_stun_long_time(SiteInfo* site, LongTimeConfig* config) {
    try {
        return start_long_time<DetectStunLongTime>("zel_detect_start_stun_long_time", site, config);
    } catch (...) {
        return kNoObject;
    }
}
