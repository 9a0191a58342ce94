/*
 * Tests the cache through its public calls, then the thread pool and task queue beneath it. The
 * public tests share the one instance from GetInstance, so entries outlive a test and each test
 * uses keys of its own or resets the cache. A call becomes a task for a worker, and its result
 * code comes back through a future that Await reads. The pool tests hold a worker inside a task or
 * count threads by name to check the order of stopping, refusing and joining.
 */
#include "zel/cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "commonlib/memCache/kiv_cache_impl.h"
#include "support/thread_count.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The shared_ptr<void> keeps the deleter for int from make_shared, so the value is released
// properly although its type is hidden.
std::shared_ptr<void> Value(int v) {
    return std::make_shared<int>(v);
}

// Gives -1 for an empty pointer; any other pointer must come from Value, since the cast is not
// checked.
int ValueOf(const std::shared_ptr<void>& p) {
    return p ? *static_cast<int*>(p.get()) : -1;
}

// Has to equal the name the workers give themselves, otherwise the counts below stay at zero.
constexpr const char* kWorkerName = "KIVCacheWorker";

size_t WorkerCount() {
    return static_cast<size_t>(count_threads_named(kWorkerName));
}

// Joined workers, once the kernel has reaped them.
size_t JoinedWorkerCount() {
    return static_cast<size_t>(settle_threads_named(kWorkerName, 0));
}

// Workers name themselves once running.
void ExpectWorkers(size_t n) {
    // A thread just created may not carry its name yet, so the count is polled for up to five
    // seconds. The final check then reports the real number if it never matched.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (WorkerCount() != n && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(WorkerCount(), n);
}

TEST(KIVCache, PutThenGetGivesTheSameObject) {
    KIVCache& cache = KIVCache::GetInstance();
    EXPECT_EQ(&cache, &KIVCache::GetInstance());
    auto stored = Value(7);
    ASSERT_EQ(cache.Put("a", stored), 0);
    std::shared_ptr<void> out;
    ASSERT_EQ(cache.Get("a", &out), 0);
    EXPECT_EQ(out.get(), stored.get());

    ASSERT_EQ(cache.Put("a", Value(8)), 0);
    ASSERT_EQ(cache.Get("a", &out), 0);
    EXPECT_EQ(ValueOf(out), 8);
}

TEST(KIVCache, MissingKeyClearsTheOutput) {
    KIVCache& cache = KIVCache::GetInstance();
    // Starts out non-null, so the test can see that a miss clears it.
    std::shared_ptr<void> out = Value(1);
    EXPECT_EQ(cache.Get("never stored", &out), 1);
    EXPECT_EQ(out, nullptr);
}

TEST(KIVCache, DeleteRemovesOnlyThatKey) {
    KIVCache& cache = KIVCache::GetInstance();
    ASSERT_EQ(cache.Put("d1", Value(1)), 0);
    ASSERT_EQ(cache.Put("d2", Value(2)), 0);
    EXPECT_EQ(cache.Delete("d1"), 0);
    // Deleting a key that is already gone also succeeds.
    EXPECT_EQ(cache.Delete("d1"), 0);
    std::shared_ptr<void> out;
    EXPECT_EQ(cache.Get("d1", &out), 1);
    EXPECT_EQ(cache.Get("d2", &out), 0);
    EXPECT_EQ(ValueOf(out), 2);
}

TEST(KIVCache, DeleteByPrefixMatch) {
    KIVCache& cache = KIVCache::GetInstance();
    // "user" is shorter than the prefix and "admin_user_1" holds it only in the middle, so both
    // must survive; "user_" equals the prefix and must go.
    const char* keys[] = {"user_1", "user_22", "user", "admin_user_1", "user_"};
    for (const char* k : keys) {
        ASSERT_EQ(cache.Put(k, Value(1)), 0);
    }
    // An empty prefix would match each key, so it is refused with 1 and nothing is removed.
    EXPECT_EQ(cache.DeleteByPrefixMatch(""), 1);
    std::shared_ptr<void> out;
    for (const char* k : keys) {
        EXPECT_EQ(cache.Get(k, &out), 0) << k;
    }
    EXPECT_EQ(cache.DeleteByPrefixMatch("user_"), 0);
    struct Case {
        const char* key;
        int code;
    } after[] = {{"user_1", 1}, {"user_22", 1}, {"user_", 1}, {"user", 0}, {"admin_user_1", 0}};
    for (const Case& c : after) {
        EXPECT_EQ(cache.Get(c.key, &out), c.code) << c.key;
    }
}

