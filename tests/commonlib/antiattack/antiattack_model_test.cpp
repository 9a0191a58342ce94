// Random operation sequences on the IP lock table, checked step by step
// against a plain model of what the table promises.
#include "zel/antiattack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/os_adapter/drem_os.h"
#include "platform/os_adapter/drem_os_seam.h"

namespace {

// The model compares pool indexes instead of raw addresses, so the noise bytes in IPv4 records
// cannot affect its idea of equality.
struct Key {
    int addr;  // index into the address pool
    int user;  // index into the user names, -1 for NULL
    bool operator==(const Key&) const = default;
};

struct ModelEntry {
    Key key;
    uint32_t failures;
    bool locked;
    uint32_t lastFail;
    // Kept apart from lastFail because the clock often stands still between steps: several
    // failures can share one millisecond, and eviction still needs a strict order.
    uint64_t order;  // when its last failure was recorded
};

// What the table promises: entries whose last failure is older than the
// lock time are gone; a full table drops the unlocked entry with the oldest
// failure, never a locked one.
class Model {
public:
    Model(uint32_t capacity, uint32_t lockTime, uint32_t maxFail)
        : capacity_(capacity), lockTime_(lockTime), maxFail_(maxFail) {}

    // The 32-bit unsigned difference stays right when the clock wraps: a failure at 0xFFFFFFF0
    // seen at 0x10 is 32 ms old. An age equal to the lock time still counts as live.
    bool Live(const ModelEntry& e, uint32_t now) const { return static_cast<uint32_t>(now - e.lastFail) <= lockTime_; }

    // Expired entries are skipped, so an old entry may sit beside a new one with the same key, but
    // at most one of them is live. The pointer holds only until entries_ changes.
    ModelEntry* Find(const Key& k, uint32_t now) {
        for (ModelEntry& e : entries_) {
            if (e.key == k && Live(e, now)) {
                return &e;
            }
        }
        return nullptr;
    }

    // {result, evicted key}
    std::pair<unsigned, std::optional<Key>> Add(const Key& k, uint32_t now) {
        // A repeated failure needs no room, so it succeeds even in a full table. It also renews
        // the lock time and makes the entry the last in line for eviction.
        if (ModelEntry* e = Find(k, now)) {
            ++e->failures;
            e->locked = e->locked || e->failures >= maxFail_;
            e->lastFail = now;
            e->order = ++clock_;
            return {0, std::nullopt};
        }
        // Expired entries stay in the model until a sweep: the table may
        // still hold (and report) them, but they take no room.
        std::optional<Key> evicted;
        const auto live =
            std::count_if(entries_.begin(), entries_.end(), [&](const ModelEntry& e) { return Live(e, now); });
        if (static_cast<uint32_t>(live) >= capacity_) {
            auto victim = entries_.end();
            for (auto it = entries_.begin(); it != entries_.end(); ++it) {
                // Expired entries are passed over here because they were not counted as taking
                // room; evicting one would free nothing.
                if (Live(*it, now) && !it->locked && (victim == entries_.end() || it->order < victim->order)) {
                    victim = it;
                }
            }
            // Every live entry is locked, so the new failure is refused and leaves no trace in the
            // model.
            if (victim == entries_.end()) {
                return {1, std::nullopt};
            }
            evicted = victim->key;
            entries_.erase(victim);
        }
        // The first failure already locks when maxFail_ is 1; with the 3 used below, it takes the
        // third.
        entries_.push_back({k, 1, 1 >= maxFail_, now, ++clock_});
        return {0, evicted};
    }

    // The entry is removed as a whole, not just its lock, so the next failure of that key counts
    // from 1 again.
    void Unlock(const Key& k, uint32_t now) {
        std::erase_if(entries_, [&](const ModelEntry& e) { return e.key == k && Live(e, now); });
    }

    bool WasExpired(const Key& k, uint32_t now) const {
        for (const ModelEntry& e : entries_) {
            if (e.key == k && !Live(e, now)) {
                return true;
            }
        }
        return false;
    }

