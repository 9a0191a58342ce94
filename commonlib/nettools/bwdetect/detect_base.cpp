#include "commonlib/nettools/bwdetect/detect_base.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "commonlib/nettools/net_tools_keepalive.h"
#include "commonlib/nettools/net_tools_msg.h"
#include "commonlib/nettools/socket/detect_socket.h"
#include "platform/os_adapter/drem_os.h"
#include "platform/vardex/vardex.h"

namespace {

constexpr int kPrecisionSleepMaxMs = 40;
constexpr int64_t kClockTicksPerSecond = 1000;

// The descriptor cell; the socket closes with its last holder.
struct SockCell {
    SockCell(int f, bool d) : fd(f), detect_socket(d) {}
    SockCell(const SockCell&) = delete;
    SockCell& operator=(const SockCell&) = delete;
    // Handles point straight at this member, so the cell must never move, and a copy would close
    // the same descriptor twice. Being the first member, it also has the cell's own address, which
    // lets the sockptr logged by create_socket match the one logged at close.
    int fd;
    bool detect_socket;  // made by DetectSocket::create: its own log line
    ~SockCell() {
        const unsigned addr = static_cast<unsigned>(reinterpret_cast<uintptr_t>(this));
        if (detect_socket) {
            ZEL_TRACE(2, "DetectSocket::destory", "sockptr(%x)fd(%d)", addr, fd);
        } else {
            ZEL_TRACE(2, "DetectBase::close_socket", "sockptr(%x)sock(%d)", addr, fd);
        }
        if (fd != -1) DREM_CloseSocket(fd);
        fd = -1;
    }
};

}  // namespace

DetectSockHandle make_detect_sock_handle(int fd, bool detect_socket) {
    try {
        auto cell = std::make_shared<SockCell>(fd, detect_socket);
        // The aliasing constructor shares the cell's reference count but exposes just the int, so
        // dropping the last handle runs ~SockCell and closes the socket.
        return DetectSockHandle(cell, &cell->fd);
    } catch (...) {
        // No cell owns fd when the allocation throws, so it is closed here. The caller has given
        // fd away in either case and must not close it again.
        DREM_CloseSocket(fd);
        return nullptr;
    }
}

DetectBase::DetectBase() {
    std::memset(m_pkt_buf, 0, sizeof m_pkt_buf);
    // The OS adapter's millisecond run time: the clock its test seam
    // drives, so that a test can move a run across days without waiting.
    m_freq_time = kClockTicksPerSecond;
    m_start_time = static_cast<int64_t>(DREM_GetSysRunTimeEx());
    ZEL_TRACE(2, "DetectBase::DetectBase", "DetectBase success m_freq_time=%lld m_start_time=%lld",
              static_cast<long long>(m_freq_time), static_cast<long long>(m_start_time));
}

DetectBase::~DetectBase() {
    m_running.store(0);
    m_initialised.store(0);
    // Drops this object's reference only; the descriptor stays open while another holder has the
    // handle.
    m_sock.reset();
}

uint32_t DetectBase::get_detect_id() {
    return 0;
}

void DetectBase::recv_pkt(uint8_t*, int, std::shared_ptr<DetectSocket>, std::shared_ptr<DetectBase>) {}

void DetectBase::recv_http_over_proxy_resp(std::shared_ptr<DetectSocket>, std::shared_ptr<DetectBase>,
                                           tagNET_TOOLS_E_ERROR) {}

void DetectBase::recv_dns(const char*, uint32_t) {}

void DetectBase::recv_timeout(uint32_t) {}

int DetectBase::recv_pkt_is_valid(const uint8_t*, uint32_t) {
    // Accepts every packet until a derived class overrides the check.
    return 1;
}

int DetectBase::bind_port(int) {
    // Zero lets create_socket carry on, so without an override the socket is left unbound and the
    // system picks the local port.
    return 0;
}

int32_t DetectBase::get_runtime_current() const {
    const int64_t now = static_cast<int64_t>(DREM_GetSysRunTimeEx());
    if (m_freq_time == 0) {
        ZEL_TRACE(0, "DetectBase::get_runtime_current", "get_runtime_current: m_freq_time is null");
        return -1;
    }
    // Split so that the product cannot overflow however long the object lives.
    const int64_t d = now - m_start_time;
    const int64_t ms = d / m_freq_time * 1000 + d % m_freq_time * 1000 / m_freq_time;
    return static_cast<int32_t>(static_cast<uint32_t>(ms));
}

