// A joinable thread of a bandwidth run or controller. The last reference to
// a run or controller can go on one of its own threads, which cannot join
// itself: such a thread is handed to a process-wide reaper that joins it
// later (at the next start, at zel_net_tools_uninit, at the latest when the
// library unloads), so no thread of these jobs is ever left detached.
#pragma once

#include <mutex>
#include <thread>
#include <utility>

class BwThread {
public:
    BwThread() = default;
    ~BwThread() { join(); }
    BwThread(const BwThread&) = delete;
    BwThread& operator=(const BwThread&) = delete;

    // false when the thread could not be started (or one still runs here).
    template <typename Fn>
    bool start(Fn&& fn);
    // Joins the thread; called on the thread itself it hands it to the
    // reaper instead. Safe against a concurrent start or join.
    void join();

private:
    std::mutex m_mutex;
    std::thread m_thread;
};

// Joins the threads handed to the reaper (except the caller's own).
void bw_reap_threads();
// Built before anything that may stop bandwidth jobs at unload.
void bw_reaper_init();

template <typename Fn>
bool BwThread::start(Fn&& fn) {
    bw_reap_threads();
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_thread.joinable()) return false;
    try {
        m_thread = std::thread(std::forward<Fn>(fn));
    } catch (...) {
        return false;
    }
    return true;
}
