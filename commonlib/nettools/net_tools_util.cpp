/*
 * Resolves, formats and classifies IPv4 addresses and keeps the process-wide millisecond clock.
 * Addresses travel as 32-bit words whose lowest byte is the first octet, and the formatter and the
 * public-address test both rely on that order. The clock needs init_runtime_clock before the first
 * reading, because readings are taken relative to the counter value stored there.
 */
#include "commonlib/nettools/net_tools_util.h"

#include <atomic>
#include <cstring>

#include "commonlib/commlib_trace.h"
#include "platform/dns/zel_dns.h"
#include "platform/os_adapter/drem_os.h"
#include "platform/vardex/vardex.h"

namespace {

constexpr size_t kAddrBufSize = 128;
constexpr size_t kMaxDigits = 20;

// Written once when the network tools start, read by every probe thread.
std::atomic<int64_t> m_freq_time{0};
std::atomic<int64_t> m_start_time{0};

}  // namespace

// Tries the text as a literal address first and asks DNS only if that fails, taking the first
// address of the answer. The result 0 stands for empty input as well as for a failed lookup.
uint32_t get_addr_ipv4(const char* text) {
    if (text == nullptr || text[0] == '\0') {
        return 0;
    }
    char buf[kAddrBufSize] = {};
    if (strcpy_s(buf, sizeof buf, text) != 0) {
        ZEL_TRACE(0, "get_addr_ipv4", "secure function return error");
    }
    if (char* colon = std::strchr(buf, ':')) {
        *colon = '\0';
    }
    uint32_t addr = 0;
    if (DREM_Inet_Pton(DREM_AF_INET, buf, &addr, sizeof addr) > 0) {
        return addr;
    }
    QEB_NETB_DnsAnswer answer{};
    uint32_t count = 1;
    uint32_t word = 0;
    if (QEB_NETB_DnsGetIpBySynResolve(buf, 0, &answer, &count, &word, 0) == QEB_NETB_DNS_OK) {
        return answer.addrs[0];
    }
    ZEL_TRACE(0, "get_addr_ipv4", "DNS(%s) Resolve is failed", buf);
    return 0;
}

void init_runtime_clock() {
    // Stored before the frequency, which readers test for zero: whoever sees a running clock also
    // sees its start value.
    m_start_time.store(static_cast<int64_t>(DREM_GetPerfCounter()));
    m_freq_time.store(static_cast<int64_t>(DREM_GetPerfFrequency()));
}

int64_t get_runtime_current() {
    const int64_t now = static_cast<int64_t>(DREM_GetPerfCounter());
    const int64_t freq = m_freq_time.load();
    if (freq == 0) {
        ZEL_TRACE(0, "get_runtime_current", "get_runtime_current: m_freq_time is null");
        return -1;
    }
    return net_ticks_to_ms(now - m_start_time.load(), freq);
}

// For 7 ticks at 3 per second, the whole seconds give 2000 and the remaining tick gives 333,
// together 2333. freq must not be 0, as it divides.
int64_t net_ticks_to_ms(int64_t ticks, int64_t freq) {
    // Whole seconds and the remainder apart: ticks * 1000 in one step would
    // overflow after about 106 days at a nanosecond counter.
    return ticks / freq * 1000 + ticks % freq * 1000 / freq;
}

void ipv4_int2str(char* buf, uint32_t size, uint32_t ip) {
    if (sprintf_s(buf, size, "%u.%u.%u.%u", ip & 0xFFU, (ip >> 8) & 0xFFU, (ip >> 16) & 0xFFU, ip >> 24) < 1) {
        ZEL_TRACE(0, "ipv4_int2str", "secure function return error");
    }
}

// The word 0x0101A8C0 splits into 192, 168, 1 and 1, matches the last range and gives 0.
uint32_t is_public_ipv4(uint32_t ip) {
    const uint32_t a = ip & 0xFFU;
    const uint32_t b = (ip >> 8) & 0xFFU;
    const uint32_t c = (ip >> 16) & 0xFFU;
    const uint32_t d = ip >> 24;
    const bool single = ip == 0 || ip == 0xFFFFFFFFU || (a == 127 && b == 0 && c == 0 && d == 1) ||
                        (a == 224 && b == 0 && c == 0 && d == 1);
    const bool range = (a == 169 && b == 254) || a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168);
    return single || range ? 0 : 1;
}

uint64_t net_str2int(const char* text) {
    if (text == nullptr) {
        return 0;
    }
    if (std::strlen(text) > kMaxDigits) {
        ZEL_TRACE(0, "net_str2int", "loop upper limit is over range!");
    }
    // One wrong character discards the digits read so far: "12a" gives 0, not 12. An empty text
    // also gives 0.
    uint64_t value = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') {
            ZEL_TRACE(0, "net_str2int", "data(%s) is not number!", text);
            return 0;
        }
        value = value * 10 + static_cast<uint64_t>(*p - '0');
    }
    return value;
}

// Unsigned arithmetic keeps the span right across a wrap: from 0xFFFFFFF0 to 0x10 it is 32.
uint32_t net_time_diff(uint32_t a, uint32_t b) {
    return b - a;
}

const char* get_proto_name(uint8_t protocol) {
    switch (protocol) {
        case 1:
            return "tcp";
        case 2:
            return "udp";
        default:
            return "ip";
    }
}
