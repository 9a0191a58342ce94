// IP lock table operations per second on full tables of 10,000 and 100,000
// entries, with addresses spread over IPv4 or all inside one IPv6 /64.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "zel/antiattack.h"

namespace {

// 3600 * 1000 is 3,600,000 ms, one hour. The locks have to outlast a run, because
// BM_SweepNothingExpired measures a sweep that finds nothing to release.
constexpr unsigned kLockMs = 3600 * 1000;
constexpr unsigned kMaxFail = 1000000;

enum Kind { kSpreadV4 = 0, kOneV6Slash64 = 1 };

std::vector<antiIpAddr> Addresses(Kind kind, size_t n, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::vector<antiIpAddr> out(n);
    for (antiIpAddr& a : out) {
        a = antiIpAddr{};
        if (kind == kSpreadV4) {
            a.family = 2;
            const uint32_t v = static_cast<uint32_t>(rng());
            std::memcpy(a.addr, &v, 4);
        } else {
            a.family = ZEL_ANTIATTACK_FAMILY_IPV6;
            const uint8_t prefix[8] = {0x20, 0x01, 0x0d, 0xb8, 0x12, 0x34, 0x56, 0x78};
            std::memcpy(a.addr, prefix, 8);
            const uint64_t low = rng();
            std::memcpy(a.addr + 8, &low, 8);
        }
    }
    return out;
}

struct FullTable {
    antiIpLockTable* table = nullptr;
    std::vector<antiIpAddr> stored;
    FullTable(Kind kind, size_t entries) {
        zel_antiattack_iplock_init(static_cast<unsigned>(entries), kLockMs, kMaxFail, 0, &table);
        stored = Addresses(kind, entries, 1);
        for (const antiIpAddr& a : stored) {
            zel_antiattack_add_lock_ip(table, &a, nullptr, nullptr, nullptr);
        }
    }
    ~FullTable() { zel_antiattack_iplock_uninit(table); }
};

void Shapes(benchmark::internal::Benchmark* b) {
    for (int64_t entries : {10000, 100000}) {
        for (int64_t kind : {kSpreadV4, kOneV6Slash64}) {
            b->Args({entries, kind});
        }
    }
    b->ArgNames({"entries", "v6"});
}

void BM_IsLocked(benchmark::State& state) {
    FullTable t(static_cast<Kind>(state.range(1)), static_cast<size_t>(state.range(0)));
    size_t i = 0;
    for (auto _ : state) {
        const antiIpAddr& a = t.stored[(i++ * 7919) % t.stored.size()];
        benchmark::DoNotOptimize(zel_antiattack_is_ip_locked(t.table, &a, 0, nullptr));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_IsLocked)->Apply(Shapes);

void BM_AddKnown(benchmark::State& state) {
    FullTable t(static_cast<Kind>(state.range(1)), static_cast<size_t>(state.range(0)));
    size_t i = 0;
    for (auto _ : state) {
        const antiIpAddr& a = t.stored[(i++ * 7919) % t.stored.size()];
        benchmark::DoNotOptimize(zel_antiattack_add_lock_ip(t.table, &a, nullptr, nullptr, nullptr));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_AddKnown)->Apply(Shapes);

// Every failure is a new address: the full table evicts one entry each time.
void BM_AddNewEvicting(benchmark::State& state) {
    const Kind kind = static_cast<Kind>(state.range(1));
    FullTable t(kind, static_cast<size_t>(state.range(0)));
    const std::vector<antiIpAddr> fresh = Addresses(kind, 1 << 20, 2);
    size_t i = 0;
    unsigned evicted = 0;
    antiIpAddr out{};
    for (auto _ : state) {
        const antiIpAddr& a = fresh[i++ & (fresh.size() - 1)];
        benchmark::DoNotOptimize(zel_antiattack_add_lock_ip(t.table, &a, nullptr, &evicted, &out));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_AddNewEvicting)->Apply(Shapes);

void BM_SweepNothingExpired(benchmark::State& state) {
    FullTable t(static_cast<Kind>(state.range(1)), static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        zel_antiattack_timed_unlock(t.table, nullptr);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SweepNothingExpired)->Apply(Shapes)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
