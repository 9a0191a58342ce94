// DNS library: IPv4 (A record) resolution over c-ares on one worker thread
// that owns the resolver. Nothing here is exported from the shared library.
//
// Every query the asynchronous call accepts (result 0) gets exactly one
// callback, on the worker thread and never inside the call that started
// it: with the addresses, or with a failure (unknown name, server failure,
// time-out, or the layer stopping). The synchronous call waits for its
// answer at most its time-out.
#pragma once

#include <cstdint>

// Results: 0 success, else one of these (the resolver's own status numbers).
inline constexpr int QEB_NETB_DNS_OK = 0;
inline constexpr int QEB_NETB_DNS_ERR_NODATA = 1;    // the name has no IPv4 address
inline constexpr int QEB_NETB_DNS_ERR_SERVFAIL = 3;  // the server failed
inline constexpr int QEB_NETB_DNS_ERR_NOTFOUND = 4;  // no such name
inline constexpr int QEB_NETB_DNS_ERR_REFUSED = 6;   // the server refused
inline constexpr int QEB_NETB_DNS_ERR_BADARG = 7;    // NULL or empty name, NULL output, bad server list
inline constexpr int QEB_NETB_DNS_ERR_BADNAME = 8;   // not a valid host name
inline constexpr int QEB_NETB_DNS_ERR_TIMEOUT = 12;  // no answer in time
inline constexpr int QEB_NETB_DNS_ERR_NOMEM = 15;
inline constexpr int QEB_NETB_DNS_ERR_STOPPED = 16;   // the layer stopped (or is stopping)
inline constexpr int QEB_NETB_DNS_ERR_BUSY = 17;      // servers cannot change while queries run
inline constexpr int QEB_NETB_DNS_ERR_CALLBACK = 18;  // synchronous call from inside a callback

// An answer record: the address type (0: IPv4), then the addresses in
// network byte order. 16 bytes.
inline constexpr uint32_t QEB_NETB_DNS_IPV4 = 0;
inline constexpr int QEB_NETB_DNS_MAX_ADDRS = 3;
struct QEB_NETB_DnsAnswer {
    uint32_t ipType;
    uint32_t addrs[QEB_NETB_DNS_MAX_ADDRS];
};
static_assert(sizeof(QEB_NETB_DnsAnswer) == 16);

// Callback of an asynchronous query. answer points to the type word followed
// by count addresses (count 0 on failure; host and answer are never NULL);
// ttl is the answer's time to live in seconds. Neither pointer outlives the
// call.
using QEB_NETB_DnsCallback = void (*)(int result, const char* host, const uint32_t* answer, int count, int ttl,
                                      uint32_t reqId);

// Starts an A-record query for name. flags must be 0; timeoutSec bounds the
// wait for an answer (0: 5 seconds); reserved must be NULL. 0 when the query
// was accepted (its callback will come), else an error and no callback.
int QEB_NETB_DnsGetIpByAsynResolve(const char* name, uint32_t flags, uint32_t timeoutSec, QEB_NETB_DnsCallback cb,
                                   uint32_t reqId, void* reserved);

// Resolves name and waits at most timeoutMs (0: 5000 ms). *count is the
// number of addresses the answer record is to hold (1 to 3) and receives the
// number written; *ttl receives the time to live. 0 on success.
int QEB_NETB_DnsGetIpBySynResolve(const char* name, uint32_t flags, QEB_NETB_DnsAnswer* answer, uint32_t* count,
                                  uint32_t* ttl, uint32_t timeoutMs);

// Sets the servers, as "ip[:port],ip[:port]..." (IPv4 or [IPv6]:port), in
// place of those of the system's resolver configuration, for the next
// query and for the rest of the process (also after a stop).
// QEB_NETB_DNS_ERR_BUSY while queries are running.
int QEB_NETB_DnsSetServers(const char* servers);

// Stops the worker: pending queries get their failure callback
// (QEB_NETB_DNS_ERR_STOPPED), then the thread is joined. Later queries start
// it again. Also done when the library unloads.
void QEB_NETB_DnsStop();
