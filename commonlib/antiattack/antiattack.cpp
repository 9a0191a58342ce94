// The zel_antiattack_ exports over the IP lock table.
#include <atomic>
#include <mutex>
#include <unordered_set>

#include "commonlib/antiattack/ip_lock_table.h"
#include "platform/os_adapter/drem_os.h"
#include "zel/antiattack.h"
#include "zel/crypto_random.h"

namespace {

// Tables alive now. The host keeps its handle after uninit; a later init
// through that handle must not take the freed table for a live one.
class LiveTables {
public:
    void Add(antiIpLockTable* t) {
        std::lock_guard<std::mutex> lock(mutex_);
        tables_.insert(t);
    }
    void Remove(antiIpLockTable* t) {
        std::lock_guard<std::mutex> lock(mutex_);
        tables_.erase(t);
    }
    // Compares the address without reading through it, so a handle to a freed table can be asked
    // about.
    bool Contains(antiIpLockTable* t) {
        std::lock_guard<std::mutex> lock(mutex_);
        return tables_.count(t) != 0;
    }

private:
    // Guards the set only. The exports take no lock on a table's contents, so calls on one table
    // must not overlap.
    std::mutex mutex_;
    std::unordered_set<antiIpLockTable*> tables_;
};

LiveTables& Live() {
    static LiveTables live;
    return live;
}

std::atomic<antiIpLogFunc> g_logFunc{nullptr};

// Also takes a half-built table, since the zeroed allocation leaves missing parts null. Slot 0 is
// the list sentinel and holds no user string, so the loop starts at 1.
void FreeTable(antiIpLockTable* t) {
    if (t->pool != nullptr) {
        for (uint32_t i = 1; i <= t->capacity; ++i) {
            if (t->pool[i].user != nullptr) {
                DREM_FREE(t->pool[i].user);
            }
        }
        DREM_FREE(t->pool);
    }
    if (t->buckets != nullptr) {
        DREM_FREE(t->buckets);
    }
    DREM_FREE(t);
}

antiIpLockTable* NewTable(unsigned capacity) {
    auto* t = static_cast<antiIpLockTable*>(DREM_MALLOC_ZERO(sizeof(antiIpLockTable)));
    if (t == nullptr) {
        return nullptr;
    }
    t->capacity = capacity;
    t->bucketCount = capacity;
    t->buckets = static_cast<antiIpNode**>(DREM_MALLOC_ZERO(sizeof(antiIpNode*) * static_cast<size_t>(capacity)));
    // One node more than the capacity, because slot 0 anchors the free list: a capacity of 100
    // needs 101 nodes and hands out 1 to 100.
    t->pool = static_cast<antiIpNode*>(DREM_MALLOC_ZERO(sizeof(antiIpNode) * (static_cast<size_t>(capacity) + 1)));
    // The random hashKey feeds the bucket hash of IPv6 addresses; a table that cannot get one is
    // given up.
    if (t->buckets == nullptr || t->pool == nullptr || ZEL_CPYPT_RealRandom(t->hashKey, sizeof(t->hashKey)) != 0) {
        FreeTable(t);
        return nullptr;
    }
    // Needs the pool, and must come before the first TakeFree, which reads the sentinel's links.
    iplock::InitFreeList(t);
    return t;
}

}  // namespace

unsigned zel_antiattack_iplock_init(unsigned capacity, unsigned lockTimeMs, unsigned maxFail, unsigned queryIntervalMs,
                                    antiIpLockTable** handle) {
    if (handle == nullptr || capacity == 0) {
        return 1;
    }
    // The caller must set *handle to null or to an earlier handle before the call. A live table is
    // kept with its entries and its old capacity; only the settings below change.
    antiIpLockTable* t = *handle;
    if (t == nullptr || !Live().Contains(t)) {
        try {
            t = NewTable(capacity);
            if (t == nullptr) {
                return 1;
            }
            Live().Add(t);
        } catch (...) {
            // If the table cannot be registered it is freed again, and *handle keeps its previous
            // value.
            if (t != nullptr) {
                FreeTable(t);
            }
            return 1;
        }
        *handle = t;
    }
    // Existing entries expire by the new lock time at once, but their locked flag is not worked
    // out again until their next failure.
    t->lockTime = lockTimeMs;
    t->maxFail = maxFail;
    t->queryInterval = queryIntervalMs;
    t->lastQueryTime = 0;
    t->queried = 0;
    return 0;
}