TEST(KIVCache, ResetEmptiesTheCacheAndReleasesValues) {
    KIVCache& cache = KIVCache::GetInstance();
    std::weak_ptr<void> watched;
    for (int i = 0; i < 1000; ++i) {
        auto v = Value(i);
        // Watches one value without owning it. The local v ends with the round, after which only
        // the cache keeps the object alive.
        if (i == 0) {
            watched = v;
        }
        ASSERT_EQ(cache.Put(std::string("r").append(std::to_string(i)), v), 0);
    }
    EXPECT_FALSE(watched.expired());
    EXPECT_EQ(cache.Reset(), 0);
    // Checked right after Reset returns: the values must be released before the caller gets its
    // answer, not some time later.
    EXPECT_TRUE(watched.expired());
    std::shared_ptr<void> out;
    EXPECT_EQ(cache.Get("r0", &out), 1);
    EXPECT_EQ(cache.Get("r999", &out), 1);
    ASSERT_EQ(cache.Put("after", Value(5)), 0);
    EXPECT_EQ(cache.Get("after", &out), 0);
}

TEST(KIVCache, SixteenThreadsSeeTheirOwnWritesInOrder) {
    KIVCache& cache = KIVCache::GetInstance();
    constexpr int kThreads = 16;
    constexpr int kRounds = 200;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // The closing underscore keeps prefixes apart: without it, deleting by "t1" would also
            // remove the keys of threads 10 to 15.
            const std::string mine = std::string("t").append(std::to_string(t)).append("_");
            std::shared_ptr<void> out;
            for (int i = 0; i < kRounds; ++i) {
                const std::string key = mine + std::to_string(i % 10);
                // i stays below 200, so t * 100000 + i is different for each thread and round, and
                // a value from elsewhere cannot pass for this one.
                bool ok = cache.Put(key, Value(t * 100000 + i)) == 0;
                ok = ok && cache.Get(key, &out) == 0 && ValueOf(out) == t * 100000 + i;
                // Written by all threads, so its value is not compared here; only the call has to
                // succeed.
                ok = ok && cache.Put("shared", Value(i)) == 0;
                // Rounds 49, 99, 149 and 199 clear the thread's own keys. This test comes first,
                // so round 49, also a multiple of 7, takes this branch.
                if (i % 50 == 49) {
                    ok = ok && cache.DeleteByPrefixMatch(mine) == 0 && cache.Get(key, &out) == 1;
                } else if (i % 7 == 0) {
                    ok = ok && cache.Delete(key) == 0 && cache.Get(key, &out) == 1;
                }
                if (!ok) {
                    failures.fetch_add(1);
                }
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_EQ(failures.load(), 0);
    std::shared_ptr<void> out;
    EXPECT_EQ(cache.Get("shared", &out), 0);
    EXPECT_GE(ValueOf(out), 0);
}

// ---------------------------------------------------------------- pool and shutdown

TEST(KIVCachePool, StopDropsPendingTasksAndTheirWaitersHear3) {
    KIVCacheThreadPool pool(1);
    ASSERT_TRUE(pool.Running());
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Occupies the only worker until release is set, so tasks pushed after it stay in the queue.
    KIVCacheTask blocker([&] {
        entered.set_value();
        released.wait();
        KIVCacheResponse r;
        r.m_code = 42;
        return r;
    });
    auto blockerDone = blocker.get_future();
    ASSERT_TRUE(pool.Push(std::move(blocker)));
    // Waits until the worker is inside the blocker. If Stop came earlier, the blocker could be
    // dropped with the pending tasks.
    entered.get_future().wait();

    std::atomic<int> ran{0};
    std::vector<std::future<KIVCacheResponse>> pending;
    for (int i = 0; i < 5; ++i) {
        KIVCacheTask task([&] {
            ran.fetch_add(1);
            return KIVCacheResponse{};
        });
        pending.push_back(task.get_future());
        ASSERT_TRUE(pool.Push(std::move(task)));
    }

    // Stopped from another thread because the running task ends only after release is set further
    // down; waiting for it here could hang the test.
    std::thread stopper([&] { pool.Stop(); });
    // Running turning false shows that the stop has begun, and the push below has to be refused
    // from then on.
    while (pool.Running()) {
        std::this_thread::yield();
    }
    KIVCacheTask late([] { return KIVCacheResponse{}; });
    auto lateFuture = late.get_future();
    EXPECT_FALSE(pool.Push(std::move(late)));
    late = KIVCacheTask();  // the refused task is dropped as DoTask drops it
    release.set_value();
    stopper.join();

    EXPECT_EQ(blockerDone.get().m_code, 42);  // the running task finished
    EXPECT_EQ(ran.load(), 0);
    // Code 3 also stands for a caller that waited too long, so the time matters too: under a
    // second for the six futures shows that dropped tasks answer at once.
    const auto start = Clock::now();
    for (auto& f : pending) {
        EXPECT_EQ(KIVCache::KIVCacheImpl::Await(f).m_code, 3);
    }
    EXPECT_EQ(KIVCache::KIVCacheImpl::Await(lateFuture).m_code, 3);
    EXPECT_LT(Clock::now() - start, 1s);
}

TEST(KIVCachePool, TasksRunInQueueOrderOnSeveralWorkersUntilStopped) {
    // The counts cover the whole process, so no other worker may be alive when this test starts.
    ExpectWorkers(0);
    {
        KIVCacheThreadPool pool(4);
        ExpectWorkers(4);
        std::atomic<int> ran{0};
        std::vector<std::future<KIVCacheResponse>> done;
        for (int i = 0; i < 100; ++i) {
            // i is copied because it changes with each round. ran is a reference, so the tasks
            // must be done before the block ends, which the waiting loop below sees to.
            KIVCacheTask task([&ran, i] {
                ran.fetch_add(1);
                KIVCacheResponse r;
                r.m_code = i;
                return r;
            });
            done.push_back(task.get_future());
            ASSERT_TRUE(pool.Push(std::move(task)));
        }
        for (int i = 0; i < 100; ++i) {
            // Each future returns the number of its own task, whichever worker ran it.
            EXPECT_EQ(KIVCache::KIVCacheImpl::Await(done[static_cast<size_t>(i)]).m_code, i);
        }
        EXPECT_EQ(ran.load(), 100);
    }
    EXPECT_EQ(JoinedWorkerCount(), 0u);  // every worker was joined
}

TEST(KIVCachePool, ImplementationJoinsItsWorkerWhenDestroyed) {
    ExpectWorkers(0);
    auto impl = std::make_unique<KIVCache::KIVCacheImpl>();
    ExpectWorkers(1);
    std::weak_ptr<void> watched;
    {
        // The inner block drops the local reference, so the value lives on only through the cache.
        auto v = Value(1);
        watched = v;
        ASSERT_EQ(impl->Put("x", v), 0);
    }
    impl.reset();
    EXPECT_EQ(JoinedWorkerCount(), 0u);
    // Destroying the implementation must release the stored values as well as end its thread.
    EXPECT_TRUE(watched.expired());
}

TEST(KIVCacheQueue, StoppedQueueRefusesAndHandsOutNothing) {
    KIVCacheTaskQueue queue;
    KIVCacheTask a([] { return KIVCacheResponse{}; });
    EXPECT_TRUE(queue.Push(std::move(a)));
    EXPECT_EQ(queue.Size(), 1u);
    queue.Stop();
    KIVCacheTask b([] { return KIVCacheResponse{}; });
    // A refused push must not consume its argument, even though it is passed with std::move.
    EXPECT_FALSE(queue.Push(std::move(b)));
    EXPECT_TRUE(b.valid());  // left with the caller
    EXPECT_EQ(queue.Size(), 1u);
    // One task is still queued, but after Stop it is not handed out, and Pop returns empty instead
    // of waiting.
    EXPECT_FALSE(queue.Pop().has_value());
}

TEST(KIVCacheQueue, PopWaitsForAPush) {
    KIVCacheTaskQueue queue;
    auto popped = std::async(std::launch::async, [&] { return queue.Pop().has_value(); });
    // A timeout here means that Pop is still blocked on the empty queue rather than returning
    // nothing.
    EXPECT_EQ(popped.wait_for(50ms), std::future_status::timeout);
    KIVCacheTask a([] { return KIVCacheResponse{}; });
    ASSERT_TRUE(queue.Push(std::move(a)));
    EXPECT_TRUE(popped.get());
    EXPECT_EQ(queue.Size(), 0u);
}

}  // namespace
