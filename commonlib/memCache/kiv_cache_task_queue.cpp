#include "commonlib/memCache/kiv_cache_task_queue.h"

KIVCacheTaskQueue::~KIVCacheTaskQueue() {
    Stop();
}

bool KIVCacheTaskQueue::Push(KIVCacheTask&& task) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stop) {
            return false;
        }
        m_tasks.push_back(std::move(task));
    }
    m_cond.notify_all();
    return true;
}

std::optional<KIVCacheTask> KIVCacheTaskQueue::Pop() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cond.wait(lock, [this] { return m_stop || !m_tasks.empty(); });
    if (m_stop) {
        return std::nullopt;
    }
    std::optional<KIVCacheTask> task(std::move(m_tasks.front()));
    m_tasks.pop_front();
    return task;
}

void KIVCacheTaskQueue::Stop() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_cond.notify_all();
}

size_t KIVCacheTaskQueue::Size() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_tasks.size();
}
