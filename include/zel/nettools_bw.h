/* Bandwidth and site-quality tests of zel_commonlib: the records the host
   hands in and gets back, the result callback, and the exports that start
   the tests and set the quality scoring. The records hold standard-library
   strings and vectors, so this header is for C++ hosts only. */
#pragma once

#ifndef __cplusplus
#error "zel/nettools_bw.h is a C++ header: include it from C++17 or later"
#elif __cplusplus < 201703L
#error "zel/nettools_bw.h needs C++17 or later"
#endif

#include <stdint.h>

#include <string>
#include <vector>

#include "zel/export.h"

/* One row of the quality table: delay (ms), jitter (ms) and loss (per mille)
   thresholds and the score at them. valid 0 ends the usable rows; score
   -1000 marks the hard-limit row. */
struct QosRole {
    int32_t valid;
    int32_t delay;
    int32_t jitter;
    int32_t loss;
    int32_t score;
};
static_assert(sizeof(QosRole) == 20, "QosRole is five 32-bit values");

/* One bandwidth site. valid is written by the library (1 usable, 0 not);
   delaybase (ms) is added to the measured one-way delay before scoring. */
struct SiteInfo {
    uint32_t valid;
    int16_t index; /* the host's number for the site, reported back */
    uint16_t port; /* server UDP port */
    int32_t delaybase;
    std::string ip;         /* dotted IPv4 text or host name */
    std::string auth_token; /* 1..64 bytes */
    std::string auth_para;  /* 1..128 bytes */
};

/* One site result. index: the site's index (multi-site) or the run slot 0/1
   (long-time); is_pre marks, with 1, the winner of a multi-site test. Delays and
   jitters in ms, losses in per mille, loss streaks in packets. */
struct BwDetectResult {
    int16_t index;
    uint16_t pad;
    int32_t score;
    uint32_t is_pre;
    int32_t a_delay;
    int32_t m_delay;
    int32_t a_s_jitter;
    int32_t m_s_jitter;
    int32_t a_r_jitter;
    int32_t m_r_jitter;
    int32_t a_s_loss;
    int32_t m_s_loss;
    int32_t a_r_loss;
    int32_t m_r_loss;
    int32_t max_s_cont_loss;
    int32_t max_r_cont_loss;
};
static_assert(sizeof(BwDetectResult) == 60, "BwDetectResult is 60 bytes");

/* Called on the test's own thread; id is always 0. err 0: results (value =
   the best site's index for a multi-site test, 0 for a long-time window);
   err 23: a site's socket could not be made; err 31: the server rejected a
   token. */
typedef void (*BwDetectCallback)(uint32_t id, uint32_t err, int32_t value, std::vector<BwDetectResult> results);

/* Long-time test settings. level 0..6 (others become 1), time_len in seconds
   (at least 10; one result per 10-second window). */
struct LongTimeConfig {
    uint32_t is_auth; /* non-zero: the site's token and para go into the packets */
    int32_t level;
    int32_t time_len;
    BwDetectCallback callback;
};

/* Replaces the quality table: 0 accepted, 26 refused (fewer than two usable
   rows, or NULL). */
ZEL_CAPI uint32_t zel_detect_set_qos_roles(const std::vector<QosRole>* roles);
/* Replaces the delay, jitter and loss weights: 0 accepted, 32 refused (a
   weight outside 1..5, or NULL). */
ZEL_CAPI uint32_t zel_detect_set_qos_weight(const int32_t weights[3]);

/* One 3-second run per site (at most 10), then one callback with every
   site's result and the best site. 0 started, 26 bad argument, 31 token or
   para refused, 1 out of memory. */
ZEL_CAPI uint32_t zel_detect_start_mult_site_client(std::vector<SiteInfo>* sites, BwDetectCallback callback);
/* One site for config->time_len seconds, one callback per 10-second
   window. 0 started, 26 bad argument, 31 token or para refused, 1 out of
   memory. */
ZEL_CAPI uint32_t zel_detect_start_long_time_bw(SiteInfo* site, LongTimeConfig* config);
/* As zel_detect_start_long_time_bw with STUN Binding Requests (level 0;
   config->level is set to 0). */
ZEL_CAPI uint32_t zel_detect_start_stun_long_time(SiteInfo* site, LongTimeConfig* config);

/* Logs each site (never its token or para). */
ZEL_CAPI void print_site_info(const std::vector<SiteInfo>* sites);
