// The cache pool's task queue: first in, first out, until stopped.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <string>

struct KIVCacheResponse {
    int m_code = 0;
    std::string m_info;
    std::string m_extra;
    std::shared_ptr<void> m_value;
};

using KIVCacheTask = std::packaged_task<KIVCacheResponse()>;

class KIVCacheTaskQueue {
public:
    KIVCacheTaskQueue() = default;
    // Stops the queue; tasks still queued are destroyed without running,
    // which their waiters see as a broken promise.
    ~KIVCacheTaskQueue();
    KIVCacheTaskQueue(const KIVCacheTaskQueue&) = delete;
    KIVCacheTaskQueue& operator=(const KIVCacheTaskQueue&) = delete;

    // False once stopped; the task is then left with the caller.
    bool Push(KIVCacheTask&& task);
    // Blocks until a task is queued or the queue is stopped; once stopped it
    // hands out nothing, even while tasks remain.
    std::optional<KIVCacheTask> Pop();
    void Stop();
    size_t Size();

private:
    std::deque<KIVCacheTask> m_tasks;
    std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_stop = false;
};
