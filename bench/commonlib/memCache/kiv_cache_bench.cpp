// Cache operations per second and their latency percentiles, from 1 to 16
// calling threads, beside a mutex-guarded std::unordered_map doing the same
// work on the caller's thread.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "zel/cache.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kKeys = 1024;

std::vector<std::string> Keys(int thread) {
    std::vector<std::string> keys;
    for (int i = 0; i < kKeys; ++i) {
        keys.push_back("session_" + std::to_string(thread) + "_" + std::to_string(i));
    }
    return keys;
}

class Latencies {
public:
    Latencies() { ns_.reserve(1 << 20); }
    template <typename Op>
    void Time(Op op) {
        const auto start = Clock::now();
        op();
        ns_.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
    }
    void Report(benchmark::State& state) {
        if (ns_.empty()) {
            return;
        }
        std::sort(ns_.begin(), ns_.end());
        auto at = [&](double q) { return ns_[static_cast<size_t>(q * static_cast<double>(ns_.size() - 1))]; };
        state.counters["p50_ns"] = benchmark::Counter(at(0.50), benchmark::Counter::kAvgThreads);
        state.counters["p99_ns"] = benchmark::Counter(at(0.99), benchmark::Counter::kAvgThreads);
        state.counters["ops"] = benchmark::Counter(static_cast<double>(ns_.size()), benchmark::Counter::kIsRate);
    }

private:
    std::vector<double> ns_;
};

// Put then Get of the same key: two tasks through the worker.
void BM_KIVCachePutGet(benchmark::State& state) {
    KIVCache& cache = KIVCache::GetInstance();
    const std::vector<std::string> keys = Keys(state.thread_index());
    const auto value = std::make_shared<int>(1);
    Latencies lat;
    std::shared_ptr<void> out;
    int i = 0;
    for (auto _ : state) {
        const std::string& key = keys[static_cast<size_t>(i++ % kKeys)];
        lat.Time([&] { benchmark::DoNotOptimize(cache.Put(key, value)); });
        lat.Time([&] { benchmark::DoNotOptimize(cache.Get(key, &out)); });
    }
    lat.Report(state);
}
BENCHMARK(BM_KIVCachePutGet)->ThreadRange(1, 16)->UseRealTime();

std::mutex g_mapMutex;
// Lives across runs and is not cleared, so later runs find keys left by earlier ones. With 16
// threads it holds up to 16 * 1024 = 16,384 entries.
std::unordered_map<std::string, std::shared_ptr<void>> g_map;

void BM_LockedMapPutGet(benchmark::State& state) {
    const std::vector<std::string> keys = Keys(state.thread_index());
    const auto value = std::make_shared<int>(1);
    Latencies lat;
    std::shared_ptr<void> out;
    int i = 0;
    for (auto _ : state) {
        const std::string& key = keys[static_cast<size_t>(i++ % kKeys)];
        lat.Time([&] {
            std::lock_guard<std::mutex> lock(g_mapMutex);
            g_map[key] = value;
        });
        lat.Time([&] {
            std::lock_guard<std::mutex> lock(g_mapMutex);
            auto it = g_map.find(key);
            out = it != g_map.end() ? it->second : nullptr;
        });
    }
    lat.Report(state);
}
BENCHMARK(BM_LockedMapPutGet)->ThreadRange(1, 16)->UseRealTime();

// The floor of any design that runs the work on another thread: one empty
// hand-off to a waiting thread and back per operation.
void BM_BareThreadHandoff(benchmark::State& state) {
    std::mutex m;
    std::condition_variable cv;
    bool request = false;
    bool done = false;
    bool quit = false;
    std::thread worker([&] {
        std::unique_lock<std::mutex> lock(m);
        for (;;) {
            cv.wait(lock, [&] { return request || quit; });
            if (quit) {
                return;
            }
            request = false;
            done = true;
            cv.notify_all();
        }
    });
    Latencies lat;
    for (auto _ : state) {
        lat.Time([&] {
            std::unique_lock<std::mutex> lock(m);
            request = true;
            cv.notify_all();
            cv.wait(lock, [&] { return done; });
            done = false;
        });
    }
    {
        std::lock_guard<std::mutex> lock(m);
        quit = true;
    }
    cv.notify_all();
    worker.join();
    lat.Report(state);
}
BENCHMARK(BM_BareThreadHandoff)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
