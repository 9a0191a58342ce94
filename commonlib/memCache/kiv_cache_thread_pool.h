// Worker threads that run the cache's tasks in queue order.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "commonlib/memCache/kiv_cache_task_queue.h"

class KIVCacheThreadPool {
public:
    // As many workers as the hardware runs threads, at least 4 when unknown.
    KIVCacheThreadPool();
    explicit KIVCacheThreadPool(int threads);
    // Stops and joins the workers.
    ~KIVCacheThreadPool();
    KIVCacheThreadPool(const KIVCacheThreadPool&) = delete;
    KIVCacheThreadPool& operator=(const KIVCacheThreadPool&) = delete;

    bool Start(int threads);
    // False once stopped (or never started): the task is dropped.
    bool Push(KIVCacheTask&& task);
    // Clears the running flag, wakes and joins the workers (a task running
    // at that moment is finished first), then destroys the queue with the
    // tasks still in it.
    void Stop();
    bool Running() const { return m_running.load(); }

private:
    void Worker();

    std::vector<std::thread> m_threads;
    std::atomic<bool> m_running{false};
    std::mutex m_mutex;
    std::unique_ptr<KIVCacheTaskQueue> m_queue;
};
