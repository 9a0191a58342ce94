// Peers and waits shared by the probe, port-check and delay-probe tests.
#pragma once

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "support/delay_relay.h"
#include "support/wait_until.h"

using TestClock = std::chrono::steady_clock;

inline long long ms_since(TestClock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(TestClock::now() - t0).count();
}

inline uint32_t ipv4(const char* dotted) {
    in_addr a{};
    inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
}

inline int make_socket(const SocketMaker& make, int type) {
    return make ? make(AF_INET, type, 0) : ::socket(AF_INET, type, 0);
}

inline bool bind_to(int fd, const std::string& ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    return ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

inline uint16_t bound_port(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// A TCP port that accepts connections (the kernel completes them; nobody
// reads). Port 0 takes a free one.
class TcpListener {
public:
    explicit TcpListener(const std::string& ip = "127.0.0.1", uint16_t port = 0, const SocketMaker& make = {}) {
        fd_ = make_socket(make, SOCK_STREAM);
        if (fd_ >= 0 && (!bind_to(fd_, ip, port) || ::listen(fd_, 128) != 0)) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~TcpListener() {
        if (fd_ >= 0) ::close(fd_);
    }
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;
    bool ok() const { return fd_ >= 0; }
    uint16_t port() const { return bound_port(fd_); }

private:
    int fd_ = -1;
};

// Answers every bare STUN Binding Request with a Binding Success Response
// that carries its transaction ID.
class StunResponder {
public:
    explicit StunResponder(const std::string& ip = "127.0.0.1", uint16_t port = 0, const SocketMaker& make = {}) {
        fd_ = make_socket(make, SOCK_DGRAM);
        if (fd_ >= 0 && !bind_to(fd_, ip, port)) {
            ::close(fd_);
            fd_ = -1;
        }
        if (fd_ >= 0) thread_ = std::thread([this] { run(); });
    }
    ~StunResponder() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    StunResponder(const StunResponder&) = delete;
    StunResponder& operator=(const StunResponder&) = delete;
    bool ok() const { return fd_ >= 0; }
    uint16_t port() const { return bound_port(fd_); }
    int requests() const { return requests_.load(); }

private:
    void run() {
        uint8_t buf[1500];
        while (!stop_.load()) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 20 || buf[0] != 0x00 || buf[1] != 0x01) continue;
            ++requests_;
            buf[0] = 0x01;
            buf[1] = 0x01;
            buf[2] = 0;
            buf[3] = 0;
            ::sendto(fd_, buf, 20, 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    }

    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::thread thread_;
};
