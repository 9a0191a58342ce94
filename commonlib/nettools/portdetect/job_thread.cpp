#include "commonlib/nettools/portdetect/job_thread.h"

#include <mutex>
#include <utility>
#include <vector>

#include "commonlib/nettools/net_tools_jobs.h"
#include "platform/os_adapter/drem_os.h"

namespace {

struct Handed {
    std::mutex mutex;
    std::vector<std::thread> threads;
    bool registered = false;  // a reap waits in the job registry
};

// Never destroyed: threads are handed over from destructors that may run
// during the library's unload.
Handed& handed() {
    static Handed* h = new Handed;
    return *h;
}

// A handed-over thread is releasing the last of what it held. It is joined
// at the next job start, or by zel_net_tools_uninit or the unload through
// the job registry.
void hand_over(std::thread thread) {
    Handed& h = handed();
    bool must_register = false;
    {
        std::lock_guard<std::mutex> lock(h.mutex);
        h.threads.push_back(std::move(thread));
        must_register = !h.registered;
        h.registered = true;
    }
    if (must_register && net_tools_register_job([] { job_threads_reap(); }) == 0) {
        std::lock_guard<std::mutex> lock(h.mutex);
        h.registered = false;
    }
}

}  // namespace

void JobThread::start(const char* name, std::function<void()> body) {
    job_threads_reap();
    std::thread thread([name, body = std::move(body)]() mutable {
        DREM_PthreadSetName(name);
        body();
        // What the body captured goes here, on this thread, before a join
        // returns elsewhere.
        body = nullptr;
    });
    std::lock_guard<std::mutex> lock(m_mutex);
    m_thread = std::move(thread);
}

void JobThread::join() {
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        thread = std::move(m_thread);
    }
    if (!thread.joinable()) return;
    if (thread.get_id() == std::this_thread::get_id()) {
        hand_over(std::move(thread));
        return;
    }
    thread.join();
}

void job_threads_reap() {
    Handed& h = handed();
    std::vector<std::thread> ready;
    {
        std::lock_guard<std::mutex> lock(h.mutex);
        // The caller's own thread stays for a later reap. It is not
        // registered again: a reap run by the registry would be queued again
        // and again while the registry drains.
        h.registered = false;
        const auto self = std::this_thread::get_id();
        std::vector<std::thread> kept;
        for (std::thread& t : h.threads) {
            (t.get_id() == self ? kept : ready).push_back(std::move(t));
        }
        h.threads.swap(kept);
    }
    for (std::thread& t : ready) t.join();
}
