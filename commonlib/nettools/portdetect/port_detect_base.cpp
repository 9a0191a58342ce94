#include "commonlib/nettools/portdetect/port_detect_base.h"

#include <arpa/inet.h>

#include <cstring>
#include <new>

#include "commonlib/commlib_trace.h"
#include "commonlib/nettools/net_tools_util.h"
#include "platform/os_adapter/drem_os.h"
#include "zel/http_proxy_data.h"

namespace {

// The port comes in host order and is converted here, while ip is already in network order and is
// stored as it is.
sockaddr_in ipv4_addr(uint32_t ip, uint16_t port) {
    sockaddr_in addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = DREM_AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = ip;
    return addr;
}

}  // namespace

ConnectPoll port_detect_poll_connect(int fd, int* ret, int* error) {
    DREM_FdSet wset;
    DREM_FD_ZERO(&wset);
    DREM_FD_SET(fd, &wset);
    const DREM_TimeVal zero{0, 0};
    // The zero timeout makes this a poll that does not block. A failed select also reads as
    // Pending, and then ret and error are left untouched, so they have a meaning only with the
    // other two verdicts.
    if (DREM_Select(fd + 1, nullptr, &wset, nullptr, &zero) <= 0) return ConnectPoll::Pending;
    int value = 0;
    int len = static_cast<int>(sizeof value);
    *ret = DREM_GetSockOpt(fd, DREM_SOL_SOCKET, DREM_SO_ERROR, &value, &len);
    *error = value;
    // A connect that has ended makes the socket writable whether it succeeded or not, so the
    // pending socket error decides between the two.
    return (*ret < 0 || value != 0) ? ConnectPoll::Failed : ConnectPoll::Connected;
}

PortDetectBase::PortDetectBase() {
    m_freq_time = static_cast<int64_t>(DREM_GetPerfFrequency());
    m_start_time = static_cast<int64_t>(DREM_GetPerfCounter());
}

PortDetectBase::PortDetectBase(uint32_t ip, uint16_t port, uint8_t transport) : PortDetectBase() {
    m_peer_port = port;
    m_sock_type = transport;
    m_peer_ip = ip;
    char text[16];
    ipv4_int2str(text, sizeof text, ip);
    m_peer_str = text;
}

PortDetectBase::~PortDetectBase() {
    m_destroying.store(true);
    // The threads are joined before this object's socket reference goes. The derived part is
    // already destroyed by now, so threads that use its members must have been joined earlier.
    stop_and_join();
    std::lock_guard<std::mutex> lock(m_socket_mutex);
    m_socket.reset();
}

uint32_t PortDetectBase::get_runtime_win() const {
    if (m_freq_time == 0) {
        ZEL_TRACE(0, "PortDetectBase::get_runtime_win", "get_runtime_win: m_freq_time is null");
        return static_cast<uint32_t>(-1);
    }
    const int64_t ticks = static_cast<int64_t>(DREM_GetPerfCounter()) - m_start_time;
    return static_cast<uint32_t>(net_ticks_to_ms(ticks, m_freq_time));
}

uint32_t PortDetectBase::delay_since(uint32_t start) const {
    // Unsigned subtraction stays right across one wrap of the 32-bit clock: start 4294967290 and
    // now 4 give 10. A delay under one millisecond is raised to 1, so a measured delay is not 0.
    const uint32_t d = get_runtime_win() - start;
    return d == 0 ? 1 : d;
}

// Deleter of the shared socket: it runs when the last holder lets go, and frees both the
// descriptor and the heap cell that carries it.
void PortDetectBase::close_socket(int* holder) {
    if (holder == nullptr) {
        ZEL_TRACE(2, "PortDetectBase::close_socket", "sockptr(%x)", 0U);
        return;
    }
    ZEL_TRACE(2, "PortDetectBase::close_socket", "sockptr(%x)sock(%d)",
              static_cast<unsigned>(reinterpret_cast<uintptr_t>(holder)), *holder);
    if (*holder != -1) DREM_CloseSocket(*holder);
    *holder = -1;
    delete holder;
}

