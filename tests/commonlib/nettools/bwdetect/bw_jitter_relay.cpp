#include "bw_jitter_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kHeadLen = 224;

double real_ms(const timespec& t) {
    return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
}

// recvfrom that also gives the moment the kernel received the datagram, so
// the arrival times do not depend on how soon this thread got to read it;
// the time of the read when the stamp is missing.
ssize_t recv_stamped(int fd, std::vector<uint8_t>& buf, sockaddr_in& from, socklen_t& len, double& at_real_ms) {
    iovec iov{buf.data(), buf.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = len;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
    if (n < 0) return n;
    len = msg.msg_namelen;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    at_real_ms = real_ms(now);
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
            timespec stamp{};
            std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
            at_real_ms = real_ms(stamp);
        }
    }
    return n;
}

sockaddr_in make_addr(const std::string& ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    return a;
}

}  // namespace

BwJitterRelay::BwJitterRelay(const std::string& listen_ip, const std::string& target_ip, uint16_t target_port,
                             int delay_ms, int jitter_ms, uint32_t seed)
    : target_ip_(target_ip), target_port_(target_port), delay_ms_(delay_ms), jitter_ms_(jitter_ms), rng_(seed) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return;
    const int buf = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    sockaddr_in a = make_addr(listen_ip, 0);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(fd);
        return;
    }
    port_ = ntohs(a.sin_port);
    listen_fd_ = fd;
    start_ = Clock::now();
    timespec real{};
    clock_gettime(CLOCK_REALTIME, &real);
    start_real_ms_ = real_ms(real);
    thread_ = std::thread([this] { run(); });
}

BwJitterRelay::~BwJitterRelay() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    for (auto& [client, fd] : upstream_) ::close(fd);
    if (listen_fd_ >= 0) ::close(listen_fd_);
}

std::vector<BwWirePacket> BwJitterRelay::to_server() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return captured_;
}

size_t BwJitterRelay::to_server_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return captured_.size();
}

Clock::duration BwJitterRelay::hold() {
    int ms = delay_ms_;
    if (jitter_ms_ > 0) ms += std::uniform_int_distribution<int>(0, jitter_ms_)(rng_);
    return std::chrono::milliseconds(ms);
}

int BwJitterRelay::upstream_for(const std::vector<uint8_t>& client) {
    auto it = upstream_.find(client);
    if (it != upstream_.end()) return it->second;
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return -1;
    const int buf = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    const sockaddr_in target = make_addr(target_ip_, target_port_);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
        ::close(fd);
        return -1;
    }
    upstream_[client] = fd;
    client_of_[fd] = client;
    return fd;
}

void BwJitterRelay::run() {
    std::vector<uint8_t> buf(65536);
    while (!stop_.load()) {
        std::vector<pollfd> fds{{listen_fd_, POLLIN, 0}};
        for (auto& [fd, client] : client_of_) fds.push_back({fd, POLLIN, 0});
        int wait = 10;
        if (!held_.empty()) {
            const auto left = held_.begin()->first - Clock::now();
            wait = static_cast<int>(std::clamp<long long>(
                std::chrono::duration_cast<std::chrono::microseconds>(left).count() / 1000, 0, 10));
        }
        if (::poll(fds.data(), fds.size(), wait) > 0) {
            for (const pollfd& p : fds) {
                if ((p.revents & POLLIN) == 0) continue;
                for (;;) {
                    sockaddr_in from{};
                    socklen_t len = sizeof from;
                    double at_real_ms = 0;
                    const ssize_t n = recv_stamped(p.fd, buf, from, len, at_real_ms);
                    if (n < 0) break;
                    const Clock::time_point now = Clock::now();
                    Held item{-1, false, {}, {buf.begin(), buf.begin() + n}};
                    if (p.fd == listen_fd_) {
                        item.client.assign(reinterpret_cast<uint8_t*>(&from), reinterpret_cast<uint8_t*>(&from) + len);
                        item.fd = upstream_for(item.client);
                        if (item.fd < 0) continue;
                        BwWirePacket w;
                        w.at_ms = at_real_ms - start_real_ms_;
                        w.client_port = ntohs(from.sin_port);
                        w.len = static_cast<uint32_t>(n);
                        w.head.assign(buf.begin(), buf.begin() + std::min<ssize_t>(n, kHeadLen));
                        std::lock_guard<std::mutex> lock(mutex_);
                        captured_.push_back(std::move(w));
                    } else {
                        item.fd = listen_fd_;
                        item.to_client = true;
                        item.client = client_of_[p.fd];
                    }
                    held_.emplace(now + hold(), std::move(item));
                }
            }
        }
        while (!held_.empty() && held_.begin()->first <= Clock::now()) {
            const Held& item = held_.begin()->second;
            if (item.to_client) {
                ::sendto(item.fd, item.bytes.data(), item.bytes.size(), 0,
                         reinterpret_cast<const sockaddr*>(item.client.data()),
                         static_cast<socklen_t>(item.client.size()));
                ++to_client_;
            } else {
                ::send(item.fd, item.bytes.data(), item.bytes.size(), 0);
            }
            held_.erase(held_.begin());
        }
    }
}
