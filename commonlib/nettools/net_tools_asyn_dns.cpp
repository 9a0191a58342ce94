/*
 * Sends host names to the DNS library and routes its answers back to the detector that asked. A
 * start call reserves a block of request ids and records the detector under the block's number
 * before any query goes out. The callback filters the answers, and the division of the id by the
 * block size finds the record again. The lock guards the map and the id counter but is not held
 * during queries or detector calls. Records stay after an answer; they go when the detector stops,
 * or when an answer finds it destroyed.
 */
#include "commonlib/nettools/net_tools_asyn_dns.h"

#include "commonlib/commlib_trace.h"
#include "commonlib/nettools/bwdetect/detect_base.h"
#include "platform/dns/zel_dns.h"

NetToolsAsynDns& NetToolsAsynDns::instance() {
    static NetToolsAsynDns dns;
    return dns;
}

namespace {
// Built at load, before any query can be started, so it outlives the DNS
// library's worker (built with the first query) at exit.
[[maybe_unused]] NetToolsAsynDns& g_asyn_dns_at_load = NetToolsAsynDns::instance();
}  // namespace

NetToolsAsynDns::NetToolsAsynDns() = default;
NetToolsAsynDns::~NetToolsAsynDns() = default;

int NetToolsAsynDns::start_asyn_dns(const std::vector<std::string>& names, DetectBase* detect) {
    static const char* const kFunc = "NetToolsAsynDns::start_asyn_dns";
    // weak_from_this is empty for an object that no shared_ptr owns, so the test below catches
    // that case as well as null.
    std::weak_ptr<DetectBase> weak = detect != nullptr ? detect->weak_from_this() : std::weak_ptr<DetectBase>();
    if (weak.expired()) {
        ZEL_TRACE(0, kFunc, "detect is null or not shared");
        return 1;
    }
    size_t n = names.size();
    if (n > m_ids_per_req) {
        ZEL_TRACE(1, kFunc, "resolve dns num(%u) is out of range(%u)", static_cast<unsigned>(n), m_ids_per_req);
        n = m_ids_per_req;
    }
    uint32_t first;
    {
        NetToolsLockGuard lock(&m_lock);
        first = m_next_req_id;
        // The first block has ids 16 to 31 and key 16 / 16 = 1; an answer with id 18 gives 18 / 16
        // = 1 and finds the same record.
        m_requests[first / m_ids_per_req] = Request{std::move(weak), detect};
        m_next_req_id += m_ids_per_req;
    }
    // The queries go out without the lock: answers may already come back on
    // the DNS thread, and find the request in place.
    int sum = 0;
    for (size_t i = 0; i < n; ++i) {
        const uint32_t id = first + static_cast<uint32_t>(i);
        ZEL_TRACE(3, kFunc, "start dns(%s)req_id(%u)", names[i].c_str(), id);
        sum += QEB_NETB_DnsGetIpByAsynResolve(names[i].c_str(), 0, m_resolver_arg, dns_arecord_ind, id, nullptr);
    }
    return sum;
}

// Matches by address, so it also works when the weak reference has expired. An answer that has
// already obtained its detector can still reach recv_dns after this returns.
void NetToolsAsynDns::stop_asyn_dns(DetectBase* detect) {
    static const char* const kFunc = "NetToolsAsynDns::stop_asyn_dns";
    std::vector<std::weak_ptr<DetectBase>> gone;  // released after the lock
    NetToolsLockGuard lock(&m_lock);
    bool found = false;
    for (auto it = m_requests.begin(); it != m_requests.end();) {
        if (it->second.raw != detect) {
            ++it;
            continue;
        }
        found = true;
        const uint32_t key = it->first;
        gone.push_back(std::move(it->second.detect));
        it = m_requests.erase(it);
        ZEL_TRACE(2, kFunc, "req_id(%u)remain(%u)", key, static_cast<unsigned>(m_requests.size()));
    }
    if (!found) ZEL_TRACE(3, kFunc, "No detect found for");
}

void NetToolsAsynDns::dns_arecord_ind(int result, const char* host, const uint32_t* answer, int count, int ttl,
                                      uint32_t req_id) {
    static const char* const kFunc = "NetToolsAsynDns::dns_arecord_ind";
    if (req_id == 0 || host == nullptr || answer == nullptr) {
        ZEL_TRACE(0, kFunc, "para is null! para(%x)host(%s)list(%x)", req_id, host != nullptr ? host : "null",
                  net_log_addr(answer));
        return;
    }
    // The address word exists only when there is an address.
    const uint32_t ip = count > 0 ? answer[1] : 0;
    // Room for the longest dotted address, 15 characters, and the terminator.
    char text[16] = {0};
    ipv4_int2str(text, sizeof text, ip);
    ZEL_TRACE(2, kFunc, "res=%d host(%s)ip(%s)cnt(%d)ttl(%d)reqid(%u)", result, host, text, count, ttl, req_id);
    if (count <= 0) {
        ZEL_TRACE(0, kFunc, "resolve success num is zero");
        return;
    }
    // The first word is the address type; only type 0 is passed on.
    if (answer[0] != 0) {
        ZEL_TRACE(1, kFunc, "iptype=%u", answer[0]);
        return;
    }
    instance().notify_dns_res(req_id, host, ip);
}

void NetToolsAsynDns::notify_dns_res(uint32_t req_id, const char* host, uint32_t ip) {
    static const char* const kFunc = "NetToolsAsynDns::notify_dns_res";
    // Keeps the detector alive through recv_dns. If this turns out to be the last reference, the
    // detector is destroyed on the calling thread, after the lock is released.
    std::shared_ptr<DetectBase> detect;
    {
        NetToolsLockGuard lock(&m_lock);
        auto it = m_requests.find(req_id / m_ids_per_req);
        if (it != m_requests.end()) {
            detect = it->second.detect.lock();
            if (!detect) m_requests.erase(it);  // its detector is gone
        }
    }
    if (!detect) {
        ZEL_TRACE(1, kFunc, "No detect found for");
        return;
    }
    // Called without the lock, so the detector may start or stop queries from here.
    detect->recv_dns(host, ip);
}

// Counts blocks, one per start call, not single queries.
size_t NetToolsAsynDns::request_count() {
    NetToolsLockGuard lock(&m_lock);
    return m_requests.size();
}

uint32_t NetToolsAsynDns::next_request_id() {
    NetToolsLockGuard lock(&m_lock);
    return m_next_req_id;
}
