// Worker threads that outlive the call that started them (deferred session
// releases, keep-alive bursts): each is tracked so that it can be told to
// stop and be joined, at the latest when the library unloads.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace media {

class MediaThreadTracker {
public:
    using Body = std::function<void(const std::atomic<bool>& stop)>;

    MediaThreadTracker() = default;
    ~MediaThreadTracker() { StopAll(); }
    MediaThreadTracker(const MediaThreadTracker&) = delete;
    MediaThreadTracker& operator=(const MediaThreadTracker&) = delete;

    // Runs body on a new thread; false when none could be started. Threads
    // that ended are joined on the way.
    bool Start(Body body);
    // Sets the stop flag that every body is given and joins all threads,
    // also those started meanwhile. Later threads see the flag set.
    void StopAll();
    size_t Running();

private:
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    void ReapLocked();

    std::mutex mutex_;
    std::list<Worker> workers_;
    std::atomic<bool> stop_{false};
};

}  // namespace media