void DetectBase::precision_sleep(int ms) {
    // Asks for 1 ms timer resolution; the matching call after the sleep must pass the same value
    // to give it back.
    DREM_TimeBeginPeriod(1);
    int wait = ms >= 2 ? ms - 1 : ms;
    // 20 sleeps 19 ms, 1 sleeps 1 ms and 100 sleeps 40 ms. The lower bound matters too: a negative
    // wait would become a huge unsigned one in the cast below.
    wait = std::clamp(wait, 0, kPrecisionSleepMaxMs);
    DREM_SleepMs(static_cast<uint32_t>(wait));
    DREM_TimeEndPeriod(1);
}

uint32_t DetectBase::time_is_out_range(uint32_t start, uint32_t end, uint32_t current) {
    bool inside;
    if (end > start) {
        inside = start <= current && current <= end;
    } else if (end == start) {
        // Equal bounds make an empty window, so even current == start counts as outside.
        inside = false;
    } else {
        // The window wraps past zero. From 0xFFFFFFF0 to 0x10, both 0xFFFFFFF8 and 5 are inside,
        // while 0x100 lies in the gap between end and start and is outside.
        inside = !(end < current && current < start);
    }
    if (inside) return 0;
    ZEL_TRACE(2, "DetectBase::time_is_out_range", "start=0X%X, end=0X%X, current=0X%X}", start, end, current);
    return 1;
}

uint32_t DetectBase::set_state(uint32_t state) {
    const int32_t cur = m_state.load();
    ZEL_TRACE(2, "DetectBase::set_state", "state switching(%d->%d)", cur, static_cast<int>(state));
    bool ok;
    switch (state) {
        case 0:
        case 3:
        case 6:
            ok = true;
            break;
        case 1:
            ok = cur == 0;
            break;
        case 2:
            ok = cur == 0 || cur == 1;
            break;
        case 4:
            ok = cur == 2;
            break;
        case 5:
            ok = cur == 4;
            break;
        default:
            ok = false;
            break;
    }
    if (!ok) return 1;
    m_state.store(static_cast<int32_t>(state));
    return 0;
}

DetectSockHandle DetectBase::create_socket() {
    static const char* const kFunc = "DetectBase::create_socket";
    const int fd = DREM_Socket(DREM_AF_INET, DREM_SOCK_DGRAM, DREM_IPPROTO_UDP);
    if (fd == -1) {
        ZEL_TRACE(0, kFunc, "[detect_base] create socket failed");
        return nullptr;
    }
    // The cell owns fd from here on, so the early returns below close the socket simply by
    // dropping the handle.
    DetectSockHandle handle = make_detect_sock_handle(fd, false);
    if (!handle) {
        ZEL_TRACE(0, kFunc, "new(std::nothrow) failed");
        return nullptr;
    }
    unsigned long nonBlocking = 1;
    if (DREM_IoctlSocket(fd, DREM_FIONBIO, &nonBlocking) != 0) {
        ZEL_TRACE(0, kFunc, "[detect_base] ioctl failed");
        return nullptr;
    }
    const int bound = bind_port(fd);
    if (bound != 0) {
        ZEL_TRACE(0, kFunc, "[detect_base] bind failed port is %d and before %d", bound, 64);
        return nullptr;
    }
    for (int opt : {DREM_SO_RCVBUF, DREM_SO_SNDBUF}) {
        int size = 0;
        int len = sizeof size;
        DREM_GetSockOpt(fd, DREM_SOL_SOCKET, opt, &size, &len);
        // The size is a request: a system that refuses or trims it still yields a usable socket.
        size = static_cast<int>(DETECT_SOCK_BUF_SIZE);
        DREM_SetSockOpt(fd, DREM_SOL_SOCKET, opt, &size, sizeof size);
    }
    ZEL_TRACE(2, kFunc, "sockptr(%x)sock(%d)", static_cast<unsigned>(reinterpret_cast<uintptr_t>(handle.get())), fd);
    return handle;
}

