// A UDP relay for the bandwidth tests: the shared delay relay with a random
// jitter on top of its base delay in each direction, keeping a copy of the
// probe header of every datagram from the clients, with the time it arrived
// and the client's port, so that a test can check what went on the wire.
#pragma once

#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "support/delay_relay.h"

struct BwWirePacket {
    double at_ms;               // arrival (the kernel's receive stamp), ms since the relay started
    uint16_t client_port;       // the sender's port
    uint32_t len;               // datagram length
    std::vector<uint8_t> head;  // its first 224 bytes (fewer when shorter)

    uint16_t u16(size_t off) const { return static_cast<uint16_t>((head[off] << 8) | head[off + 1]); }
    uint32_t u32(size_t off) const {
        return (static_cast<uint32_t>(head[off]) << 24) | (static_cast<uint32_t>(head[off + 1]) << 16) |
               (static_cast<uint32_t>(head[off + 2]) << 8) | head[off + 3];
    }
};

class BwJitterRelay {
public:
    // Listens on listen_ip at a free port and relays to target; each
    // datagram waits delay_ms + uniform(0, jitter_ms) in each direction.
    BwJitterRelay(const std::string& listen_ip, const std::string& target_ip, uint16_t target_port, int delay_ms = 0,
                  int jitter_ms = 0, uint32_t seed = 1);
    BwJitterRelay(const BwJitterRelay&) = delete;
    BwJitterRelay& operator=(const BwJitterRelay&) = delete;

    bool ok() const { return relay_.ok(); }
    uint16_t port() const { return relay_.port(); }
    std::vector<BwWirePacket> to_server() const;
    size_t to_server_count() const;
    size_t to_client_count() const { return relay_.forwarded_to_client(); }

private:
    void capture(const sockaddr_in& from, const uint8_t* data, size_t len, const timespec& arrival);

    const double start_real_ms_;  // when the relay started, on the receive stamps' clock
    mutable std::mutex mutex_;
    std::vector<BwWirePacket> captured_;
    // Last: its thread stops first, before what the observer writes to.
    UdpDelayRelay relay_;
};
