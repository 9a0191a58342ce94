/* IP lock table exports of zel_commonlib: client addresses (optionally with a
   user name) that failed, locked after a set number of failures and
   forgotten once their last failure is older than the lock time. Calls on
   one table must not overlap. */
#pragma once

#include <stdint.h>

#include "zel/export.h"

#define ZEL_ANTIATTACK_FAMILY_IPV6 1

/* 20 bytes: family (1 IPv6, anything else IPv4) and the address bytes as
   inet_pton writes them; an IPv4 address uses the first 4. */
typedef struct antiIpAddr {
    uint32_t family;
    uint8_t addr[16];
} antiIpAddr;

typedef struct antiIpLockTable antiIpLockTable;

typedef void (*antiIpUnlockCallback)(const antiIpAddr* addr, const char* user);
typedef void (*antiIpLogFunc)(const char* line);

/* A new table in *handle, or new settings for the table *handle already
   holds (its entries kept). 0, or 1 for a NULL handle, capacity 0 or no
   memory. */
ZEL_CAPI unsigned zel_antiattack_iplock_init(unsigned capacity, unsigned lockTimeMs, unsigned maxFail,
                                             unsigned queryIntervalMs, antiIpLockTable** handle);
ZEL_CAPI void zel_antiattack_iplock_uninit(antiIpLockTable* table);
/* Records one failure. When the table is full, *evicted is 1 and
 *evictedAddr the address dropped to make room. 0, or 1. */
ZEL_CAPI unsigned zel_antiattack_add_lock_ip(antiIpLockTable* table, const antiIpAddr* addr, const char* user,
                                             unsigned* evicted, antiIpAddr* evictedAddr);
/* 1 locked (or refused by the rate check when checkRate is 1), else 0. */
ZEL_CAPI unsigned zel_antiattack_is_ip_locked(antiIpLockTable* table, const antiIpAddr* addr, int checkRate,
                                              const char* user);
/* 0 found, 1 not found or bad argument. */
ZEL_CAPI unsigned zel_antiattack_get_node_info_by_ip(antiIpLockTable* table, const antiIpAddr* addr, const char* user,
                                                     unsigned* failCount, unsigned* locked);
/* Forgets the entry. 0, or 1 for a NULL table or address. */
ZEL_CAPI unsigned zel_antiattack_unlocked_ip(antiIpLockTable* table, const antiIpAddr* addr, const char* user);
/* Reports every expired entry to callback (which may be NULL), then forgets it. */
ZEL_CAPI void zel_antiattack_timed_unlock(antiIpLockTable* table, antiIpUnlockCallback callback);
ZEL_CAPI antiIpLogFunc zel_antiattack_register_logfunc(antiIpLogFunc func);

#ifdef __cplusplus
static_assert(sizeof(antiIpAddr) == 20, "antiIpAddr is a 20-byte record");
#endif
