/*
 * Tracks failed attempts per address and user in a fixed pool of nodes. Through next and prev a
 * node sits either on the free ring at pool[0] or on the ring of its bucket; entries in use also
 * sit on an unlocked or locked age ring, oldest first. TakeFree moves a node into a bucket,
 * RecordFailure must then fill it in and place it by age, and Release returns it. Lookup drops
 * expired entries on its way, and MakeRoom frees a slot when the pool is used up.
 */
#include "commonlib/antiattack/ip_lock_table.h"

#include <cstring>
#include <initializer_list>

#include "commonlib/antiattack/sip_hash.h"
#include "platform/os_adapter/drem_os.h"

namespace iplock {

namespace {

// Any other family value is handled as a 4-byte IPv4 address.
bool IsV6(const antiIpAddr* a) {
    return a->family == ZEL_ANTIATTACK_FAMILY_IPV6;
}

uint32_t UserHash(const char* user) {
    uint32_t h = 0;
    if (user != nullptr) {
        for (const char* p = user; *p != '\0'; ++p) {
            // For "ab" this gives 97 * 131 + 98 = 12805. The signed cast gives bytes above 127 the
            // same result whether plain char is signed or not.
            h = h * 131 + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*p)));
        }
    }
    return h;
}

bool Matches(const antiIpNode* node, const antiIpAddr* addr, const char* user) {
    if (!node->inUse || IsV6(&node->addr) != IsV6(addr)) {
        return false;
    }
    const size_t len = IsV6(addr) ? 16 : 4;
    if (std::memcmp(node->addr.addr, addr->addr, len) != 0) {
        return false;
    }
    // A missing user on either side matches any name, though only among the nodes of the bucket
    // being searched.
    return node->user == nullptr || user == nullptr || std::strcmp(node->user, user) == 0;
}

void AgeUnlink(antiIpNode* node) {
    // A null link means the node is on no age ring, as with a slot just taken from the free list.
    if (node->ageNext != nullptr) {
        node->agePrev->ageNext = node->ageNext;
        node->ageNext->agePrev = node->agePrev;
        node->ageNext = node->agePrev = nullptr;
    }
}

void AgeAppend(antiIpNode* sentinel, antiIpNode* node) {
    node->agePrev = sentinel->agePrev;
    node->ageNext = sentinel;
    sentinel->agePrev->ageNext = node;
    sentinel->agePrev = node;
}

antiIpNode* AgeOldest(antiIpNode* sentinel) {
    return sentinel->ageNext != sentinel ? sentinel->ageNext : nullptr;
}

void ListUnlink(antiIpNode* node) {
    node->prev->next = node->next;
    node->next->prev = node->prev;
    // Leaves the node as a ring of one, so it can become a bucket's only entry without more
    // linking.
    node->next = node->prev = node;
}

void ListInsertAfter(antiIpNode* at, antiIpNode* node) {
    node->next = at->next;
    node->prev = at;
    at->next->prev = node;
    at->next = node;
}

}  // namespace

uint32_t BucketOf(const antiIpLockTable* t, const antiIpAddr* addr, const char* user) {
    uint32_t base = 0;
    if (IsV6(addr)) {
        base = static_cast<uint32_t>(SipHash24(t->hashKey, addr->addr, 16));
    } else {
        base = static_cast<uint32_t>(addr->addr[0]) | static_cast<uint32_t>(addr->addr[1]) << 8 |
               static_cast<uint32_t>(addr->addr[2]) << 16 | static_cast<uint32_t>(addr->addr[3]) << 24;
    }
    return (base + UserHash(user)) % t->bucketCount;
}

bool Expired(const antiIpLockTable* t, const antiIpNode* node, uint32_t now) {
    // An entry exactly lockTime old is still live. The unsigned difference also holds when the
    // clock wraps.
    return static_cast<uint32_t>(now - node->lastFail) > t->lockTime;
}

void Release(antiIpLockTable* t, antiIpNode* node) {
    antiIpNode*& head = t->buckets[node->bucket];
    // The head must move on before the unlink, which points the node's links back at itself and
    // loses its neighbours.
    if (head == node) {
        head = node->next != node ? node->next : nullptr;
    }
    ListUnlink(node);
    AgeUnlink(node);
    // Goes right behind the sentinel, so the slot freed last is the first to be reused.
    ListInsertAfter(&t->pool[0], node);
    node->inUse = 0;
    node->locked = 0;
    node->failCount = 0;
    node->lastFail = 0;
    if (node->user != nullptr) {
        DREM_FREE(node->user);
        node->user = nullptr;
    }
    std::memset(&node->addr, 0, sizeof(node->addr));
}

