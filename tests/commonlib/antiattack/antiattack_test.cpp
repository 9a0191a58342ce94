/*
 * Exercises the zel_antiattack calls, which count failures per address and user and lock an
 * address at a limit, on a hand-driven clock so that expiry is checked to the millisecond. The
 * IpLock fixture holds one table per test: it takes over the clock and records the live block
 * count before Init creates the table, then releases the table before comparing counts. Addresses
 * come from V4 and V6, and SameAddr checks those handed back by evictions and sweeps. The tests
 * outside the fixture create their own tables, or need none, and cover refused arguments, the hash
 * and the spread over buckets.
 */
#include "zel/antiattack.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "commonlib/antiattack/ip_lock_table.h"
#include "commonlib/antiattack/sip_hash.h"
#include "platform/os_adapter/drem_os.h"
#include "platform/os_adapter/drem_os_seam.h"

namespace {

// Fills only the first four bytes of the address; the rest stay zero from the initialiser. The
// default family 2 stands for IPv4, as does every value but 1. A malformed text is reported as a
// failure, but the test runs on.
antiIpAddr V4(const char* text, uint32_t family = 2) {
    antiIpAddr a{};
    a.family = family;
    EXPECT_EQ(inet_pton(AF_INET, text, a.addr), 1) << text;
    return a;
}

antiIpAddr V6(const char* text) {
    antiIpAddr a{};
    a.family = ZEL_ANTIATTACK_FAMILY_IPV6;
    EXPECT_EQ(inet_pton(AF_INET6, text, a.addr), 1) << text;
    return a;
}

// Only whether each family is IPv6 counts, so families 0 and 2 with the same four bytes are equal.
// The families are compared first, which makes it right to take the length from one side alone.
bool SameAddr(const antiIpAddr& a, const antiIpAddr& b) {
    const bool v6 = a.family == ZEL_ANTIATTACK_FAMILY_IPV6;
    return v6 == (b.family == ZEL_ANTIATTACK_FAMILY_IPV6) && std::memcmp(a.addr, b.addr, v6 ? 16 : 4) == 0;
}

// A table on the adapter's manual clock.
class IpLock : public ::testing::Test {
protected:
    // In milliseconds, far from both zero and the 32-bit wrap; the tests that need those edges
    // restart the clock themselves.
    static constexpr uint64_t kStart = 1000000;

    void SetUp() override {
        drem_seam::UseManualClock(kStart);
        liveBlocks_ = DREM_MemLiveBlocks();
    }
    void TearDown() override {
        // The table has to go before the counts are compared, or its own blocks would show up as a
        // leak. The handle is null when Init failed.
        if (table_ != nullptr) {
            zel_antiattack_iplock_uninit(table_);
        }
        EXPECT_EQ(DREM_MemLiveBlocks(), liveBlocks_);
        drem_seam::UseRealClock();
    }
    // ASSERT leaves by a plain return, so this must return void, and a failure here ends only Init
    // and not the calling test. An interval left at 0 suits tests that never ask for the rate
    // check.
    void Init(unsigned capacity, unsigned lockMs, unsigned maxFail, unsigned intervalMs = 0) {
        ASSERT_EQ(zel_antiattack_iplock_init(capacity, lockMs, maxFail, intervalMs, &table_), 0u);
        ASSERT_NE(table_, nullptr);
    }
    unsigned Add(const antiIpAddr& a, const char* user = nullptr) {
        return zel_antiattack_add_lock_ip(table_, &a, user, nullptr, nullptr);
    }
    unsigned Locked(const antiIpAddr& a, const char* user = nullptr, int checkRate = 0) {
        return zel_antiattack_is_ip_locked(table_, &a, checkRate, user);
    }
    // {failures, locked}, or {0, 99} when the table holds no entry.
    std::pair<unsigned, unsigned> Info(const antiIpAddr& a, const char* user = nullptr) {
        unsigned count = 0;
        unsigned locked = 0;
        if (zel_antiattack_get_node_info_by_ip(table_, &a, user, &count, &locked) != 0) {
            // A real flag is 0 or 1 in these tests, so comparing the second value with 99 is
            // enough to say that no entry was found.
            return {0, 99};
        }
        return {count, locked};
    }
    static void Advance(uint64_t ms) { drem_seam::AdvanceClock(ms); }

