// The exported cache: every call goes to the implementation's worker, and
// nothing thrown inside crosses back to the host.
#include "commonlib/memCache/kiv_cache_impl.h"
#include "zel/cache.h"

KIVCache& KIVCache::GetInstance() {
    static KIVCache instance;
    return instance;
}

KIVCache::KIVCache() {
    try {
        m_impl = std::make_unique<KIVCacheImpl>();
    } catch (...) {
        m_impl.reset();
    }
}

KIVCache::~KIVCache() = default;

int KIVCache::Put(const std::string& key, std::shared_ptr<void> value) {
    try {
        return m_impl ? m_impl->Put(key, std::move(value)) : kTimeout;
    } catch (...) {
        return kTimeout;
    }
}

int KIVCache::Get(const std::string& key, std::shared_ptr<void>* out) {
    try {
        if (m_impl) {
            return m_impl->Get(key, out);
        }
    } catch (...) {
    }
    if (out != nullptr) {
        out->reset();
    }
    return kTimeout;
}

int KIVCache::Delete(const std::string& key) {
    try {
        return m_impl ? m_impl->Delete(key) : kTimeout;
    } catch (...) {
        return kTimeout;
    }
}

int KIVCache::DeleteByPrefixMatch(const std::string& prefix) {
    try {
        return m_impl ? m_impl->DeleteByPrefixMatch(prefix) : kTimeout;
    } catch (...) {
        return kTimeout;
    }
}

int KIVCache::Reset() {
    try {
        return m_impl ? m_impl->Reset() : kTimeout;
    } catch (...) {
        return kTimeout;
    }
}
