/*
 * Offers name resolution as plain functions over the one DnsService, turning its exceptions into
 * error codes. Arguments are checked here, then the name goes to the service's worker thread,
 * which later runs a callback. The asynchronous call passes that result on to the caller's
 * function; the synchronous one blocks on a SyncAnswer that the callback fills in. Answers travel
 * as an array whose first word is the address type and whose other words are the addresses.
 */
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/dns/dns_service.h"
#include "platform/dns/zel_dns.h"

namespace {

constexpr uint32_t kDefaultTimeoutMs = 5000;
// Longer waits are cut to an hour: nothing waits on a name for longer.
constexpr uint64_t kMaxTimeoutMs = 3600U * 1000U;

// Takes 64 bits so that seconds can be multiplied first: 4294968 s is 4294968000 ms, which would
// wrap to 704 in 32 bits. Here it becomes 3600000, and 0 becomes 5000.
uint32_t TimeoutMs(uint64_t ms) {
    if (ms == 0) {
        return kDefaultTimeoutMs;
    }
    return static_cast<uint32_t>(ms < kMaxTimeoutMs ? ms : kMaxTimeoutMs);
}

bool ValidName(const char* name) {
    return name != nullptr && name[0] != '\0';
}

// Owned jointly by the waiting caller and the callback through a shared_ptr, so an answer that
// comes after the caller gave up still has somewhere to go. mutex guards the other fields.
struct SyncAnswer {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    int result = QEB_NETB_DNS_ERR_TIMEOUT;
    uint32_t addrs[QEB_NETB_DNS_MAX_ADDRS] = {};
    int count = 0;
    int ttl = 0;
};

}  // namespace

// Returning OK means the query was queued; the outcome comes through cb on the worker thread,
// possibly before this function returns. cb must not block, as other queries wait for the same
// thread.
int QEB_NETB_DnsGetIpByAsynResolve(const char* name, uint32_t flags, uint32_t timeoutSec, QEB_NETB_DnsCallback cb,
                                   uint32_t reqId, void* reserved) {
    if (!ValidName(name) || cb == nullptr || flags != 0 || reserved != nullptr) {
        return QEB_NETB_DNS_ERR_BADARG;
    }
    try {
        return zel_dns::DnsService::Instance().Submit(
            name, TimeoutMs(static_cast<uint64_t>(timeoutSec) * 1000U),
            [cb, reqId](int result, const char* host, const uint32_t* answer, int count, int ttl) {
                cb(result, host, answer, count, ttl, reqId);
            });
    } catch (const std::bad_alloc&) {
        return QEB_NETB_DNS_ERR_NOMEM;
    }
}

int QEB_NETB_DnsGetIpBySynResolve(const char* name, uint32_t flags, QEB_NETB_DnsAnswer* answer, uint32_t* count,
                                  uint32_t* ttl, uint32_t timeoutMs) {
    // *count is the room in addresses on entry and the number stored on success, so it must be
    // from 1 to the maximum.
    if (!ValidName(name) || answer == nullptr || count == nullptr || flags != 0 || *count == 0 ||
        *count > static_cast<uint32_t>(QEB_NETB_DNS_MAX_ADDRS)) {
        return QEB_NETB_DNS_ERR_BADARG;
    }
    auto& service = zel_dns::DnsService::Instance();
    if (service.OnWorker()) {
        return QEB_NETB_DNS_ERR_CALLBACK;  // it would wait for itself
    }
    const uint32_t wait = TimeoutMs(timeoutMs);
    std::shared_ptr<SyncAnswer> sync;
    int rc = QEB_NETB_DNS_OK;
    try {
        sync = std::make_shared<SyncAnswer>();
        rc = service.Submit(name, wait, [sync](int result, const char*, const uint32_t* words, int n, int t) {
            std::lock_guard<std::mutex> lock(sync->mutex);
            sync->result = result;
            sync->count = n < QEB_NETB_DNS_MAX_ADDRS ? n : QEB_NETB_DNS_MAX_ADDRS;
            // Skips the type word. With no addresses the count is 0 and nothing is copied.
            std::memcpy(sync->addrs, words + 1, static_cast<size_t>(sync->count) * sizeof(uint32_t));
            sync->ttl = t;
            sync->done = true;
            sync->cv.notify_all();
        });
    } catch (const std::bad_alloc&) {
        return QEB_NETB_DNS_ERR_NOMEM;
    }
    if (rc != QEB_NETB_DNS_OK) {
        return rc;
    }
    std::unique_lock<std::mutex> lock(sync->mutex);
    // The worker answers by the deadline; the margin only covers scheduling.
    if (!sync->cv.wait_for(lock, std::chrono::milliseconds(wait) + std::chrono::seconds(1),
                           [&] { return sync->done; })) {
        return QEB_NETB_DNS_ERR_TIMEOUT;
    }
    if (sync->result != QEB_NETB_DNS_OK) {
        return sync->result;
    }
    // With five addresses and room for two, the first two are returned and *count stays 2.
    const uint32_t n = static_cast<uint32_t>(sync->count) < *count ? static_cast<uint32_t>(sync->count) : *count;
    answer->ipType = QEB_NETB_DNS_IPV4;
    for (uint32_t i = 0; i < n; ++i) {
        answer->addrs[i] = sync->addrs[i];
    }
    *count = n;
    if (ttl != nullptr) {
        *ttl = static_cast<uint32_t>(sync->ttl);
    }
    return QEB_NETB_DNS_OK;
}

// Blocks until the worker has taken or refused the list. A refusal, such as one for queries still
// in progress, comes back as the return value.
int QEB_NETB_DnsSetServers(const char* servers) {
    if (servers == nullptr || servers[0] == '\0') {
        return QEB_NETB_DNS_ERR_BADARG;
    }
    try {
        return zel_dns::DnsService::Instance().SetServers(servers);
    } catch (const std::exception&) {
        return QEB_NETB_DNS_ERR_NOMEM;
    }
}

void QEB_NETB_DnsStop() {
    zel_dns::DnsService::Instance().Stop();
}
