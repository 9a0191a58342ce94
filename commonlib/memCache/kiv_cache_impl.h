// The cache's map and the worker that alone touches it.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <unordered_map>

#include "commonlib/memCache/kiv_cache_thread_pool.h"
#include "zel/cache.h"

// Internal: hidden although nested in an exported class.
class __attribute__((visibility("hidden"))) KIVCache::KIVCacheImpl {
public:
    KIVCacheImpl();
    // Stops the worker (it finishes a running task), then drops the map.
    ~KIVCacheImpl();
    KIVCacheImpl(const KIVCacheImpl&) = delete;
    KIVCacheImpl& operator=(const KIVCacheImpl&) = delete;

    int Put(const std::string& key, std::shared_ptr<void> value);
    int Get(const std::string& key, std::shared_ptr<void>* out);
    int Delete(const std::string& key);
    int DeleteByPrefixMatch(const std::string& prefix);
    int Reset();

    // The task's response once it has run, or code 3 when it did not run
    // within the time-out or was dropped.
    static KIVCacheResponse Await(std::future<KIVCacheResponse>& future,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(3));

private:
    using Map = std::unordered_map<std::string, std::shared_ptr<void>>;
    static Map NewMap();
    KIVCacheResponse DoTask(std::function<KIVCacheResponse()> body);

    Map m_map;
    std::unique_ptr<KIVCacheThreadPool> m_pool;
};