PortDetectSocket PortDetectBase::create_socket() {
    static const char* const kFunc = "PortDetectBase::create_socket";
    std::lock_guard<std::mutex> lock(m_socket_mutex);
    // The old socket is dropped first, so a failed attempt leaves none behind in the member. A
    // thread that still holds it keeps it open.
    m_socket.reset();
    if (m_peer_str.empty() || m_peer_port == 0) return nullptr;
    const int fd = DREM_Socket(DREM_AF_INET, static_cast<int>(m_sock_type), static_cast<int>(m_protocol));
    if (fd == -1) {
        ZEL_TRACE(0, kFunc, "[detect_start] create socket failed");
        return nullptr;
    }
    int* cell = new (std::nothrow) int(fd);
    if (cell == nullptr) {
        ZEL_TRACE(0, kFunc, "[detect_start] m_socket is null");
        // Nothing owns the descriptor until the shared pointer takes the cell, so this path has to
        // close it by hand.
        DREM_CloseSocket(fd);
        return nullptr;
    }
    try {
        m_socket = PortDetectSocket(cell, &PortDetectBase::close_socket);
    } catch (...) {
        // The holder's constructor has already handed the cell to the deleter.
        ZEL_TRACE(0, kFunc, "[detect_start] m_socket is null");
        return nullptr;
    }
    // Non-blocking mode keeps the connect from waiting for the peer. If it cannot be set, the
    // reset drops the only reference, and that closes the descriptor.
    unsigned long on = 1;
    if (DREM_IoctlSocket(fd, DREM_FIONBIO, &on) != 0) {
        ZEL_TRACE(0, kFunc, "[detect_start] ioctl failed");
        m_socket.reset();
        return nullptr;
    }
    return m_socket;
}

PortDetectSocket PortDetectBase::current_socket() {
    std::lock_guard<std::mutex> lock(m_socket_mutex);
    return m_socket;
}

void PortDetectBase::connect_peer(const PortDetectSocket& sock) {
    const sockaddr_in peer = ipv4_addr(m_peer_ip, m_peer_port);
    // Taken before the connect, so a delay counted from here includes the time the connect takes.
    m_connect_time.store(get_runtime_win());
    // A non-blocking connect usually returns an in-progress error, so its return value says
    // little; port_detect_poll_connect can tell the outcome later.
    DREM_Connect(*sock, reinterpret_cast<const sockaddr*>(&peer), static_cast<int>(sizeof peer));
    DREM_SleepMs(10);
    sockaddr_in local;
    std::memset(&local, 0, sizeof local);
    int len = static_cast<int>(sizeof local);
    if (DREM_GetSockName(*sock, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
        m_local_port.store(ntohs(local.sin_port));
        m_local_ip.store(local.sin_addr.s_addr);
    }
}

void PortDetectBase::detect_start(uint32_t net_mode) {
    const PortDetectSocket sock = create_socket();
    if (!sock) return;
    connect_peer(sock);
    start_threads(net_mode, sock);
}

void PortDetectBase::spawn(const char* name, std::function<void()> body) {
    auto thread = std::make_unique<JobThread>();
    // Started before it is listed, so a start that throws leaves no dead entry in m_threads.
    thread->start(name, std::move(body));
    std::lock_guard<std::mutex> lock(m_threads_mutex);
    m_threads.push_back(std::move(thread));
}

void PortDetectBase::stop_and_join() {
    m_stop.store(true);
    std::vector<std::unique_ptr<JobThread>> threads;
    {
        std::lock_guard<std::mutex> lock(m_threads_mutex);
        // The list is emptied under the lock but joined outside it, so a thread that needs the
        // lock can still finish. A second call finds nothing to join.
        threads.swap(m_threads);
    }
    for (auto& t : threads) t->join();
}

int PortDetectBase::bind_port() {
    const PortDetectSocket sock = current_socket();
    if (!sock) return -1;
    const uint32_t local = HttpProxyData::get_instance()->get_local_addr();
    uint16_t port = get_start_port();
    for (int i = 0; i < 16; ++i, ++port) {
        const sockaddr_in addr = ipv4_addr(local, port);
        if (DREM_Bind(*sock, reinterpret_cast<const sockaddr*>(&addr), static_cast<int>(sizeof addr)) == 0) {
            m_local_port.store(port);
            const uint16_t next = static_cast<uint16_t>(port + 1);
            set_start_port(next >= PORT_DETECT_PORT_END ? PORT_DETECT_FIRST_PORT : next);
            return 0;
        }
        ZEL_TRACE(1, "PortDetectBase::bind_port", "[detect_start] bind_failed port=%d type=%s", port, get_type_str());
    }
    set_start_port(port >= PORT_DETECT_PORT_END ? PORT_DETECT_FIRST_PORT : port);
    return -1;
}
