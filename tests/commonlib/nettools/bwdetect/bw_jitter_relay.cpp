#include "bw_jitter_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>

namespace {

constexpr size_t kHeadLen = 224;
// The bandwidth runs send in bursts; the system's default buffer would drop
// some before the relay reads them.
constexpr int kRecvBuffer = 4 << 20;

}  // namespace

BwJitterRelay::BwJitterRelay(const std::string& listen_ip, const std::string& target_ip, uint16_t target_port,
                             int delay_ms, int jitter_ms, uint32_t seed)
    : start_(std::chrono::steady_clock::now()),
      relay_(listen_ip, target_ip, target_port,
             RelayOptions{delay_ms, 0, jitter_ms, seed, kRecvBuffer,
                          [this](const sockaddr_in& from, const uint8_t* data, size_t len) {
                              capture(from, data, len);
                          }}) {}

void BwJitterRelay::capture(const sockaddr_in& from, const uint8_t* data, size_t len) {
    BwWirePacket w;
    w.at_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_).count();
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
