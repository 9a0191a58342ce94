#include "commonlib/nettools/portdetect/port_detect_tcp.h"

#include <cstdio>
#include <memory>

#include "commonlib/commlib_trace.h"
#include "commonlib/nettools/httptunnel/http_tunnel.h"
#include "commonlib/nettools/net_tools_util.h"
#include "platform/os_adapter/drem_os.h"
#include "zel/http_proxy_data.h"

// One value for the whole class, shared by probes that may run at the same time, hence atomic.
std::atomic<uint16_t> PortDetectTCP::s_start_port{PORT_DETECT_FIRST_PORT};

PortDetectTCP::PortDetectTCP(uint32_t ip, uint16_t port, uint8_t transport) : PortDetectBase(ip, port, transport) {}

PortDetectTCP::~PortDetectTCP() {
    char tunnel[16];
    ipv4_int2str(tunnel, sizeof tunnel, m_tunnel_ip);
    ZEL_TRACE(2, "PortDetectTCP::~PortDetectTCP", "[tcp_detect]leave_[%s:%d][%s:%d]", m_peer_str.c_str(), m_peer_port,
              tunnel, m_tunnel_port);
}

void PortDetectTCP::start_threads(uint32_t net_mode, const PortDetectSocket& sock) {
    auto self = std::static_pointer_cast<PortDetectTCP>(shared_from_this());
    // The proxy test comes before the mode, so a tunneled probe takes this loop in port mode and
    // net mode alike. Without a configured proxy it falls through to a direct connect.
    if (m_tunneled && HttpProxyData::get_instance()->is_proxy_configed() != 0) {
        spawn("zel_tcp_proxy", [self, sock] { self->detect_recv_proxy_thread(sock); });
    } else if (net_mode != 0) {
        spawn("zel_net_tcp", [self, sock] { self->net_detect_recv_thread(sock); });
    } else {
        spawn("zel_tcp_detect", [self, sock] { self->detect_recv_thread(sock); });
    }
}

// Gives the probe a fresh socket and begins a new connect on it. The result is empty when no
// socket could be made, and no connect is tried then; the caller has to cope with that.
PortDetectSocket PortDetectTCP::reconnect() {
    const PortDetectSocket sock = create_socket();
    if (sock) connect_peer(sock);
    return sock;
}

PortDetectTCP::ConnectWaitEnd PortDetectTCP::wait_connect(const PortDetectSocket& sock, uint32_t rounds,
                                                          uint32_t sleep_ms, uint32_t start, uint32_t limit_ms) {
    ConnectWaitEnd end;
    for (uint32_t r = 0; r < rounds; ++r) {
        if (stopping()) {
            end.how = ConnectWait::Stopped;
            return end;
        }
        // No socket (a reconnect that could not make one) waits like a
        // connect still under way.
        const ConnectPoll poll = sock ? port_detect_poll_connect(*sock, &end.ret, &end.error) : ConnectPoll::Pending;
        if (poll == ConnectPoll::Connected) {
            end.how = ConnectWait::Connected;
            return end;
        }
        if (poll == ConnectPoll::Failed) {
            end.how = ConnectWait::Failed;
            return end;
        }
        DREM_SleepMs(sleep_ms);
        end.span = get_runtime_win() - start;
        if (end.span > limit_ms) {
            end.how = ConnectWait::TimedOut;
            return end;
        }
    }
    end.how = ConnectWait::RoundsUsed;
    return end;
}

