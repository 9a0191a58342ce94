/* Connectivity and fastest-site detection of zel_commonlib. The records hold
   standard-library strings and vectors shared with the host, so this header
   is C++ only. zel_net_tools_init must have run before a detection starts.

   A result record handed to a callback lives only during the call; copy what
   you keep. Callbacks run on the library's threads, never on the thread that
   started the detection, and may call any export. zel_net_tools_uninit ends
   the detections still running without a report. */
#pragma once

#ifndef __cplusplus
#error "zel/nettools_connectivity.h is a C++ header: include it from C++17 or later"
#elif __cplusplus < 201703L
#error "zel/nettools_connectivity.h needs C++17 or later"
#endif

#include <stdint.h>

#include <string>
#include <vector>

#include "zel/export.h"

/* Transport codes of a target. */
enum {
    ZEL_PORT_DETECT_TCP = 1,
    ZEL_PORT_DETECT_UDP = 2,
    ZEL_PORT_DETECT_ICMP = 11 /* any other value probes over ICMP too */
};

/* UDP packet kinds of a target. */
enum {
    ZEL_PORT_DETECT_STUN = 0,        /* bare STUN Binding Request */
    ZEL_PORT_DETECT_STUN_CUSTOM = 1, /* the probe packet an echo server answers */
    ZEL_PORT_DETECT_ICE = 2          /* Binding Request with the ICE credentials */
};

/* One target, in the request and in the result. */
struct PortDetectItem {
    uint16_t port;       /* host order; must not be 0 */
    uint8_t trans;       /* 1 TCP, 2 UDP, any other value ICMP */
    uint8_t no_proxy;    /* non-zero: never through the HTTP proxy (TCP) */
    uint8_t detect_type; /* UDP packet kind; 3 and above are taken as 0 */
    uint8_t result;      /* result: 1 open (an answer came), 0 closed */
    uint8_t reserved[2];
    std::string addr; /* dotted IPv4 text or host name; must not be empty */
};

struct PortDetectResult {
    uint32_t sn;                       /* the request's number */
    uint32_t reserved;                 /* 0 */
    std::vector<PortDetectItem> items; /* per target, in request order */
};

typedef void (*PortDetectResultCallback)(PortDetectResult* result);

struct PortDetectRequest {
    uint32_t sn; /* echoed in the result */
    PortDetectResultCallback callback;
    std::vector<PortDetectItem> items; /* at most 16 are probed */
};

/* One site, in the request and in the results. */
struct OptSiteInfo {
    std::string name; /* display name */
    std::string nodeName;
    std::string addr;        /* dotted IPv4 text or host name */
    uint16_t port;           /* UDP port of the site's echo server */
    uint16_t delay;          /* start offset of the site's probes in ms, at most 300 (higher is taken as 300) */
    uint16_t result_delay;   /* result: first round trip in ms, 65535 without answer */
    uint16_t result_discard; /* result: loss in percent */
};

/* id and p1 are 0; p2 is 0 for the first answer (one site), 1 for the final
   result (every site that resolved). */
typedef void (*OptSiteCallback)(uint32_t id, uint32_t p1, uint32_t p2, std::vector<OptSiteInfo>* sites);

/* Probes one target (no proxy restriction, bare STUN for UDP). 0 started;
   1 for a NULL address, port 0, a NULL callback or when it cannot start. */
ZEL_CAPI uint32_t zel_single_port_detect(uint32_t sn, const char* addr, uint16_t port, uint8_t trans,
                                         PortDetectResultCallback callback);
/* Probes up to 16 targets. 0 started; 1 for a NULL request or callback, an
   item with port 0 or an empty address, or when it cannot start. */
ZEL_CAPI int32_t zel_any_port_detect_new(const PortDetectRequest* request);
/* Finds the fastest of up to 32 sites. 0 started; 1 for a NULL list or
   callback, or when it cannot start. */
ZEL_CAPI uint32_t zel_detect_start_opt_mult_site(const std::vector<OptSiteInfo>* sites, OptSiteCallback callback);
