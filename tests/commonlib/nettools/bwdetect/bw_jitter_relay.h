// A UDP relay for the bandwidth tests: it holds each datagram for a base
// delay plus a random part (jitter) in each direction, and keeps a copy of
// the probe header of every datagram from the clients, with the time it
// arrived and the client's port, so that a test can check what went on the
// wire.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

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
    ~BwJitterRelay();
    BwJitterRelay(const BwJitterRelay&) = delete;
    BwJitterRelay& operator=(const BwJitterRelay&) = delete;

    bool ok() const { return listen_fd_ >= 0; }
    uint16_t port() const { return port_; }
    std::vector<BwWirePacket> to_server() const;
    size_t to_server_count() const;
    size_t to_client_count() const { return to_client_.load(); }

private:
    struct Held {
        int fd;
        bool to_client;
        std::vector<uint8_t> client;
        std::vector<uint8_t> bytes;
    };
    void run();
    int upstream_for(const std::vector<uint8_t>& client);
    std::chrono::steady_clock::duration hold();

    std::string target_ip_;
    uint16_t target_port_;
    int delay_ms_;
    int jitter_ms_;
    std::mt19937 rng_;
    int listen_fd_ = -1;
    uint16_t port_ = 0;
    std::chrono::steady_clock::time_point start_;
    double start_real_ms_ = 0;  // the same moment on the kernel's receive stamps' clock
    std::map<std::vector<uint8_t>, int> upstream_;
    std::map<int, std::vector<uint8_t>> client_of_;
    std::multimap<std::chrono::steady_clock::time_point, Held> held_;
    mutable std::mutex mutex_;
    std::vector<BwWirePacket> captured_;
    std::atomic<size_t> to_client_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};
