#include "bw_jitter_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>

namespace {

double real_ms(const timespec& t) {
    return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
}

double real_ms_now() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return real_ms(now);
}

constexpr size_t kHeadLen = 224;
// The bandwidth runs send in bursts; the system's default buffer would drop
// some before the relay reads them.
constexpr int kRecvBuffer = 4 << 20;

}  // namespace

BwJitterRelay::BwJitterRelay(const std::string& listen_ip, const std::string& target_ip, uint16_t target_port,
                             int delay_ms, int jitter_ms, uint32_t seed)
    : start_real_ms_(real_ms_now()),
      relay_(listen_ip, target_ip, target_port,
             RelayOptions{delay_ms, 0, jitter_ms, seed, kRecvBuffer,
                          [this](const sockaddr_in& from, const uint8_t* data, size_t len, const timespec& arrival) {
                              capture(from, data, len, arrival);
                          }}) {}

void BwJitterRelay::capture(const sockaddr_in& from, const uint8_t* data, size_t len, const timespec& arrival) {
    BwWirePacket w;
    w.at_ms = real_ms(arrival) - start_real_ms_;
    w.client_port = ntohs(from.sin_port);
    w.len = static_cast<uint32_t>(len);
    w.head.assign(data, data + std::min(len, kHeadLen));
    std::lock_guard<std::mutex> lock(mutex_);
    captured_.push_back(std::move(w));
}

std::vector<BwWirePacket> BwJitterRelay::to_server() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return captured_;
}

size_t BwJitterRelay::to_server_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return captured_.size();
}
