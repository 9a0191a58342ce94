/*
 * Runs bodies on tracked threads and joins them either once they have ended or at shutdown. A
 * thread sets its done flag as its last step, and ReapLocked, called from Start and Running, joins
 * those whose flag is set. The mutex guards the worker list, while the stop and done flags are
 * atomics that threads use without it.
 */
#include "commonlib/mediaSocket/media_threads.h"

#include <system_error>

namespace media {

bool MediaThreadTracker::Start(Body body) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard<std::mutex> lock(mutex_);
    ReapLocked();
    try {
        std::thread t([this, done, body = std::move(body)]() mutable {
            body(stop_);
            body = nullptr;  // whatever it holds goes on this thread
            done->store(true);
        });
        workers_.push_back(Worker{std::move(t), std::move(done)});
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

// The caller must hold mutex_. Joining under the lock is brief, since done is set after the body
// has returned and been released.
void MediaThreadTracker::ReapLocked() {
    for (auto it = workers_.begin(); it != workers_.end();) {
        if (it->done->load()) {
            it->thread.join();
            it = workers_.erase(it);
        } else {
            ++it;
        }
    }
}

void MediaThreadTracker::StopAll() {
    stop_.store(true);
    // Repeats until the list is found empty, which catches threads started while a batch was being
    // joined. The swap lets the joins run without the mutex; otherwise a body calling Start or
    // Running would deadlock with this loop.
    for (;;) {
        std::list<Worker> batch;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            batch.swap(workers_);
        }
        if (batch.empty()) return;
        for (auto& w : batch) {
            if (!w.thread.joinable()) continue;
            if (w.thread.get_id() == std::this_thread::get_id()) {
                w.thread.detach();  // asked by itself: it is leaving anyway
            } else {
                w.thread.join();
            }
        }
    }
}

size_t MediaThreadTracker::Running() {
    std::lock_guard<std::mutex> lock(mutex_);
    ReapLocked();
    return workers_.size();
}

}  // namespace media