void PortDetectTCP::detect_recv_thread(PortDetectSocket sock) {
    static const char* const kFunc = "PortDetectTCP::detect_recv_thread";
    const uint32_t resend = m_tcp_resend_ms;
    const uint32_t sleep = m_sleep_ms;
    const uint32_t time_out = m_time_out;
    if (resend == 0 || sleep == 0) {
        set_status(PORT_DETECT_FAILED);
        ZEL_TRACE(0, kFunc, "[tcp_detect]resend_ms(%d) sleep_ms(%d) is 0", resend, sleep);
        return;
    }
    const uint32_t sends = time_out / resend;
    const uint32_t rounds = usable_rounds(resend / sleep);
    if (!sock || *sock == -1) {
        set_status(PORT_DETECT_NO_ANSWER);
        ZEL_TRACE(0, kFunc, "[tcp_detect]leave_thread socket is invalid");
        return;
    }
    const char* peer = m_peer_str.c_str();
    set_status(PORT_DETECT_RUNNING);
    ZEL_TRACE(2, kFunc, "[tcp_detect][%s:%d][%x:%d] resend=%d(ms) time_out=%d(ms) sleep=%d(ms)", peer, m_peer_port,
              masked_local_ip(), get_local_port(), resend, time_out, sleep);
    const uint32_t start = get_runtime_win();
    for (uint32_t send = 1; send <= sends; ++send) {
        ZEL_TRACE(2, kFunc, "[tcp_detect][%s:%d] send times=%d...", peer, m_peer_port, send);
        const ConnectWaitEnd end = wait_connect(sock, rounds, sleep, start, 2 * time_out);
        switch (end.how) {
            case ConnectWait::Stopped:
                set_status(PORT_DETECT_FAILED);
                ZEL_TRACE(2, kFunc, "[tcp_detect]leave_thread[%s:%d] to be finished result=%d", peer, m_peer_port,
                          get_status());
                return;
            case ConnectWait::Connected:
                set_status(PORT_DETECT_REACHED);
                ZEL_TRACE(2, kFunc, "[tcp_detect]leave_thread[%s:%d] success", peer, m_peer_port);
                return;
            case ConnectWait::Failed:
                set_status(PORT_DETECT_FAILED);
                ZEL_TRACE(0, kFunc, "[tcp_detect]leave_thread[%s:%d] DREM_GetSockOpt failed ret=%d error=%d", peer,
                          m_peer_port, end.ret, end.error);
                return;
            case ConnectWait::TimedOut:
                set_status(PORT_DETECT_NO_ANSWER);
                ZEL_TRACE(0, kFunc, "[tcp_detect]leave_thread[%s:%d] timeout span_time=%d", peer, m_peer_port,
                          end.span);
                return;
            case ConnectWait::RoundsUsed:
                break;
        }
        // Three attempts in 3000 ms: the start's connect and two reconnects.
        // The previous socket closes here unless someone else still holds it.
        if (send < sends) sock = reconnect();
    }
    set_status(PORT_DETECT_NO_ANSWER);
    ZEL_TRACE(2, kFunc, "[tcp_detect]leave_thread[%s:%d] timeout", peer, m_peer_port);
}

void PortDetectTCP::net_detect_recv_thread(PortDetectSocket sock) {
    static const char* const kFunc = "PortDetectTCP::net_detect_recv_thread";
    if (!sock || *sock == -1) {
        set_status(PORT_DETECT_NO_ANSWER);
        ZEL_TRACE(0, kFunc, "[net_tcp]leave_thread socket is invalid");
        return;
    }
    const char* peer = m_peer_str.c_str();
    set_status(PORT_DETECT_RUNNING);
    const uint32_t start = get_runtime_win();
    const uint32_t sleep = m_sleep_ms;
    ZEL_TRACE(2, kFunc, "[net_tcp] start_time [%s:%d] [%x:%d] time_out=%d(ms) sleep=%d(ms)", peer, m_peer_port,
              masked_local_ip(), get_local_port(), kNetWindowMs, sleep);
    if (sleep == 0) {
        ZEL_TRACE(0, kFunc, "[net_tcp]sleep_ms is 0");
        return;
    }
    const ConnectWaitEnd end = wait_connect(sock, usable_rounds(kNetWindowMs / sleep), sleep, start, kNetLimitMs);
    switch (end.how) {
        case ConnectWait::Stopped:
            set_status(PORT_DETECT_FAILED);
            ZEL_TRACE(2, kFunc, "[net_tcp]leave_thread [%s:%d] to be finished result=%d", peer, m_peer_port,
                      get_status());
            return;
        case ConnectWait::Connected: {
            // From just before the connect: the thread starts only after the
            // connect and the 10 ms pause of the start.
            const uint32_t delay = delay_since(m_connect_time.load());
            set_delay(delay);
            set_status(PORT_DETECT_REACHED);
            ZEL_TRACE(2, kFunc, "[net_tcp]leave_thread [%s:%d] delay=%d(ms) success", peer, m_peer_port, delay);
            return;
        }
        case ConnectWait::Failed:
            set_status(PORT_DETECT_FAILED);
            ZEL_TRACE(0, kFunc, "[net_tcp]leave_thread [%s:%d] DREM_GetSockOpt failed ret=%d error=%d", peer,
                      m_peer_port, end.ret, end.error);
            return;
        case ConnectWait::TimedOut:
            set_status(PORT_DETECT_NO_ANSWER);
            ZEL_TRACE(0, kFunc, "[net_tcp]leave_thread[%s:%d] timeout span_time=%d", peer, m_peer_port, end.span);
            return;
        case ConnectWait::RoundsUsed:
            set_status(PORT_DETECT_NO_ANSWER);
            ZEL_TRACE(2, kFunc, "[net_tcp]leave_thread [%s:%d] timeout", peer, m_peer_port);
            return;
    }
}

