// Small helpers shared by the network code: the lock classes, address
// resolution and formatting, the public-address test, the process-wide
// millisecond clock and two arithmetic helpers.
#pragma once

#include <cstdint>

#include "commonlib/nettools/net_tools_mutex.h"
#include "zel/nettools_util.h"

// Starts the millisecond clock (called once by the network tools' start).
void init_runtime_clock();
// Milliseconds since init_runtime_clock; -1 (and a level-0 trace line) when
// it was never started.
int64_t get_runtime_current();
// Milliseconds in ticks of a counter running at freq per second, exact for
// every tick count (freq above 0).
int64_t net_ticks_to_ms(int64_t ticks, int64_t freq);
// "a.b.c.d" of a network-order address into buf.
void ipv4_int2str(char* buf, uint32_t size, uint32_t ip);
// 0 for the unspecified, broadcast, loopback (127.0.0.1), multicast
// (224.0.0.1), link-local, and private (10/8, 172.16/12, 192.168/16)
// addresses; 1 for every other.
uint32_t is_public_ipv4(uint32_t ip);
// Decimal value of a text of digits (64-bit, wrapping); 0 when a character
// is not a digit.
uint64_t net_str2int(const char* text);
// b - a, wrapping.
uint32_t net_time_diff(uint32_t a, uint32_t b);
// "tcp" for 1, "udp" for 2, "ip" for any other code.
const char* get_proto_name(uint8_t protocol);
// The low 32 bits of a pointer (to an object or a function), as the log
// lines show one.
template <typename T>
unsigned net_log_addr(T* p) {
    return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p));
}