    void DropExpired(uint32_t now) {
        std::erase_if(entries_, [&](const ModelEntry& e) { return !Live(e, now); });
    }

private:
    uint32_t capacity_;
    uint32_t lockTime_;
    uint32_t maxFail_;
    uint64_t clock_ = 0;
    std::vector<ModelEntry> entries_;
};

struct Scenario {
    const char* name;
    unsigned capacity;
    int addresses;
    bool withUsers;
    uint64_t clockStart;
    unsigned seed;
};

class IpLockModel : public ::testing::TestWithParam<Scenario> {};

const char* const kUsers[] = {"alice", "bob", "carol"};

struct SweepLog {
    std::vector<std::pair<antiIpAddr, std::string>> seen;
};
// The sweep callback has no argument for caller data, so the log is reached through this global.
// It is set just around the sweep call.
SweepLog* g_sweep = nullptr;

void OnSweep(const antiIpAddr* addr, const char* user) {
    // A null user becomes an empty string, which matches no entry of kUsers and so maps back to
    // user -1 in the test.
    g_sweep->seen.emplace_back(*addr, user != nullptr ? user : "");
}

TEST_P(IpLockModel, TableAgreesWithTheModel) {
    const Scenario& s = GetParam();
    constexpr uint32_t kLockTime = 5000;
    constexpr uint32_t kMaxFail = 3;
    drem_seam::UseManualClock(s.clockStart);
    // Taken before the table exists, so that the comparison after uninit covers everything the
    // table allocated.
    const size_t liveBefore = DREM_MemLiveBlocks();
    std::mt19937 rng(s.seed);

    // A pool of IPv4 and IPv6 addresses, some IPv6 sharing one /64.
    std::vector<antiIpAddr> pool;
    for (int i = 0; i < s.addresses; ++i) {
        antiIpAddr a{};
        if (i % 3 == 0) {
            a.family = ZEL_ANTIATTACK_FAMILY_IPV6;
            // The prefix depends on i % 2, so addresses 0 and 6 share one /64 and 3 and 9 share
            // another. The last byte keeps them distinct, which shows up a table that looks at the
            // prefix alone.
            const uint8_t prefix[8] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, static_cast<uint8_t>(i % 2)};
            std::memcpy(a.addr, prefix, 8);
            a.addr[15] = static_cast<uint8_t>(i);
        } else {
            a.family = 2;
            const uint8_t v4[4] = {10, 0, static_cast<uint8_t>(i / 256), static_cast<uint8_t>(i % 256)};
            std::memcpy(a.addr, v4, 4);
        }
        pool.push_back(a);
    }
    // IPv4 records carry noise after their 4 address bytes, and any family
    // value but 1.
    auto record = [&](int index) {
        // Works on a copy: the pool keeps the plain form that indexOf compares against.
        antiIpAddr a = pool[static_cast<size_t>(index)];
        if (a.family != ZEL_ANTIATTACK_FAMILY_IPV6) {
            a.family = rng() % 2 == 0 ? 2 : 0;
            for (int b = 4; b < 16; ++b) {
                a.addr[b] = static_cast<uint8_t>(rng());
            }
        }
        return a;
    };
    auto indexOf = [&](const antiIpAddr& a) {
        for (size_t i = 0; i < pool.size(); ++i) {
            const bool v6 = pool[i].family == ZEL_ANTIATTACK_FAMILY_IPV6;
            // Compares 4 bytes for IPv4 and 16 for IPv6, and first requires the same kind, since
            // the noise makes the rest of an IPv4 record meaningless.
            if (v6 == (a.family == ZEL_ANTIATTACK_FAMILY_IPV6) && std::memcmp(pool[i].addr, a.addr, v6 ? 16 : 4) == 0) {
                return static_cast<int>(i);
            }
        }
        return -1;
    };

    antiIpLockTable* table = nullptr;
    ASSERT_EQ(zel_antiattack_iplock_init(s.capacity, kLockTime, kMaxFail, 0, &table), 0u);
    Model model(s.capacity, kLockTime, kMaxFail);

