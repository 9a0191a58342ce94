// What the host-side tests of the network exports share: a TCP listener and
// a silent UDP socket on loopback, firewall-check items, and the names of
// this process's threads.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <string>

#include "support/thread_count.h"
#include "zel/nettools.h"

inline FwDetectItem fw_item(const char* addr, uint16_t port, uint8_t transport) {
    FwDetectItem item{};
    item.addr = addr;
    item.port = port;
    item.transport = transport;
    return item;
}

// The names in a that are not in b (counting repeats).
inline ThreadNames difference(const ThreadNames& a, const ThreadNames& b) {
    ThreadNames out;
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
    return out;
}

inline std::string describe(const ThreadNames& names) {
    std::string text;
    for (const std::string& n : names) text += (text.empty() ? "" : ", ") + n;
    return text.empty() ? "none" : text;
}

// A listening TCP socket (connects complete without an accept) and a UDP
// socket that takes datagrams and never answers, both on 127.0.0.1.
class LoopbackPeers {
public:
    LoopbackPeers() {
        m_tcp = bound(SOCK_STREAM, m_tcp_port);
        m_udp = bound(SOCK_DGRAM, m_udp_port);
        if (m_tcp >= 0 && listen(m_tcp, 128) != 0) m_tcp_port = 0;
    }
    ~LoopbackPeers() {
        if (m_tcp >= 0) close(m_tcp);
        if (m_udp >= 0) close(m_udp);
    }
    LoopbackPeers(const LoopbackPeers&) = delete;
    LoopbackPeers& operator=(const LoopbackPeers&) = delete;

    bool ok() const { return m_tcp_port != 0 && m_udp_port != 0; }
    uint16_t tcp_port() const { return m_tcp_port; }
    uint16_t silent_udp_port() const { return m_udp_port; }

private:
    static int bound(int type, uint16_t& port) {
        const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
            port = ntohs(a.sin_port);
        }
        return fd;
    }

    int m_tcp = -1;
    int m_udp = -1;
    uint16_t m_tcp_port = 0;
    uint16_t m_udp_port = 0;
};
