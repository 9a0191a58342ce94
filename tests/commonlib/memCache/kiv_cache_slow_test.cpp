#include "zel/cache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::shared_ptr<void> Value(int v) {
    return std::make_shared<int>(v);
}

int ValueOf(const std::shared_ptr<void>& p) {
    return p ? *static_cast<int*>(p.get()) : -1;
}

// Holds the worker inside a task until released: a value whose deleter
// blocks runs on the worker when the cache drops its last reference.
class WorkerGate {
public:
    std::shared_ptr<void> BlockingValue() {
        return std::shared_ptr<void>(new int(0), [this](void* p) {
            entered_.set_value();
            released_.wait();
            delete static_cast<int*>(p);
        });
    }
    void WaitEntered() { enteredFuture_.wait(); }
    void Release() { release_.set_value(); }

private:
    std::promise<void> entered_;
    std::future<void> enteredFuture_ = entered_.get_future();
    std::promise<void> release_;
    std::shared_future<void> released_ = release_.get_future().share();
};

struct Outcome {
    int code = -1;
    Clock::duration waited{};
};

template <typename Op>
std::future<Outcome> Timed(Op op) {
    return std::async(std::launch::async, [op] {
        Outcome o;
        const auto start = Clock::now();
        o.code = op();
        o.waited = Clock::now() - start;
        return o;
    });
}

// A worker held past 3 seconds answers every waiting caller with 3 after 3
// seconds; their operations still take effect later, in queue order.
TEST(KIVCacheTimeout, BlockedWorkerTimesOutCallersAndKeepsTheirOrder) {
    KIVCache& cache = KIVCache::GetInstance();
    WorkerGate gate;
    ASSERT_EQ(cache.Put("blocker", gate.BlockingValue()), 0);

    // Overwriting the blocker drops its last reference on the worker.
    auto first = Timed([&] { return cache.Put("blocker", Value(1)); });
    gate.WaitEntered();
    // The second caller queues before the third: its thread is running and
    // about to call, and 200 ms are left for the call to reach the queue.
    std::promise<void> secondRuns;
    auto second = Timed([&] {
        secondRuns.set_value();
        return cache.Put("k", Value(2));
    });
    ASSERT_EQ(secondRuns.get_future().wait_for(10s), std::future_status::ready);
    std::this_thread::sleep_for(200ms);
    auto third = Timed([&] { return cache.Put("k", Value(3)); });
    auto fourth = Timed([&] {
        std::shared_ptr<void> out = Value(99);
        const int code = cache.Get("blocker", &out);
        return out == nullptr ? code : -2;
    });
    for (auto* f : {&first, &second, &third, &fourth}) {
        const Outcome o = f->get();
        EXPECT_EQ(o.code, 3);
        EXPECT_GE(o.waited, 2900ms);
        EXPECT_LT(o.waited, 6s);
    }
    gate.Release();

    std::shared_ptr<void> out;
    ASSERT_EQ(cache.Get("k", &out), 0);
    EXPECT_EQ(ValueOf(out), 3);
    ASSERT_EQ(cache.Get("blocker", &out), 0);
    EXPECT_EQ(ValueOf(out), 1);
}

}  // namespace