// Needs a socket whose connect has completed; target is the tunnel address as text, the place the
// proxy is asked to connect to. The caller takes 0 as an open tunnel and any other code as a
// failure.
int PortDetectTCP::http_proxy_connect(int fd, const char* target) {
    ZEL_TRACE(2, "PortDetectTCP::http_proxy_connect", "[http_proxy_connect] addr=%s port=%d", target, m_tunnel_port);
    // The stop flag ends a tunnel exchange early, so an owner never waits
    // out a silent proxy.
    return static_cast<int>(http_tunnel_connect(nullptr, static_cast<uint32_t>(fd), target, m_tunnel_port, &m_stop));
}

void PortDetectTCP::detect_recv_proxy_thread(PortDetectSocket sock) {
    static const char* const kFunc = "PortDetectTCP::detect_recv_proxy_thread";
    if (!sock || *sock == -1) {
        set_status(PORT_DETECT_NO_ANSWER);
        ZEL_TRACE(0, kFunc, "[tcp_detect_proxy]leave_thread socket is invalid");
        return;
    }
    char target[16];
    ipv4_int2str(target, sizeof target, m_tunnel_ip);
    constexpr uint32_t kProxySleepMs = 5;
    constexpr uint32_t kProxyRounds = 200;
    set_status(PORT_DETECT_RUNNING);
    const uint32_t start = get_runtime_win();
    const uint32_t loc = masked_local_ip();
    const uint16_t loc_port = get_local_port();
    ZEL_TRACE(2, kFunc, "[tcp_detect_proxy] start_time port=%d loc[%x:%d] svr[%s:%d] sleep=%d(ms)", m_peer_port, loc,
              loc_port, target, m_tunnel_port, kProxySleepMs);
    const ConnectWaitEnd end = wait_connect(sock, kProxyRounds, kProxySleepMs, start, kNetWindowMs);
    switch (end.how) {
        case ConnectWait::Stopped:
            set_status(PORT_DETECT_FAILED);
            ZEL_TRACE(2, kFunc, "[tcp_detect_proxy]leave_thread port=%d loc[%x:%d] svr[%s:%d] to be finished result=%d",
                      m_peer_port, loc, loc_port, target, m_tunnel_port, get_status());
            return;
        case ConnectWait::Failed:
            set_status(PORT_DETECT_FAILED);
            ZEL_TRACE(0, kFunc,
                      "[tcp_detect_proxy]leave_thread port=%d loc[%x:%d] svr[%s:%d] DREM_GetSockOpt failed ret=%d "
                      "error=%d",
                      m_peer_port, loc, loc_port, target, m_tunnel_port, end.ret, end.error);
            return;
        case ConnectWait::Connected: {
            const int code = http_proxy_connect(*sock, target);
            if (code == 0) {
                const uint32_t delay = delay_since(m_connect_time.load());
                ZEL_TRACE(2, kFunc, "[tcp_detect_proxy] spend_time port=%d loc[%x:%d] svr[%s:%d] delay=%d(ms) success",
                          m_peer_port, loc, loc_port, target, m_tunnel_port, delay);
                set_delay(delay);
                set_status(PORT_DETECT_REACHED);
            } else {
                ZEL_TRACE(0, kFunc, "[tcp_detect_proxy] port=%d loc[%x:%d] svr[%s:%d] failed(%d)", m_peer_port, loc,
                          loc_port, target, m_tunnel_port, code);
                set_status(stopping() ? PORT_DETECT_FAILED : PORT_DETECT_PROXY_REFUSED);
            }
            ZEL_TRACE(2, kFunc, "[tcp_detect_proxy]leave_thread");
            return;
        }
        case ConnectWait::TimedOut:
            set_status(PORT_DETECT_NO_ANSWER);
            ZEL_TRACE(0, kFunc, "[tcp_detect_proxy]leave_thread port=%d loc[%x:%d] svr[%s:%d] timeout span_time=%d",
                      m_peer_port, loc, loc_port, target, m_tunnel_port, end.span);
            return;
        case ConnectWait::RoundsUsed:
            set_status(PORT_DETECT_NO_ANSWER);
            ZEL_TRACE(2, kFunc, "[tcp_detect_proxy]leave_thread port=%d loc[%x:%d] svr[%s:%d] timeout", m_peer_port,
                      loc, loc_port, target, m_tunnel_port);
            return;
    }
}