    antiIpLockTable* table_ = nullptr;
    size_t liveBlocks_ = 0;
};

// The lock time counts from the latest failure. With failures at 0, 0 and 9000 ms, the address is
// still locked at 19000 and free at 19001; counted from the first failure it would have been free
// soon after 10000.
TEST_F(IpLock, LocksAtTheLimitUntilTheLockTimeHasPassed) {
    Init(64, 10000, 3);
    const antiIpAddr a = V4("192.0.2.10");
    EXPECT_EQ(Add(a, "alice"), 0u);
    EXPECT_EQ(Add(a, "alice"), 0u);
    EXPECT_EQ(Info(a, "alice"), std::make_pair(2u, 0u));
    EXPECT_EQ(Locked(a, "alice"), 0u);
    // Still within 10000 ms of the last failure, so the next one raises the count to 3 instead of
    // starting again at 1.
    Advance(9000);
    EXPECT_EQ(Add(a, "alice"), 0u);
    EXPECT_EQ(Info(a, "alice"), std::make_pair(3u, 1u));
    EXPECT_EQ(Locked(a, "alice"), 1u);
    Advance(10000);  // exactly the lock time since the last failure
    EXPECT_EQ(Locked(a, "alice"), 1u);
    Advance(1);
    EXPECT_EQ(Locked(a, "alice"), 0u);
    // An expired entry is treated as absent, not reported as unlocked with its old count of 3.
    EXPECT_EQ(Info(a, "alice").second, 99u);
    EXPECT_EQ(Add(a, "alice"), 0u);  // starts again from one failure
    EXPECT_EQ(Info(a, "alice"), std::make_pair(1u, 0u));
}

TEST_F(IpLock, UsersSeparateEntriesAndNullMatchesAny) {
    Init(64, 10000, 2);
    const antiIpAddr a = V4("198.51.100.7");
    Add(a, "a");
    Add(a, "a");
    EXPECT_EQ(Locked(a, "a"), 1u);
    EXPECT_EQ(Locked(a, "b"), 0u);
    // The query for "b" just before must not have created an entry.
    EXPECT_EQ(Info(a, "b").second, 99u);
    Add(a, "b");
    EXPECT_EQ(Info(a, "b"), std::make_pair(1u, 0u));
    EXPECT_EQ(Info(a, "a"), std::make_pair(2u, 1u));
    // Unlocking names the user, so only the entry of "a" goes and the single failure of "b" is
    // kept.
    EXPECT_EQ(zel_antiattack_unlocked_ip(table_, &a, "a"), 0u);
    EXPECT_EQ(Locked(a, "a"), 0u);
    EXPECT_EQ(Info(a, "b"), std::make_pair(1u, 0u));
}

// With one bucket every entry meets every lookup, so the NULL-user wildcard
// is seen on both sides.
TEST_F(IpLock, NullUserIsAWildcardWithinItsBucket) {
    Init(1, 10000, 2);
    const antiIpAddr a = V4("203.0.113.1");
    Add(a, nullptr);
    Add(a, "x");  // matches the NULL entry and names it
    EXPECT_EQ(Info(a, nullptr), std::make_pair(2u, 1u));
    EXPECT_EQ(Locked(a, "x"), 1u);
    // The entry now carries the name "x", so "y" no longer matches it, while a null user in the
    // query still does.
    EXPECT_EQ(Locked(a, "y"), 0u);
    EXPECT_EQ(Locked(a, nullptr), 1u);
}

TEST_F(IpLock, AddressesCompareByFamily) {
    Init(64, 10000, 2);
    antiIpAddr a = V4("192.0.2.1");
    antiIpAddr b = a;
    b.family = 0;  // any family but 1 is IPv4
    // IPv4 uses only the first four bytes. If the filler took part in choosing the bucket or in
    // the comparison, b would get its own entry and the count would stay at 1 instead of 2.
    std::memset(b.addr + 4, 0xAB, 12);
    Add(a);
    Add(b);
    EXPECT_EQ(Info(a), std::make_pair(2u, 1u));

    // IPv6 compares all 16 bytes; an IPv6 address is never an IPv4 one.
    const antiIpAddr v6a = V6("2001:db8:1:2::1");
    // Differs from v6a in the last byte only, so a comparison that stopped at the /64 prefix would
    // wrongly find it.
    const antiIpAddr v6b = V6("2001:db8:1:2::2");
    Add(v6a);
    EXPECT_EQ(Info(v6a), std::make_pair(1u, 0u));
    EXPECT_EQ(Info(v6b).second, 99u);
    antiIpAddr v6AsV4 = v6a;
    v6AsV4.family = 2;
    EXPECT_EQ(Info(v6AsV4).second, 99u);
}

TEST_F(IpLock, FullTableEvictsTheOldestUnlockedEntry) {
    Init(1, 10000, 5);
    const antiIpAddr a = V4("192.0.2.1");
    const antiIpAddr b = V6("2001:db8::b");
    Add(a);
    // Starts at a value the call does not produce here, so the 1 below must have been written by
    // it.
    unsigned evicted = 7;
    antiIpAddr out{};
    EXPECT_EQ(zel_antiattack_add_lock_ip(table_, &b, nullptr, &evicted, &out), 0u);
    EXPECT_EQ(evicted, 1u);
    EXPECT_TRUE(SameAddr(out, a));
    EXPECT_EQ(Info(a).second, 99u);
    EXPECT_EQ(Info(b), std::make_pair(1u, 0u));
}

// Locked addresses stay locked however many others fail; the oldest
// unlocked one goes first, and an expired entry makes room silently.
TEST_F(IpLock, LockedEntriesAreNeverEvicted) {
    // Three places and a limit of 2: the locked address fails at 0 ms, the unlocked ones at 10 and
    // 20. The loop lasts 50 ms, far less than the lock time, so nothing expires in it and each new
    // address has to push one out. From the third round on, that is an address from an earlier
    // round.
    Init(3, 10000, 2);
    const antiIpAddr locked = V4("10.0.0.1");
    const antiIpAddr older = V4("10.0.0.2");
    const antiIpAddr newer = V4("10.0.0.3");
    Add(locked);
    Add(locked);
    Advance(10);
    Add(older);
    Advance(10);
    Add(newer);
    for (int i = 0; i < 50; ++i) {
        const std::string ip = "172.16.0." + std::to_string(i);
        unsigned evicted = 0;
        antiIpAddr out{};
        const antiIpAddr x = V4(ip.c_str());
        ASSERT_EQ(zel_antiattack_add_lock_ip(table_, &x, nullptr, &evicted, &out), 0u);
        EXPECT_EQ(evicted, 1u);
        if (i == 0) {
            EXPECT_TRUE(SameAddr(out, older));
        } else if (i == 1) {
            EXPECT_TRUE(SameAddr(out, newer));
        }
        EXPECT_FALSE(SameAddr(out, locked));
        Advance(1);
    }
    EXPECT_EQ(Locked(locked), 1u);

    // Only locked entries left: the next address cannot be recorded.
    const antiIpAddr l2 = V4("10.0.0.4");
    const antiIpAddr l3 = V4("10.0.0.5");
    // Two failures each reach the limit. The first failure of each takes the place of an unlocked
    // address left by the loop, so the table ends up with three locked entries.
    for (const antiIpAddr* x : {&l2, &l2, &l3, &l3}) {
        ASSERT_EQ(Add(*x), 0u);
    }
    EXPECT_EQ(Locked(l2), 1u);
    EXPECT_EQ(Locked(l3), 1u);
    unsigned evicted = 7;
    const antiIpAddr refused = V4("10.0.0.9");
    EXPECT_EQ(zel_antiattack_add_lock_ip(table_, &refused, nullptr, &evicted, nullptr), 1u);
    EXPECT_EQ(evicted, 0u);
    EXPECT_EQ(Locked(locked), 1u);

    // Once the first locked entry expires, its place is free.
    Advance(10000);
    // The time is now 10070 ms. The first address last failed at 0 and has expired, while l2 and
    // l3 failed at 70 and stand at exactly 10000, which still counts as locked. Reusing an expired
    // place is not reported as an eviction, hence the 0.
    evicted = 7;
    EXPECT_EQ(zel_antiattack_add_lock_ip(table_, &refused, nullptr, &evicted, nullptr), 0u);
    EXPECT_EQ(evicted, 0u);
    EXPECT_EQ(Locked(locked), 0u);
    EXPECT_EQ(Locked(l2), 1u);
}

TEST_F(IpLock, RateCheckRefusesQueriesThatComeTooFast) {
    // The manual clock starts near zero: a first query is never refused.
    drem_seam::UseRealClock();
    // At 5 ms the clock is below the 1000 ms interval, so a last-query time of zero taken as real
    // would refuse the very first query.
    drem_seam::UseManualClock(5);
    Init(16, 60000, 1, 1000);
    const antiIpAddr a = V4("192.0.2.50");
    const antiIpAddr unknown = V4("192.0.2.51");
    Add(a);
    EXPECT_EQ(Locked(unknown, nullptr, 1), 0u);
    Advance(10);
    EXPECT_EQ(Locked(unknown, nullptr, 1), 1u);  // refused without a lookup
    EXPECT_EQ(Locked(unknown, nullptr, 0), 0u);  // unchecked queries pass
    // The interval runs from the last query that was let through, at 0 ms. The query at 999 is
    // refused and the one at 1000 passes, although only 1 ms has gone by since a refusal: refused
    // queries do not restart it.
    Advance(989);
    EXPECT_EQ(Locked(unknown, nullptr, 1), 1u);
    Advance(1);
    EXPECT_EQ(Locked(unknown, nullptr, 1), 0u);
    Advance(1000);
    // A full interval has passed since the last accepted query, so this 1 comes from the lock and
    // not from the rate check.
    EXPECT_EQ(Locked(a, nullptr, 1), 1u);
    EXPECT_EQ(Locked(a, nullptr, 2), 1u);  // only 1 asks for the rate check
}

struct Reported {
    std::vector<std::pair<antiIpAddr, std::string>> entries;
};
// The sweep's callback takes no context argument, so Collect finds its destination here. It must
// be set before a sweep is given Collect.
Reported* g_reported = nullptr;

void Collect(const antiIpAddr* addr, const char* user) {
    // Address and user are both copied, so the record does not depend on the entry the sweep is
    // removing.
    g_reported->entries.emplace_back(*addr, user != nullptr ? user : "<null>");
}

TEST_F(IpLock, SweepReportsEachExpiredEntryOnce) {
    // Eight places hold all seven entries, so none is lost to eviction. At the sweep, at 1100 ms,
    // the first six are 1100 ms old and past the lock time, while the late one is 500 ms old. None
    // has reached the limit of 3: unlocked entries expire too.
    Init(8, 1000, 3);
    std::vector<std::pair<antiIpAddr, const char*>> early;
    for (int i = 0; i < 6; ++i) {
        const std::string ip = "192.0.2." + std::to_string(i + 1);
        // The stored user pointers refer to string literals, so they stay valid after the loop.
        early.emplace_back(V4(ip.c_str()), i % 2 == 0 ? "even" : nullptr);
        Add(early.back().first, early.back().second);
    }
    const antiIpAddr lateV6 = V6("2001:db8::77");
    Advance(600);
    Add(lateV6, "late");
    Advance(500);

    Reported reported;
    g_reported = &reported;
    zel_antiattack_timed_unlock(table_, Collect);
    ASSERT_EQ(reported.entries.size(), early.size());
    for (const auto& [addr, user] : early) {
        int seen = 0;
        for (const auto& [raddr, ruser] : reported.entries) {
            if (SameAddr(raddr, addr)) {
                ++seen;
                EXPECT_EQ(ruser, user != nullptr ? user : "<null>");
            }
        }
        EXPECT_EQ(seen, 1);
        EXPECT_EQ(Info(addr).second, 99u);
    }
    EXPECT_EQ(Info(lateV6, "late"), std::make_pair(1u, 0u));

    reported.entries.clear();
    // With no time passed, a second sweep finds nothing, because the first one removed what it
    // reported.
    zel_antiattack_timed_unlock(table_, Collect);
    EXPECT_TRUE(reported.entries.empty());
    Advance(1000);
    // The callback is optional. The late entry is 1500 ms old by now.
    zel_antiattack_timed_unlock(table_, nullptr);
    EXPECT_EQ(Info(lateV6, "late").second, 99u);
    g_reported = nullptr;
}

TEST_F(IpLock, ReinitChangesSettingsAndKeepsEntries) {
    Init(8, 1000, 3);
    const antiIpAddr a = V4("192.0.2.9");
    Add(a);
    Add(a);
    antiIpLockTable* before = table_;
    // Init on a live handle takes the new lock time and limit but keeps the table, its entries and
    // its capacity: 999 is ignored and 8 stays.
    ASSERT_EQ(zel_antiattack_iplock_init(999, 50000, 2, 0, &table_), 0u);
    EXPECT_EQ(table_, before);
    EXPECT_EQ(table_->capacity, 8u);
    Advance(20000);  // past the old lock time, within the new one
    // Two failures already meet the new limit of 2, yet the entry is not locked: the limit is
    // applied when a failure is added, so the third one locks it.
    EXPECT_EQ(Info(a), std::make_pair(2u, 0u));
    Add(a);
    EXPECT_EQ(Locked(a), 1u);
}

// The host keeps its handle after uninit; init through it starts clean.
TEST_F(IpLock, InitAfterUninitStartsClean) {
    Init(8, 100000, 1);
    const antiIpAddr a = V4("192.0.2.200");
    Add(a);
    zel_antiattack_iplock_uninit(table_);
    // Unlike init on a live table, this one takes the new capacity. The lock time of 100000 ms has
    // not passed, so the 0 below shows that the old entry is gone.
    ASSERT_EQ(zel_antiattack_iplock_init(4, 100000, 1, 0, &table_), 0u);
    EXPECT_EQ(table_->capacity, 4u);
    EXPECT_EQ(Locked(a), 0u);
}

TEST_F(IpLock, ClockWrapKeepsLocksAndExpiry) {
    drem_seam::UseRealClock();
    drem_seam::UseManualClock(0x100000000ULL - 3000);
    // The lock starts 1000 ms before the wrap, at 4294966296. At clock value 3000 the unsigned
    // 32-bit difference is 4000, still below 5000; it is exactly 5000 at 4000, and the lock ends
    // at 4001.
    Init(16, 5000, 2, 1000);
    const antiIpAddr a = V4("192.0.2.33");
    Add(a);
    Advance(2000);
    Add(a);  // 1000 ms before the 32-bit clock wraps
    EXPECT_EQ(Locked(a, nullptr, 1), 1u);
    Advance(4000);  // 3000 ms after the wrap
    EXPECT_EQ(DREM_GetSysRunTime(), 3000u);
    EXPECT_EQ(Locked(a, nullptr, 1), 1u);  // the rate check also spans the wrap
    Advance(1000);
    EXPECT_EQ(Locked(a), 1u);
    Advance(1);
    EXPECT_EQ(Locked(a), 0u);
    EXPECT_EQ(Info(a).second, 99u);
}

TEST(IpLockArgs, RefusedArguments) {
    antiIpLockTable* table = nullptr;
    EXPECT_EQ(zel_antiattack_iplock_init(8, 1000, 3, 0, nullptr), 1u);
    EXPECT_EQ(zel_antiattack_iplock_init(0, 1000, 3, 0, &table), 1u);
    EXPECT_EQ(table, nullptr);
    ASSERT_EQ(zel_antiattack_iplock_init(8, 1000, 3, 0, &table), 0u);
    const antiIpAddr a = V4("192.0.2.1");
    unsigned evicted = 5;
    unsigned count = 5;
    EXPECT_EQ(zel_antiattack_add_lock_ip(nullptr, &a, nullptr, &evicted, nullptr), 1u);
    EXPECT_EQ(zel_antiattack_add_lock_ip(table, nullptr, nullptr, &evicted, nullptr), 1u);
    // With a missing table or address this query answers 0, not locked, whereas the other calls
    // return 1 for failure.
    EXPECT_EQ(zel_antiattack_is_ip_locked(nullptr, &a, 0, nullptr), 0u);
    EXPECT_EQ(zel_antiattack_is_ip_locked(table, nullptr, 1, nullptr), 0u);
    EXPECT_EQ(zel_antiattack_get_node_info_by_ip(nullptr, &a, nullptr, &count, nullptr), 1u);
    EXPECT_EQ(zel_antiattack_get_node_info_by_ip(table, nullptr, nullptr, &count, nullptr), 1u);
    EXPECT_EQ(zel_antiattack_get_node_info_by_ip(table, &a, nullptr, nullptr, nullptr), 1u);
    EXPECT_EQ(zel_antiattack_unlocked_ip(nullptr, &a, nullptr), 1u);
    EXPECT_EQ(zel_antiattack_unlocked_ip(table, nullptr, nullptr), 1u);
    // Unlocking an address that has no entry succeeds, although the lookup before it returned 1
    // for the same address.
    EXPECT_EQ(zel_antiattack_unlocked_ip(table, &a, nullptr), 0u);
    zel_antiattack_timed_unlock(nullptr, nullptr);
    EXPECT_EQ(zel_antiattack_add_lock_ip(table, &a, nullptr, nullptr, nullptr), 0u);
    // Both outputs may be null; the result alone then tells whether an entry exists.
    EXPECT_EQ(zel_antiattack_get_node_info_by_ip(table, &a, nullptr, nullptr, nullptr), 0u);
    zel_antiattack_iplock_uninit(table);
    zel_antiattack_iplock_uninit(nullptr);

    // The plus sign turns the lambda into a plain function pointer, which can be compared with the
    // one returned.
    auto logger = +[](const char*) {};
    EXPECT_EQ(zel_antiattack_register_logfunc(logger), logger);
    EXPECT_EQ(zel_antiattack_register_logfunc(nullptr), nullptr);
}

// Reference vector of the SipHash paper (key 00..0f, message 00..0e).
TEST(IpLockHash, SipHashMatchesTheReference) {
    uint8_t key[16];
    uint8_t msg[15];
    for (int i = 0; i < 16; ++i) {
        key[i] = static_cast<uint8_t>(i);
    }
    for (int i = 0; i < 15; ++i) {
        msg[i] = static_cast<uint8_t>(i);
    }
    // Fifteen bytes make one full 8-byte block and seven left over, which share the last block
    // with the length byte.
    EXPECT_EQ(SipHash24(key, msg, sizeof(msg)), 0xa129ca6149be45e5ULL);
    EXPECT_EQ(SipHash24(key, msg, 0), 0x726fdb47dd0e0e31ULL);
}

// Addresses of one IPv6 /64 spread over the buckets.
TEST(IpLockHash, OneSlash64SpreadsOverTheBuckets) {
    antiIpLockTable* table = nullptr;
    ASSERT_EQ(zel_antiattack_iplock_init(1024, 1000, 3, 0, &table), 0u);
    std::set<uint32_t> buckets;
    antiIpAddr a = V6("2001:db8:aa:bb::");
    for (uint32_t i = 0; i < 1024; ++i) {
        // Only the last four bytes change, so the /64 prefix is the same for all 1024 addresses.
        // BucketOf is asked directly and no entry is added.
        std::memcpy(a.addr + 12, &i, sizeof(i));
        buckets.insert(iplock::BucketOf(table, &a, nullptr));
    }
    // An even random spread of 1024 addresses over 1024 buckets would fill about 647 of them; 550
    // leaves room for chance.
    EXPECT_GT(buckets.size(), 550u);
    zel_antiattack_iplock_uninit(table);
}

}  // namespace