    for (int step = 0; step < 20000; ++step) {
        // Braces evaluate their parts from left to right, so the address is drawn before the user
        // and a seed gives the same sequence each time.
        const Key k{static_cast<int>(rng() % pool.size()), s.withUsers ? static_cast<int>(rng() % 3) : -1};
        const char* user = k.user < 0 ? nullptr : kUsers[k.user];
        const antiIpAddr a = record(k.addr);
        // Time moves only in the last branch, so the model and the table work with the same now
        // within a step.
        const uint32_t now = DREM_GetSysRunTime();
        // Of 100 draws, 40 add a failure, 20 ask for the lock, 15 read the counters, 7 unlock, 3
        // sweep and 15 advance the clock.
        const unsigned op = rng() % 100;
        SCOPED_TRACE("step " + std::to_string(step) + " op " + std::to_string(op));
        if (op < 40) {
            // Neither 0 nor 1, so the check below fails if the call leaves the output unwritten.
            unsigned evicted = 9;
            antiIpAddr out{};
            const unsigned rc = zel_antiattack_add_lock_ip(table, &a, user, &evicted, &out);
            const auto [want, victim] = model.Add(k, now);
            ASSERT_EQ(rc, want);
            ASSERT_EQ(evicted, victim.has_value() ? 1u : 0u);
            if (victim) {
                ASSERT_EQ(indexOf(out), victim->addr);
            }
        } else if (op < 60) {
            const ModelEntry* e = model.Find(k, now);
            ASSERT_EQ(zel_antiattack_is_ip_locked(table, &a, 0, user), e != nullptr && e->locked ? 1u : 0u);
        } else if (op < 75) {
            unsigned count = 0;
            unsigned locked = 0;
            const ModelEntry* e = model.Find(k, now);
            ASSERT_EQ(zel_antiattack_get_node_info_by_ip(table, &a, user, &count, &locked), e != nullptr ? 0u : 1u);
            if (e != nullptr) {
                ASSERT_EQ(count, e->failures);
                ASSERT_EQ(locked, e->locked ? 1u : 0u);
            }
        } else if (op < 82) {
            // Returns 0 even if the key has no entry, so the result is not compared with the
            // model.
            ASSERT_EQ(zel_antiattack_unlocked_ip(table, &a, user), 0u);
            model.Unlock(k, now);
        } else if (op < 85) {
            // Only expired entries are reported, each at most once; some may
            // already have been dropped quietly by a lookup.
            SweepLog log;
            g_sweep = &log;
            zel_antiattack_timed_unlock(table, OnSweep);
            g_sweep = nullptr;
            std::vector<Key> reported;
            for (const auto& [addr, name] : log.seen) {
                int u = -1;
                for (int i = 0; i < 3; ++i) {
                    u = name == kUsers[i] ? i : u;
                }
                const Key rk{indexOf(addr), u};
                // The model has not dropped its expired entries yet, so it can still confirm them.
                // A live or unknown key fails here, as does an address that indexOf maps to -1.
                ASSERT_TRUE(model.WasExpired(rk, now));
                ASSERT_EQ(std::count(reported.begin(), reported.end(), rk), 0);
                reported.push_back(rk);
            }
            // After a sweep the table must hold no expired entry, so a key reported again later
            // needs a new failure first.
            model.DropExpired(now);
        } else {
            // Steps of 0 to 1499 ms average about 750, so an entry that is not renewed outlives
            // the 5000 ms after roughly seven advances. That keeps live and expired entries mixed.
            drem_seam::AdvanceClock(rng() % 1500);
        }
    }
    zel_antiattack_iplock_uninit(table);
    EXPECT_EQ(DREM_MemLiveBlocks(), liveBefore);
    drem_seam::UseRealClock();
}

// In each scenario there are more keys than places, for example 16 addresses times 3 users for 8
// places, so eviction and refusal do occur. The two Wrap scenarios start 20000 and 7000 ms before
// the 32-bit clock overflows, and cross that point early in the run.
INSTANTIATE_TEST_SUITE_P(Sequences, IpLockModel,
                         ::testing::Values(Scenario{"OneEntry", 1, 4, false, 1000, 1},
                                           Scenario{"SmallNoUsers", 8, 24, false, 1000, 2},
                                           Scenario{"SmallUsers", 8, 16, true, 1000, 3},
                                           Scenario{"RoomyUsers", 64, 40, true, 1000, 4},
                                           Scenario{"WrapNoUsers", 16, 40, false, 0x100000000ULL - 20000, 5},
                                           Scenario{"WrapUsers", 5, 12, true, 0x100000000ULL - 7000, 6}),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

}  // namespace
