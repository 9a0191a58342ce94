// Process-wide key-value memory cache of zel_commonlib. Every operation runs
// as a task on the cache's own worker thread; a caller waits at most 3
// seconds for its task.
#pragma once

#ifndef __cplusplus
#error "zel/cache.h is a C++ header: include it from C++17 or later"
#elif __cplusplus < 201703L
#error "zel/cache.h needs C++17 or later"
#endif

#include <memory>
#include <string>

#include "zel/export.h"

class ZEL_API KIVCache {
public:
    // Result codes.
    static constexpr int kOk = 0;
    static constexpr int kNotFound = 1;  // Get: no such key; DeleteByPrefixMatch: empty prefix
    static constexpr int kTimeout = 3;   // no answer within 3 seconds

    static KIVCache& GetInstance();

    int Put(const std::string& key, std::shared_ptr<void> value);
    // *out is always overwritten: the stored value, or empty.
    int Get(const std::string& key, std::shared_ptr<void>* out);
    int Delete(const std::string& key);
    int DeleteByPrefixMatch(const std::string& prefix);
    int Reset();

    class KIVCacheImpl;

private:
    KIVCache();
    ~KIVCache();
    KIVCache(const KIVCache&) = delete;
    KIVCache& operator=(const KIVCache&) = delete;

    std::unique_ptr<KIVCacheImpl> m_impl;
};