void zel_antiattack_iplock_uninit(antiIpLockTable* table) {
    if (table == nullptr) {
        return;
    }
    // Unregistered before the memory goes back. In the other order, a new table could receive the
    // same address and then be removed from the set by this call.
    Live().Remove(table);
    FreeTable(table);
}

unsigned zel_antiattack_add_lock_ip(antiIpLockTable* table, const antiIpAddr* addr, const char* user, unsigned* evicted,
                                    antiIpAddr* evictedAddr) {
    if (table == nullptr || addr == nullptr) {
        return 1;
    }
    if (evicted != nullptr) {
        *evicted = 0;
    }
    const uint32_t now = DREM_GetSysRunTime();
    // The lookup also releases expired entries of this bucket, which can supply the free slot
    // needed next.
    antiIpNode* node = iplock::Lookup(table, addr, user, now);
    if (node == nullptr) {
        const uint32_t bucket = iplock::BucketOf(table, addr, user);
        node = iplock::TakeFree(table, bucket);
        if (node == nullptr) {
            // Makes a slot by dropping an expired entry or the oldest unlocked one. If all are
            // locked and unexpired, the call returns 1 and the failure is not recorded.
            if (!iplock::MakeRoom(table, now, evicted, evictedAddr)) {
                return 1;
            }
            // Cannot come back null, because MakeRoom has just released a slot.
            node = iplock::TakeFree(table, bucket);
        }
    }
    iplock::RecordFailure(table, node, addr, user, now);
    return 0;
}

unsigned zel_antiattack_is_ip_locked(antiIpLockTable* table, const antiIpAddr* addr, int checkRate, const char* user) {
    if (table == nullptr || addr == nullptr) {
        return 0;
    }
    const uint32_t now = DREM_GetSysRunTime();
    if (checkRate == 1) {
        // The interval is shared by the whole table, not kept per address. With 1000 ms and a
        // query accepted at 5000, one at 5400 is answered as locked without a lookup and does not
        // move the time; one at 6000 goes through. The unsigned difference stays right across a
        // clock wrap: from 4294967290 to 4 is 10. The queried flag lets the first query pass.
        if (table->queried && static_cast<uint32_t>(now - table->lastQueryTime) < table->queryInterval) {
            return 1;
        }
        table->lastQueryTime = now;
        table->queried = 1;
    }
    const antiIpNode* node = iplock::Lookup(table, addr, user, now);
    return node != nullptr ? node->locked : 0;
}

unsigned zel_antiattack_get_node_info_by_ip(antiIpLockTable* table, const antiIpAddr* addr, const char* user,
                                            unsigned* failCount, unsigned* locked) {
    if (table == nullptr || addr == nullptr) {
        return 1;
    }
    const antiIpNode* node = iplock::Lookup(table, addr, user, DREM_GetSysRunTime());
    if (node == nullptr) {
        return 1;
    }
    if (failCount != nullptr) {
        *failCount = node->failCount;
    }
    if (locked != nullptr) {
        *locked = node->locked;
    }
    return 0;
}

unsigned zel_antiattack_unlocked_ip(antiIpLockTable* table, const antiIpAddr* addr, const char* user) {
    if (table == nullptr || addr == nullptr) {
        return 1;
    }
    antiIpNode* node = iplock::Lookup(table, addr, user, DREM_GetSysRunTime());
    if (node != nullptr) {
        // An address that is not found counts as success too, so unlocking twice is harmless.
        iplock::Release(table, node);
    }
    return 0;
}

void zel_antiattack_timed_unlock(antiIpLockTable* table, antiIpUnlockCallback callback) {
    if (table == nullptr) {
        return;
    }
    const uint32_t now = DREM_GetSysRunTime();
    auto sweep = [&](antiIpNode* node) {
        if (node->inUse && iplock::Expired(table, node, now)) {
            if (callback != nullptr) {
                // Called before the release, which frees the user string and clears the address,
                // so both pointers are good only during the call. The callback must not add or
                // unlock entries of this table, because the walk already holds the following node.
                callback(&node->addr, node->user);
            }
            iplock::Release(table, node);
        }
    };
    for (uint32_t b = 0; b < table->bucketCount; ++b) {
        antiIpNode* head = table->buckets[b];
        if (head == nullptr) {
            continue;
        }
        for (antiIpNode* node = head->next; node != head;) {
            antiIpNode* following = node->next;
            sweep(node);
            node = following;
        }
        // The head goes last: releasing it changes the bucket's head, and the loop above needs
        // that node as its end mark.
        sweep(head);
    }
}

antiIpLogFunc zel_antiattack_register_logfunc(antiIpLogFunc func) {
    g_logFunc.store(func);
    return func;
}
