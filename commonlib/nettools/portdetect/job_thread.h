// Threads of the detection jobs and their probes. Every one is joined: by
// its owner's stop, or, when it is its own last user (a job destroyed on its
// own thread, a job stopped from its own callback), by the next reap after
// it was handed over. Reaps run when a job thread starts, in
// zel_net_tools_uninit and at the library's unload.
#pragma once

#include <functional>
#include <mutex>
#include <thread>

class JobThread {
public:
    JobThread() = default;
    ~JobThread() { join(); }
    JobThread(const JobThread&) = delete;
    JobThread& operator=(const JobThread&) = delete;

    // Runs body on a new thread named name (at most 15 characters are
    // kept). Throws what std::thread throws when no thread can be had.
    void start(const char* name, std::function<void()> body);
    // Waits for the thread to end; on the thread itself it hands the thread
    // over to the next reap and returns at once. Of two callers at once, one
    // waits and the other returns at once.
    void join();

private:
    std::mutex m_mutex;
    std::thread m_thread;
};

// Joins every handed-over thread but the caller's own.
void job_threads_reap();
