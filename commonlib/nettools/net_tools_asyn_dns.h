// Asynchronous DNS for detectors: A-record queries in the DNS library, each
// first IPv4 answer handed to the asking detector's recv_dns on the DNS
// library's thread.
//
// Request ids come in blocks of 16 per start_asyn_dns call; every id of a
// block maps to the same detector. The service keeps a weak reference: a
// detector destroyed meanwhile is simply not called, and recv_dns runs with
// no lock of the service held.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "commonlib/nettools/net_tools_util.h"

class DetectBase;

class NetToolsAsynDns {
public:
    static NetToolsAsynDns& instance();

    NetToolsAsynDns();
    virtual ~NetToolsAsynDns();
    NetToolsAsynDns(const NetToolsAsynDns&) = delete;
    NetToolsAsynDns& operator=(const NetToolsAsynDns&) = delete;

    // The sum of the DNS library's results (0 when every query was taken);
    // at most 16 names are resolved. The detector must be owned by a shared
    // pointer (1 and nothing started otherwise).
    int start_asyn_dns(const std::vector<std::string>& names, DetectBase* detect);
    // Forgets every request of the detector (its queries run on unanswered).
    void stop_asyn_dns(DetectBase* detect);

    // The DNS library's callback.
    static void dns_arecord_ind(int result, const char* host, const uint32_t* answer, int count, int ttl,
                                uint32_t req_id);
    // Routes one answer (ip in network order) by its request id.
    void notify_dns_res(uint32_t req_id, const char* host, uint32_t ip);

    size_t request_count();
    uint32_t next_request_id();

private:
    struct Request {
        std::weak_ptr<DetectBase> detect;
        const DetectBase* raw;  // identity for stop_asyn_dns only, never called through
    };

    NetToolsMutex m_lock;
    std::map<uint32_t, Request> m_requests;
    uint32_t m_next_req_id = 16;
    const uint32_t m_ids_per_req = 16;
    const uint32_t m_resolver_arg = 3;
};
