// Registry of the threaded detection jobs, so that zel_net_tools_uninit (and,
// at the latest, the library's unload) can stop every job still running and
// join its threads.
//
// A job registers a function that stops it and joins its threads. The
// function may run on any thread, also after the job has ended on its own:
// it keeps alive what it needs (capture a shared pointer to the job), and it
// must not join the calling thread (zel_net_tools_uninit may be called from a
// job's own callback).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

using NetToolsJobId = uint64_t;

// 0 when the job could not be registered (out of memory).
NetToolsJobId net_tools_register_job(std::function<void()> stop_and_join);
// The job ended by itself: its function is dropped without being called.
// Does not wait for a stop under way.
void net_tools_unregister_job(NetToolsJobId id);
// Calls the function of every registered job, in registration order, outside
// the registry's lock; jobs registered meanwhile are stopped too.
void net_tools_stop_all_jobs();
size_t net_tools_job_count();
