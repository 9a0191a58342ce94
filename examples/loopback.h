// Small loopback helpers shared by the example programs: an owning socket
// descriptor, listeners on 127.0.0.1 with a kernel-chosen port, a port with
// nobody behind it, and a one-shot result a callback hands to main.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

namespace example {

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept
    {
        std::swap(fd_, other.fd_);
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd()
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

inline sockaddr_in loopback(uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

inline uint16_t local_port(int fd)
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    return ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 ? ntohs(a.sin_port) : 0;
}

// A socket of the type bound to 127.0.0.1 on a free port (a listening one
// for TCP); *port gets the port.
inline Fd bind_loopback(int type, uint16_t* port)
{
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
inline uint16_t unused_port(int type)
{
    uint16_t port = 0;
    bind_loopback(type, &port);
    return port;
}

// The first value a callback delivers, waited for with a bound.
template <typename T>
class Result {
public:
    void set(T value)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!value_) {
            value_ = std::move(value);
            cv_.notify_all();
        }
    }
    std::optional<T> wait(std::chrono::milliseconds timeout)
    {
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
