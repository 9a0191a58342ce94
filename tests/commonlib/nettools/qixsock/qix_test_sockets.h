// Loopback UDP sockets for the tunnel socket tests: a plain one that plays
// the tunnel service or a foreign sender, and one made through the qix
// exports.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <vector>

#include "zel/qix.h"

using Bytes = std::vector<uint8_t>;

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
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        return 0;
    }
    return ntohs(a.sin_port);
}

// Waits up to ms for fd to become readable.
inline bool readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) == 1;
}

// A UDP socket on 127.0.0.1 and an ephemeral port, over the system calls.
class PlainUdp {
public:
    PlainUdp() : m_fd(socket(AF_INET, SOCK_DGRAM, 0)) {
        const sockaddr_in a = loopback(0);
        if (m_fd >= 0 && bind(m_fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
            close(m_fd);
            m_fd = -1;
        }
    }
    ~PlainUdp() {
        if (m_fd >= 0) {
            close(m_fd);
        }
    }
    PlainUdp(const PlainUdp&) = delete;
    PlainUdp& operator=(const PlainUdp&) = delete;

    int fd() const { return m_fd; }
    uint16_t port() const { return local_port(m_fd); }

    bool send_to(uint16_t port, const Bytes& bytes) const {
        const sockaddr_in a = loopback(port);
        return sendto(m_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&a), sizeof a) ==
               static_cast<ssize_t>(bytes.size());
    }
    // The next datagram within 2 s, with its sender's port.
    std::optional<Bytes> receive(uint16_t* from_port = nullptr) const {
        if (!readable(m_fd, 2000)) {
            return std::nullopt;
        }
        Bytes buf(70000);
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = recvfrom(m_fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) {
            return std::nullopt;
        }
        if (from_port != nullptr) {
            *from_port = ntohs(from.sin_port);
        }
        buf.resize(static_cast<size_t>(n));
        return buf;
    }
    // Nothing arrives within a short wait.
    bool quiet() const { return !readable(m_fd, 100); }

private:
    int m_fd;
};

// A UDP socket made, bound and closed through the qix exports, with a 2 s
// receive time-out so that no test blocks for long.
class QixUdp {
public:
    QixUdp() : m_fd(qix_socket(QIX_AF_INET, QIX_SOCK_DGRAM, QIX_IPPROTO_UDP)) {
        const sockaddr_in a = loopback(0);
        const int timeout_ms = 2000;
        if (m_fd >= 0 &&
            (qix_bind(m_fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
             qix_set_sock_opt(m_fd, QIX_SOL_SOCKET, QIX_SO_RCVTIMEO, &timeout_ms, sizeof timeout_ms) != 0)) {
            qix_close_socket(m_fd);
            m_fd = -1;
        }
    }
    ~QixUdp() {
        if (m_fd >= 0) {
            qix_close_socket(m_fd);
        }
    }
    QixUdp(const QixUdp&) = delete;
    QixUdp& operator=(const QixUdp&) = delete;

    int fd() const { return m_fd; }
    uint16_t port() const { return local_port(m_fd); }

    int send(const Bytes& payload, uint16_t to_port) const {
        const sockaddr_in to = loopback(to_port);
        return qix_sendto(m_fd, reinterpret_cast<const char*>(payload.data()), static_cast<int>(payload.size()), 0,
                          reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }

    struct Received {
        int result = 0;
        Bytes data;
        sockaddr_in from{};
    };
    Received receive(int capacity) const {
        Received r;
        r.data.resize(static_cast<size_t>(capacity) + 1);
        int from_len = sizeof r.from;
        r.result = qix_recvfrom(m_fd, reinterpret_cast<char*>(r.data.data()), capacity, 0,
                                reinterpret_cast<sockaddr*>(&r.from), &from_len);
        r.data.resize(r.result > 0 ? static_cast<size_t>(r.result) : 0);
        return r;
    }

private:
    int m_fd;
};

// Sets the process-wide tunnel settings for one test and clears them after.
class TunnelSettings {
public:
    TunnelSettings(uint16_t port, int ssrc_flag) {
        qix_set_port(port);
        qix_set_ssrc_flag(ssrc_flag);
    }
    ~TunnelSettings() {
        qix_set_port(0);
        qix_set_ssrc_flag(0);
    }
    TunnelSettings(const TunnelSettings&) = delete;
    TunnelSettings& operator=(const TunnelSettings&) = delete;
};
