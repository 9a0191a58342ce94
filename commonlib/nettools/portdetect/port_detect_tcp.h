// The TCP port probe: a non-blocking connect to the peer, or, with an HTTP
// proxy, a connect to the proxy and a CONNECT tunnel to the target.
#pragma once

#include <atomic>

#include "commonlib/nettools/portdetect/port_detect_base.h"

class PortDetectTCP : public PortDetectBase {
public:
    PortDetectTCP(uint32_t ip, uint16_t port, uint8_t transport);
    ~PortDetectTCP() override;

    const char* get_type_str() override { return "tcp"; }
    // A fresh socket and a fresh connect to the peer.
    void send_pkt() override { reconnect(); }
    uint16_t get_start_port() override { return s_start_port.load(); }
    void set_start_port(uint16_t port) override { s_start_port.store(port); }

    // The tunnel target (network order, host order port): the probe's own
    // peer is then the proxy.
    void set_tunnel_addr(uint32_t ip, uint16_t port) {
        m_tunnel_ip = ip;
        m_tunnel_port = port;
        m_tunneled = true;
    }

protected:
    void start_threads(uint32_t net_mode, const PortDetectSocket& sock) override;

private:
    // How one wait for a pending connect ended: the socket connected, the
    // connect failed, the probe was stopped, more than the time limit had
    // passed, or every poll of the wait found the connect still pending.
    enum class ConnectWait { Connected, Failed, Stopped, TimedOut, RoundsUsed };
    struct ConnectWaitEnd {
        ConnectWait how = ConnectWait::RoundsUsed;
        int ret = 0;        // Failed: the socket-option call's result
        int error = 0;      // Failed: the connect's error
        uint32_t span = 0;  // ms since start at the last poll
    };
    // Polls the connect of sock up to rounds times, sleeping sleep_ms after
    // each poll that finds it pending; past limit_ms since start it gives up.
    ConnectWaitEnd wait_connect(const PortDetectSocket& sock, uint32_t rounds, uint32_t sleep_ms, uint32_t start,
                                uint32_t limit_ms);
    // A count of polls out of the sane range means no polls at all.
    static uint32_t usable_rounds(uint32_t rounds) { return rounds >= 1 && rounds <= kMaxRounds ? rounds : 0; }

    PortDetectSocket reconnect();
    void detect_recv_thread(PortDetectSocket sock);
    void net_detect_recv_thread(PortDetectSocket sock);
    void detect_recv_proxy_thread(PortDetectSocket sock);
    int http_proxy_connect(int fd, const char* target);

    static std::atomic<uint16_t> s_start_port;

    uint32_t m_tcp_resend_ms = 1000;
    uint32_t m_tunnel_ip = 0;
    uint16_t m_tunnel_port = 0;
    // Only a probe given a tunnel target goes through the proxy: one made
    // for a target the tunnel would not carry connects directly.
    bool m_tunneled = false;
};
