// Small loopback helpers shared by the example programs: an owning socket
// descriptor, listeners on 127.0.0.1 with a kernel-chosen port, a port with
// nobody behind it, a server thread on such a socket, a TCP echo server,
// and a one-shot result a callback hands to main.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace example {

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

inline sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

inline uint16_t local_port(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    return ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 ? ntohs(a.sin_port) : 0;
}

// A socket of the type bound to 127.0.0.1 on a free port (a listening one
// for TCP); *port gets the port.
inline Fd bind_loopback(int type, uint16_t* port) {
    Fd fd(::socket(AF_INET, type, 0));
    sockaddr_in a = loopback(0);
    if (!fd.ok() || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        (type == SOCK_STREAM && ::listen(fd.get(), 16) != 0)) {
        return Fd();
    }
    *port = local_port(fd.get());
    return fd;
}

// A loopback port that had a socket a moment ago and now has none.
inline uint16_t unused_port(int type) {
    uint16_t port = 0;
    bind_loopback(type, &port);
    return port;
}

// A TCP connection to 127.0.0.1:port; not ok() when it could not be made.
inline Fd connect_loopback(uint16_t port) {
    Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in to = loopback(port);
    if (!fd.ok() || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        return Fd();
    }
    return fd;
}

// Whether fd showed one of the poll events within timeout_ms.
inline bool wait_for(int fd, short events, int timeout_ms) {
    pollfd p{fd, events, 0};
    return ::poll(&p, 1, timeout_ms) == 1;
}

// A socket of the type on 127.0.0.1 (see bind_loopback) and a thread that
// calls serve with it each time it is readable: a datagram came, or a
// connection waits to be accepted. The thread looks at stopping() at least
// every 50 ms, and so should a serve that takes longer; the destructor
// stops and joins it.
class LoopbackServer {
public:
    LoopbackServer(int type, std::function<void(int fd)> serve)
        : fd_(bind_loopback(type, &port_)), serve_(std::move(serve)), thread_([this] { run(); }) {}
    ~LoopbackServer() {
        stop_ = true;
        thread_.join();
    }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    // 0 when the socket could not be opened.
    uint16_t port() const { return port_; }
    bool stopping() const { return stop_; }

private:
    void run() {
        while (!stop_) {
            if (wait_for(fd_.get(), POLLIN, 50)) {
                serve_(fd_.get());
            }
        }
    }

    uint16_t port_ = 0;
    Fd fd_;
    std::function<void(int fd)> serve_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Sends back every byte it reads, one connection at a time, until the peer
// closes it.
class TcpEcho {
public:
    uint16_t port() const { return server_.port(); }

private:
    void echo(int listener) {
        Fd conn(::accept(listener, nullptr, nullptr));
        char buf[8192];
        while (conn.ok() && !server_.stopping()) {
            if (!wait_for(conn.get(), POLLIN, 50)) {
                continue;
            }
            const ssize_t n = ::recv(conn.get(), buf, sizeof buf, 0);
            if (n <= 0 || ::send(conn.get(), buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) {
                break;
            }
        }
    }

    LoopbackServer server_{SOCK_STREAM, [this](int listener) { echo(listener); }};
};

// The first value a callback delivers, waited for with a bound.
template <typename T>
class Result {
public:
    void set(T value) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!value_) {
            value_ = std::move(value);
            cv_.notify_all();
        }
    }
    std::optional<T> wait(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait_for(lock, timeout, [this] { return value_.has_value(); });
        return value_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::optional<T> value_;
};

}  // namespace example
