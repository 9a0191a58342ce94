#include "commonlib/memCache/kiv_cache_thread_pool.h"

#include <new>

#include "commonlib/commlib_trace.h"
#include "platform/os_adapter/drem_os.h"

namespace {

int DefaultThreads() {
    const unsigned n = std::thread::hardware_concurrency();
    return n < 1 ? 4 : static_cast<int>(n);
}

}  // namespace

KIVCacheThreadPool::KIVCacheThreadPool() : KIVCacheThreadPool(DefaultThreads()) {}

KIVCacheThreadPool::KIVCacheThreadPool(int threads) {
    Start(threads);
}

KIVCacheThreadPool::~KIVCacheThreadPool() {
    Stop();
}

bool KIVCacheThreadPool::Start(int threads) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_queue != nullptr) {
        return m_running.load();
    }
    m_queue.reset(new (std::nothrow) KIVCacheTaskQueue());
    if (m_queue == nullptr) {
        ZEL_TRACE(0, "KIVCacheThreadPool::Start", "malloc memory error.");
        return false;
    }
    m_running.store(true);
    try {
        for (int i = 0; i < threads; ++i) {
            m_threads.emplace_back(&KIVCacheThreadPool::Worker, this);
        }
    } catch (const std::exception&) {
        // Keep the workers that did start.
    }
    if (m_threads.empty()) {
        m_running.store(false);
        m_queue->Stop();
    }
    return m_running.load();
}

bool KIVCacheThreadPool::Push(KIVCacheTask&& task) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_running.load() || m_queue == nullptr) {
        return false;
    }
    return m_queue->Push(std::move(task));
}

void KIVCacheThreadPool::Stop() {
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_running.store(false);
        if (m_queue != nullptr) {
            m_queue->Stop();
        }
        threads.swap(m_threads);
    }
    for (std::thread& t : threads) {
        if (t.get_id() == std::this_thread::get_id()) {
            // Stopped from inside a task: this worker leaves at its next
            // loop test and cannot wait for itself.
            t.detach();
        } else if (t.joinable()) {
            t.join();
        }
    }
    std::unique_ptr<KIVCacheTaskQueue> queue;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        queue.swap(m_queue);
    }
}

void KIVCacheThreadPool::Worker() {
    DREM_PthreadSetName("KIVCacheWorker");
    ZEL_TRACE(2, "KIVCacheThreadPool::Worker", "Worker Started.");
    while (m_running.load()) {
        std::optional<KIVCacheTask> task = m_queue->Pop();
        if (!m_running.load()) {
            // A task popped at this moment is dropped: its waiter is told.
            break;
        }
        if (!task.has_value()) {
            ZEL_TRACE(1, "KIVCacheThreadPool::Worker", "invalid task.");
            continue;
        }
        (*task)();
    }
}