DetectSockHandle DetectBase::init_socket(const char* srv_addr, uint16_t srv_port, uint16_t local_port) {
    static const char* const kFunc = "DetectBase::init_socket";
    sockaddr_in addr;
    const errno_t rc = memset_s(&addr, sizeof addr, 0, sizeof addr);
    if (rc != 0) ZEL_TRACE(0, kFunc, "secure function return error err=%d", rc);
    // Must be stored before create_socket, since bind_port runs inside it and receives only the
    // descriptor.
    m_local_port = local_port;
    DetectSockHandle handle = create_socket();
    if (!handle) return nullptr;
    addr.sin_family = DREM_AF_INET;
    addr.sin_port = htons(srv_port);
    addr.sin_addr.s_addr = DREM_InetAddr(srv_addr != nullptr ? srv_addr : "");
    // On a UDP socket this sends nothing; it fixes the peer, so later sends need no address and
    // datagrams from other sources are filtered out. The result is not passed on, so a returned
    // handle does not prove that the peer was set.
    DREM_Connect(*handle, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    ZEL_TRACE(2, kFunc, "init_socket srvip=%s, srvport=%d, cltport=%d, sock=%x", srv_addr != nullptr ? srv_addr : "",
              srv_port, local_port, static_cast<unsigned>(*handle));
    // The handle is not kept in m_sock: the caller must hold it, or the socket closes.
    return handle;
}

std::string DetectBase::get_protocol_str(uint8_t transport) {
    switch (transport) {
        case 1:
            return "tcp";
        case 2:
            return "udp";
        default:
            return "icmp";
    }
}

uint32_t DetectBase::send_detect_msg(uint32_t msg_id, uint32_t param1, uint32_t param2, const void* body,
                                     uint32_t body_len, uint32_t /*ignored*/) {
    const uint32_t ret = NetToolsMsg::net_tools_msg_asyn_send(msg_id, 0, param1, param2, 0, body, body_len,
                                                              NET_TOOLS_MSG_MODULE, NET_TOOLS_MID_DETECT_MAIN,
                                                              NET_TOOLS_MSG_MODULE, NET_TOOLS_MID_DETECT_RECV, 3);
    if (ret != 0 && net_tools_is_sock_create_id(msg_id) && body != nullptr && body_len >= sizeof(DetectSockCreateMsg)) {
        // Nobody will spend the holds of a message the bus never took.
        DetectSockCreateMsg msg;
        std::memcpy(&msg, body, sizeof msg);
        release_shared_obj(msg.sock_key);
        release_shared_obj(msg.detect_key);
    }
    return ret;
}

uint32_t DetectBase::send_sock_create_msg(uint32_t msg_id, const std::shared_ptr<DetectSocket>& sock, uint32_t peer_ip,
                                          uint16_t peer_port, uint32_t proxy_ip, uint16_t proxy_port) {
    std::shared_ptr<DetectBase> self = weak_from_this().lock();
    if (!sock || !self) {
        ZEL_TRACE(0, "DetectBase::send_sock_create_msg", "detect_sock or detect pointer is null");
        return 1;
    }
    DetectSockCreateMsg msg{};
    msg.peer_ip = peer_ip;
    msg.peer_port = peer_port;
    msg.proxy_ip = proxy_ip;
    msg.proxy_port = proxy_port;
    msg.sock_key = hold_shared_obj(sock);
    msg.detect_key = hold_shared_obj(self);
    return send_detect_msg(msg_id, 0, 0, &msg, sizeof msg);
}

void DetectBase::log_token_error(int count, bool too_many, bool para, size_t size) {
    static const char* const kFunc = "DetectBase::check_token";
    // too_many wins over para and is the only case that prints count; the other two print size.
    if (too_many) {
        ZEL_TRACE(0, kFunc, "size of the sites(%d) is larger than %d!", count, static_cast<int>(DETECT_MAX_SITES));
    } else if (para) {
        ZEL_TRACE(0, kFunc, "size of auth_para(%d) is invalid!", static_cast<int>(size));
    } else {
        ZEL_TRACE(0, kFunc, "size of auth_token(%d) is invalid!", static_cast<int>(size));
    }
}
