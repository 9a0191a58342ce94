// Loopback sockets for the OS adapter's tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <utility>

#include "platform/os_adapter/drem_os.h"

namespace drem_test {

// Gives tests real loopback sockets that close themselves. A Sock owns one descriptor, with -1
// meaning none, and hands it on only by move or release. BoundSocket builds on it, and
// ConnectedPair uses BoundSocket as a temporary listener to join a client and a server end. Setup
// failures come back as empty Socks, so callers test get() before going on.
class Sock {
public:
    Sock() = default;
    explicit Sock(int fd) : fd_(fd) {}
    Sock(Sock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Sock& operator=(Sock&& o) noexcept {
        // The source is emptied before reset runs, so moving a Sock onto itself keeps the
        // descriptor open.
        reset(std::exchange(o.fd_, -1));
        return *this;
    }
    ~Sock() { reset(); }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

inline sockaddr_in Loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

inline const sockaddr* Sa(const sockaddr_in& a) {
    return reinterpret_cast<const sockaddr*>(&a);
}

// A socket bound to 127.0.0.1 on an ephemeral port; its port in *port.
inline Sock BoundSocket(int type, uint16_t* port) {
    Sock s(DREM_Socket(DREM_AF_INET, type, type == DREM_SOCK_STREAM ? DREM_IPPROTO_TCP : DREM_IPPROTO_UDP));
    sockaddr_in a = Loopback(0);
    if (s.get() < 0 || DREM_Bind(s.get(), Sa(a), sizeof a) != 0) return Sock();
    int len = sizeof a;
    // Port 0 in the bind let the kernel choose, so the real port has to be read back.
    DREM_GetSockName(s.get(), reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return s;
}

// A connected pair over loopback TCP: client and accepted server side.
struct TcpPair {
    Sock client;
    Sock server;
};

inline TcpPair ConnectedPair() {
    TcpPair p;
    uint16_t port = 0;
    Sock listener = BoundSocket(DREM_SOCK_STREAM, &port);
    if (listener.get() < 0 || DREM_Listen(listener.get(), 4) != 0) return p;
    p.client = Sock(DREM_Socket(DREM_AF_INET, DREM_SOCK_STREAM, DREM_IPPROTO_TCP));
    const sockaddr_in a = Loopback(port);
    // The kernel completes the handshake from the listen queue, so one thread can connect first
    // and accept afterwards.
    if (DREM_Connect(p.client.get(), Sa(a), sizeof a) != 0) return TcpPair{};
    p.server = Sock(DREM_Accept(listener.get(), nullptr, nullptr));
    return p;
}

}  // namespace drem_test
