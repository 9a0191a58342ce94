#include "commonlib/memCache/kiv_cache_impl.h"

#include <new>

#include "commonlib/commlib_trace.h"

namespace {

constexpr size_t kInitialBuckets = 8;

KIVCacheResponse WithCode(int code) {
    KIVCacheResponse response;
    response.m_code = code;
    return response;
}

}  // namespace

KIVCache::KIVCacheImpl::Map KIVCache::KIVCacheImpl::NewMap() {
    Map map(kInitialBuckets);
    map.max_load_factor(1.0F);
    return map;
}

KIVCache::KIVCacheImpl::KIVCacheImpl() : m_map(NewMap()) {
    m_pool.reset(new (std::nothrow) KIVCacheThreadPool(1));
    if (m_pool == nullptr) {
        ZEL_TRACE(0, "KIVCache::KIVCacheImpl::KIVCacheImpl", "new(std::nothrow) failed");
    }
}

KIVCache::KIVCacheImpl::~KIVCacheImpl() {
    m_pool.reset();
}

KIVCacheResponse KIVCache::KIVCacheImpl::Await(std::future<KIVCacheResponse>& future,
                                               std::chrono::milliseconds timeout) {
    if (future.wait_for(timeout) != std::future_status::ready) {
        ZEL_TRACE(1, "KIVCache::KIVCacheImpl::DoTask", "KIVCache Timeout");
        return WithCode(KIVCache::kTimeout);
    }
    try {
        return future.get();
    } catch (...) {
        // Dropped unrun at shutdown (a broken promise), or the task failed.
        return WithCode(KIVCache::kTimeout);
    }
}

KIVCacheResponse KIVCache::KIVCacheImpl::DoTask(std::function<KIVCacheResponse()> body) {
    KIVCacheTask task(std::move(body));
    std::future<KIVCacheResponse> future = task.get_future();
    if (m_pool == nullptr || !m_pool->Push(std::move(task))) {
        return WithCode(KIVCache::kTimeout);
    }
    return Await(future);
}

int KIVCache::KIVCacheImpl::Put(const std::string& key, std::shared_ptr<void> value) {
    return DoTask([this, key, value = std::move(value)]() mutable {
               m_map[key] = std::move(value);
               return WithCode(KIVCache::kOk);
           })
        .m_code;
}

int KIVCache::KIVCacheImpl::Get(const std::string& key, std::shared_ptr<void>* out) {
    KIVCacheResponse response = DoTask([this, key]() {
        auto it = m_map.find(key);
        if (it == m_map.end()) {
            return WithCode(KIVCache::kNotFound);
        }
        KIVCacheResponse found = WithCode(KIVCache::kOk);
        found.m_value = it->second;
        return found;
    });
    if (out != nullptr) {
        *out = std::move(response.m_value);
    }
    return response.m_code;
}

int KIVCache::KIVCacheImpl::Delete(const std::string& key) {
    return DoTask([this, key]() {
               m_map.erase(key);
               return WithCode(KIVCache::kOk);
           })
        .m_code;
}

int KIVCache::KIVCacheImpl::DeleteByPrefixMatch(const std::string& prefix) {
    return DoTask([this, prefix]() {
               if (prefix.empty()) {
                   return WithCode(KIVCache::kNotFound);
               }
               std::erase_if(m_map, [&prefix](const Map::value_type& entry) {
                   return entry.first.compare(0, prefix.size(), prefix) == 0;
               });
               return WithCode(KIVCache::kOk);
           })
        .m_code;
}

int KIVCache::KIVCacheImpl::Reset() {
    return DoTask([this]() {
               Map fresh = NewMap();
               m_map.swap(fresh);
               return WithCode(KIVCache::kOk);
           })
        .m_code;
}
