// The IP lock table's records and the operations the exports share.
#pragma once

#include <cstdint>

#include "zel/antiattack.h"

// One address (and user) that failed. Entries live in one pool; each is in
// exactly one of: a bucket list or the free list (next/prev), and, while in
// use, one of the two age lists (ageNext/agePrev), oldest failure first.
struct antiIpNode {
    antiIpNode* next;
    antiIpNode* prev;
    uint32_t inUse;
    antiIpAddr addr;
    uint32_t failCount;
    uint32_t locked;
    uint32_t lastFail;  // DREM_GetSysRunTime of the last failure
    char* user;         // owned copy, or NULL
    antiIpNode* ageNext;
    antiIpNode* agePrev;
    uint32_t bucket;
};

struct antiIpLockTable {
    uint32_t lockTime;
    uint32_t maxFail;
    uint32_t capacity;
    uint32_t lastQueryTime;
    uint32_t queryInterval;
    uint32_t bucketCount;
    antiIpNode** buckets;
    antiIpNode* pool;  // capacity + 1 entries; pool[0] is the free list's sentinel
    uint8_t hashKey[16];
    uint32_t queried;        // a rate-checked query has been seen since init
    antiIpNode ageUnlocked;  // sentinels of the age lists
    antiIpNode ageLocked;
};

namespace iplock {

uint32_t BucketOf(const antiIpLockTable* t, const antiIpAddr* addr, const char* user);
bool Expired(const antiIpLockTable* t, const antiIpNode* node, uint32_t now);
// Finds the entry of addr and user, forgetting expired entries of its bucket
// on the way.
antiIpNode* Lookup(antiIpLockTable* t, const antiIpAddr* addr, const char* user, uint32_t now);
// Takes an entry from the free list into bucket b; NULL when none is free.
antiIpNode* TakeFree(antiIpLockTable* t, uint32_t b);
// Frees an entry for a new address when the table is full: an expired entry
// first, else the unlocked entry with the oldest failure (reported through
// evicted/evictedAddr). False when every entry is locked and current.
bool MakeRoom(antiIpLockTable* t, uint32_t now, unsigned* evicted, antiIpAddr* evictedAddr);
// Counts one failure of addr and user on the entry.
void RecordFailure(antiIpLockTable* t, antiIpNode* node, const antiIpAddr* addr, const char* user, uint32_t now);
void Release(antiIpLockTable* t, antiIpNode* node);
void InitFreeList(antiIpLockTable* t);

}  // namespace iplock
