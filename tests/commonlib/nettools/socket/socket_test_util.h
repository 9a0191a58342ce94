// Plain sockets on 127.0.0.1 for the detection-socket tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include "support/scoped_fd.h"

inline constexpr uint32_t kLoopback = 0x7F000001;  // host order

inline sockaddr_in Loopback(uint16_t port, uint32_t host_ip = kLoopback) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(host_ip);
    return a;
}

// A socket of type bound to 127.0.0.1:port (0: any free port); -1 when the
// port is taken.
inline int Bound(int type, uint16_t port = 0) {
    const int fd = socket(AF_INET, type, 0);
    sockaddr_in a = Loopback(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

inline uint16_t PortOf(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}
