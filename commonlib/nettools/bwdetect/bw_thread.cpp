#include "commonlib/nettools/bwdetect/bw_thread.h"

#include <atomic>
#include <list>

#include "commonlib/nettools/net_tools_jobs.h"

namespace {

// Set once the reaper is gone (process exit): a thread handed over after
// that can only be detached. Trivially destructible, so it outlives the
// reaper.
std::atomic<bool> g_reaper_gone{false};

class Reaper {
public:
    static Reaper& instance() {
        static Reaper reaper;
        return reaper;
    }
    ~Reaper() {
        reap();
        g_reaper_gone.store(true);
    }

    void hand_over(std::thread&& t) {
        bool need_job = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_threads.push_back(std::move(t));
            need_job = !m_job_registered;
            m_job_registered = true;
        }
        // So that zel_net_tools_uninit joins it too.
        if (need_job && net_tools_register_job(&Reaper::run_job) == 0) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_job_registered = false;
        }
    }

    void reap() {
        std::list<std::thread> done;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (auto it = m_threads.begin(); it != m_threads.end();) {
                auto next = std::next(it);
                if (it->get_id() != std::this_thread::get_id()) done.splice(done.end(), m_threads, it);
                it = next;
            }
        }
        for (std::thread& t : done) t.join();
    }

private:
    // The registered job: it leaves the registry when it runs.
    static void run_job() {
        if (g_reaper_gone.load()) return;
        Reaper& r = instance();
        {
            std::lock_guard<std::mutex> lock(r.m_mutex);
            r.m_job_registered = false;
        }
        r.reap();
    }

    std::mutex m_mutex;
    std::list<std::thread> m_threads;
    bool m_job_registered = false;
};

}  // namespace

void BwThread::join() {
    std::thread t;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        t = std::move(m_thread);
    }
    if (!t.joinable()) return;
    if (t.get_id() != std::this_thread::get_id()) {
        t.join();
    } else if (g_reaper_gone.load()) {
        t.detach();
    } else {
        Reaper::instance().hand_over(std::move(t));
    }
}

void bw_reap_threads() {
    if (!g_reaper_gone.load()) Reaper::instance().reap();
}

void bw_reaper_init() {
    Reaper::instance();
    // The job registry itself must be built before its unload hook (made
    // with the first job), or the hook would run on a registry already
    // destroyed.
    net_tools_job_count();
}