antiIpNode* Lookup(antiIpLockTable* t, const antiIpAddr* addr, const char* user, uint32_t now) {
    antiIpNode* head = t->buckets[BucketOf(t, addr, user)];
    if (head == nullptr) {
        return nullptr;
    }
    antiIpNode* found = nullptr;
    // Visits the head last, because releasing it would change the end mark of the walk. The
    // following node is read first, since Release relinks the current one.
    for (antiIpNode* node = head->next; node != head;) {
        antiIpNode* following = node->next;
        if (node->inUse && Expired(t, node, now)) {
            Release(t, node);
        } else if (Matches(node, addr, user)) {
            found = node;
        }
        node = following;
    }
    if (head->inUse && Expired(t, head, now)) {
        Release(t, head);
    } else if (Matches(head, addr, user)) {
        found = head;
    }
    return found;
}

antiIpNode* TakeFree(antiIpLockTable* t, uint32_t b) {
    antiIpNode* sentinel = &t->pool[0];
    antiIpNode* node = sentinel->next;
    if (node == sentinel) {
        return nullptr;
    }
    ListUnlink(node);
    antiIpNode*& head = t->buckets[b];
    if (head == nullptr) {
        head = node;
    } else {
        ListInsertAfter(head, node);
    }
    // Release uses this number to find the ring's head. The node is not in use yet, so lookups
    // pass over it until RecordFailure fills it in.
    node->bucket = b;
    return node;
}

bool MakeRoom(antiIpLockTable* t, uint32_t now, unsigned* evicted, antiIpAddr* evictedAddr) {
    // The oldest entry of either age list is the first to expire.
    for (antiIpNode* sentinel : {&t->ageUnlocked, &t->ageLocked}) {
        antiIpNode* oldest = AgeOldest(sentinel);
        if (oldest != nullptr && Expired(t, oldest, now)) {
            Release(t, oldest);
            return true;
        }
    }
    // With nothing expired, the unlocked entry with the oldest failure gives way. Locked entries
    // are not evicted, so a table full of them yields false.
    antiIpNode* victim = AgeOldest(&t->ageUnlocked);
    if (victim == nullptr) {
        return false;
    }
    if (evicted != nullptr) {
        *evicted = 1;
    }
    if (evictedAddr != nullptr) {
        *evictedAddr = victim->addr;
    }
    // Comes after the address is copied out, because Release zeroes it.
    Release(t, victim);
    return true;
}

void RecordFailure(antiIpLockTable* t, antiIpNode* node, const antiIpAddr* addr, const char* user, uint32_t now) {
    node->addr = *addr;
    if (!node->inUse) {
        node->failCount = 1;
        node->locked = 0;
    } else if (node->failCount != UINT32_MAX) {
        // Stops at the maximum, since wrapping to 0 would make the count start over.
        ++node->failCount;
    }
    if (user != nullptr) {
        if (node->user != nullptr) {
            DREM_FREE(node->user);
        }
        node->user = DREM_StrDup(user, __LINE__, __FILE__);
    }
    node->inUse = 1;
    // With maxFail 3 the third failure locks the entry; 0 or 1 locks on the first. The flag is not
    // cleared here if maxFail is raised later.
    if (node->failCount >= t->maxFail) {
        node->locked = 1;
    }
    node->lastFail = now;
    // Each failure restarts the lock time and moves the entry to the newest end, which keeps both
    // age rings sorted by lastFail.
    AgeUnlink(node);
    AgeAppend(node->locked ? &t->ageLocked : &t->ageUnlocked, node);
}

void InitFreeList(antiIpLockTable* t) {
    antiIpNode* sentinel = &t->pool[0];
    sentinel->next = sentinel->prev = sentinel;
    for (uint32_t i = 1; i <= t->capacity; ++i) {
        // Appends at the tail, so a new table hands out slots 1, 2, 3 in order.
        ListInsertAfter(sentinel->prev, &t->pool[i]);
    }
    for (antiIpNode* s : {&t->ageUnlocked, &t->ageLocked}) {
        // An age ring is empty when its sentinel points to itself, which is what AgeOldest tests.
        s->ageNext = s->agePrev = s;
    }
}

}  // namespace iplock
