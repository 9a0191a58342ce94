#include "commonlib/nettools/net_tools_jobs.h"

#include <map>
#include <mutex>
#include <utility>

namespace {

struct Jobs {
    std::mutex mutex;
    std::map<NetToolsJobId, std::function<void()>> stops;
    NetToolsJobId next = 1;
};

Jobs& jobs() {
    static Jobs j;
    return j;
}

// Built with the first job, after the services that job uses were built
// for it, so that at unload the jobs stop before those services go.
void ensure_unload_stop() {
    struct StopAtUnload {
        ~StopAtUnload() { net_tools_stop_all_jobs(); }
    };
    static StopAtUnload stop_at_unload;
}

}  // namespace

NetToolsJobId net_tools_register_job(std::function<void()> stop_and_join) {
    if (!stop_and_join) return 0;
    // The registry first, so that it is destroyed after the stop at unload.
    Jobs& j = jobs();
    ensure_unload_stop();
    std::lock_guard<std::mutex> lock(j.mutex);
    const NetToolsJobId id = j.next++;
    try {
        j.stops.emplace(id, std::move(stop_and_join));
    } catch (...) {
        return 0;
    }
    return id;
}

void net_tools_unregister_job(NetToolsJobId id) {
    std::function<void()> gone;  // released after the lock
    Jobs& j = jobs();
    std::lock_guard<std::mutex> lock(j.mutex);
    auto it = j.stops.find(id);
    if (it == j.stops.end()) return;
    gone = std::move(it->second);
    j.stops.erase(it);
}

void net_tools_stop_all_jobs() {
    Jobs& j = jobs();
    for (;;) {
        std::map<NetToolsJobId, std::function<void()>> batch;
        {
            std::lock_guard<std::mutex> lock(j.mutex);
            if (j.stops.empty()) return;
            batch.swap(j.stops);
        }
        for (auto& [id, stop] : batch) {
            try {
                stop();
            } catch (...) {
                // One job's failure must not keep the others running.
            }
        }
    }
}

size_t net_tools_job_count() {
    Jobs& j = jobs();
    std::lock_guard<std::mutex> lock(j.mutex);
    return j.stops.size();
}
