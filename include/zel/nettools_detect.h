/* Delay and loss probes, port checks and the firewall check of
   zel_commonlib. Each start export returns once its job runs; the job calls
   the host back on a thread of its own, with a record that lives only during
   the call. IPv4 addresses as numbers are in network byte order (first octet
   in the lowest byte), ports in host order. */
#pragma once

#include <stdint.h>

#include "zel/export.h"

#ifdef __cplusplus
#include <string>
#include <vector>
#define ZEL_STATIC_ASSERT static_assert
#else
#define ZEL_STATIC_ASSERT _Static_assert
#endif

/* ------------------------------------------------------ delay and loss */

/* One graded measurement: qos 0 (good) to 3 (unusable). The defaults (level
   7, category 7, qos 3, delays 1000, discard 100, the rest 0) are the record
   of a failed measurement. */
typedef struct NetDetectResult {
    uint32_t num;      /* the request number */
    uint32_t level;    /* 5, 6: ICMP targets 0, 1; 1, 2: TCP targets 2, 3 (1 also for a single
                          target); 3: the combined report of targets 4 to 6 */
    uint32_t category; /* 1 single target, 7 the seven-target run */
    uint32_t qos;
    uint32_t average; /* ms */
    uint32_t max;     /* ms */
    uint32_t min;     /* ms */
    uint32_t discard; /* lost probes, percent */
    uint32_t proxy;   /* 1 when an HTTP proxy was configured */
    uint32_t done;
    uint32_t reported;
    uint32_t user; /* the user value of zel_net_detect_jni */
} NetDetectResult;
ZEL_STATIC_ASSERT(sizeof(NetDetectResult) == 48, "NetDetectResult is 48 bytes");

typedef void (*NetDetectNotify)(NetDetectResult* result);

/* Measures the seven targets of the server names set with
   zel_set_net_detect_srvs; five reports (more when a server has no address),
   possibly from two threads at once. 0. */
ZEL_CAPI int zel_net_detect(uint32_t num, NetDetectNotify notify);
ZEL_CAPI int zel_net_detect_default(uint32_t num, NetDetectNotify notify);
/* The same; user comes back in every report. */
ZEL_CAPI int zel_net_detect_jni(uint32_t num, NetDetectNotify notify, uint32_t user);
/* One target (dotted IPv4 or host name; transport 1 TCP, 2 UDP, 11 ICMP),
   one report. 0, or 1 for a missing address, port 0 or a name that does not
   resolve. */
ZEL_CAPI int zel_single_net_detect(uint32_t num, const char* addr, uint16_t port, uint8_t transport,
                                   NetDetectNotify notify);
/* The first min(n, 6) names become the servers; a NULL or empty name keeps
   that server as it was. 0, or 1 for a NULL array with n above 0. */
ZEL_CAPI int zel_set_net_detect_srvs(const char** names, int n);

/* ---------------------------------------------------------- port checks */

#define PORT_DETECT_MAX_GROUPS 7
#define PORT_DETECT_MAX_ENTRIES 4

typedef struct PortDetectEntry {
    char addr[128]; /* the first 4 bytes: IPv4 address, network order */
    uint16_t port;
    uint8_t transport; /* 1 TCP, 2 UDP, 11 ICMP; other values are not probed */
    uint8_t result;    /* written by the check: 1 reached, 0 not */
} PortDetectEntry;

typedef struct PortDetectGroup {
    int32_t count;   /* entries in use, at most 4 */
    uint32_t result; /* three-port mode: media value << 8 | share value */
    PortDetectEntry entry[PORT_DETECT_MAX_ENTRIES];
} PortDetectGroup;

/* The request block, 3768 bytes. */
typedef struct PortDetectInfo {
    int32_t group_num; /* groups in use, at most 7 */
    uint32_t num;
    uint32_t mode;       /* 1 three-port, 2 any-port: written by the export */
    uint32_t raw_result; /* any-port: 0 reports the AnyPortResult table, other values the block itself */
    PortDetectGroup group[PORT_DETECT_MAX_GROUPS];
} PortDetectInfo;
ZEL_STATIC_ASSERT(sizeof(PortDetectEntry) == 132, "PortDetectEntry is 132 bytes");
ZEL_STATIC_ASSERT(sizeof(PortDetectGroup) == 536, "PortDetectGroup is 536 bytes");
ZEL_STATIC_ASSERT(sizeof(PortDetectInfo) == 3768, "PortDetectInfo is 3768 bytes");

/* The three-port report: ret holds the best group's index in bits 24 to 31,
   its media value (0, 1, 2) in bits 8 to 15 and its share value (0, 2) in
   bits 0 to 7. */
typedef struct PortDetectRet {
    uint32_t num;
    uint32_t mode;
    uint32_t ret;
} PortDetectRet;
ZEL_STATIC_ASSERT(sizeof(PortDetectRet) == 12, "PortDetectRet is 12 bytes");

typedef struct AnyPortGroup {
    uint32_t reserved[2];
    int32_t count;
    uint32_t open[PORT_DETECT_MAX_ENTRIES];
} AnyPortGroup;

/* The any-port table, 208 bytes. */
typedef struct AnyPortResult {
    uint32_t num;
    uint32_t mode;
    int32_t group_num;
    AnyPortGroup group[PORT_DETECT_MAX_GROUPS];
} AnyPortResult;
ZEL_STATIC_ASSERT(sizeof(AnyPortResult) == 208, "AnyPortResult is 208 bytes");

/* Called with a PortDetectRet (three-port), an AnyPortResult or the filled
   PortDetectInfo (any-port). */
typedef void (*PortDetectNotify)(void* result);

/* 0 started, 1 for a NULL block, -1 when no thread could be started. */
ZEL_CAPI int zel_3port_detect(uint32_t num, PortDetectInfo* info, PortDetectNotify notify);
ZEL_CAPI int zel_any_port_detect(uint32_t num, PortDetectInfo* info, PortDetectNotify notify);

#ifdef __cplusplus
/* ------------------------------------------------------- firewall check */

struct FwDetectItem {
    uint8_t result;    /* result: 1 reached, 0 not */
    uint8_t transport; /* 1 TCP, 2 UDP, 11 ICMP */
    uint16_t port;
    uint32_t index;   /* result: the item's position in the request */
    uint32_t proxy;   /* result: 1 when an HTTP proxy is configured */
    std::string addr; /* dotted IPv4 or host name; result: the dotted address probed */
};

/* The three numbers are 0; the list lives only during the call. */
typedef void (*FwDetectNotify)(uint32_t, uint32_t, uint32_t, std::vector<FwDetectItem>* items);

/* Checks up to 7 targets, 30 seconds after the call. 0 started, 1 for an
   empty or missing list or more than 7 items, 3 out of memory. */
ZEL_CAPI int32_t zel_fw_detect_start(uint32_t num, std::vector<FwDetectItem>* items, FwDetectNotify notify);
#endif

#undef ZEL_STATIC_ASSERT
