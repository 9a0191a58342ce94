#include "commonlib/nettools/socket/detect_socket.h"

#include <arpa/inet.h>

#include <cstring>

#include "commonlib/nettools/net_tools_util.h"
#include "platform/os_adapter/drem_os.h"
#include "zel/crypto_random.h"
#include "zel/stun.h"

namespace {

// Takes both values in host order and swaps them here, so an address already in network order must
// not be passed in.
sockaddr_in make_addr(uint32_t ip_host_order, uint16_t port) {
    sockaddr_in addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = DREM_AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(ip_host_order);
    return addr;
}

int connect_to(int fd, uint32_t ip_host_order, uint16_t port) {
    const sockaddr_in addr = make_addr(ip_host_order, port);
    return DREM_Connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
}

}  // namespace

// ---------------------------------------------------------------- DetectSocket

DetectSocket::DetectSocket(uint32_t local_ip, uint32_t peer_ip, uint16_t peer_port) : m_local_addr(local_ip) {
    // The peer arrives in network order and is swapped for connect_to(), which swaps it back:
    // bytes 7F 00 00 01 become 0x7F000001. The local address is stored as given because bind()
    // uses it unswapped.
    set_peer_addr(ntohl(peer_ip), peer_port);
}

void DetectSocket::set_peer_addr(uint32_t ip, uint16_t port) {
    m_peer_addr = ip;
    m_peer_port = port;
    char text[16] = {0};
    ipv4_int2str(text, sizeof text, htonl(ip));
    m_peer_str = text;
}

// The caller passes its own name so that the trace shows which operation ran without a socket.
int DetectSocket::sock_fd(const char* func) const {
    if (!m_sock) {
        ZEL_TRACE(0, func, "sock is null");
        return -1;
    }
    return *m_sock;
}

int DetectSocket::connect() {
    const int fd = sock_fd("DetectSocket::connect");
    if (fd == -1) return -1;
    const int ret = connect_to(fd, m_peer_addr, m_peer_port);
    // On a non-blocking stream socket a nonzero result is usual while the handshake is still under
    // way, so it does not yet mean that the peer is unreachable.
    if (ret != 0) {
        ZEL_TRACE(2, "DetectSocket::connect", "connect ret ip=%s port=%u err=%d", m_peer_str.c_str(), m_peer_port,
                  DREM_GetLastSocketErr());
    }
    return ret;
}

int DetectSocket::send_pkt(uint32_t /*seq*/) {
    return connect();
}

// The base class reads no sequence number out of a packet; 0 stands for none.
uint32_t DetectSocket::check_response(const uint8_t* /*pkt*/, int /*len*/) {
    return 0;
}

int DetectSocket::send(const uint8_t* data, int len) {
    const int fd = sock_fd("DetectSocket::send");
    if (fd == -1) return -1;
    return DREM_Send(fd, data, len, 0);
}

std::string DetectSocket::get_type_str() {
    return "ip";
}

uint32_t DetectSocket::get_type() {
    return DETECT_TYPE_IP;
}

uint16_t DetectSocket::get_start_port() {
    return DETECT_SOCK_FIRST_PORT;
}

// The base class ignores the value, so its bind() starts at DETECT_SOCK_FIRST_PORT each time.
void DetectSocket::set_start_port(uint16_t /*port*/) {}

DetectSockHandle DetectSocket::create() {
    static const char* const kFunc = "DetectSocket::create";
    // Dropped before anything can fail, so an early return leaves m_sock empty instead of pointing
    // at the previous socket.
    m_sock.reset();
    if (m_peer_str.empty() || m_peer_port == 0) return nullptr;
    const int fd = DREM_Socket(DREM_AF_INET, static_cast<int>(m_sock_type), static_cast<int>(m_protocol));
    if (fd == -1) {
        ZEL_TRACE(0, kFunc, "[detect_start] create socket failed error=%d", DREM_GetLastSocketErr());
        return nullptr;
    }
    DetectSockHandle handle = make_detect_sock_handle(fd, true);
    if (!handle) {
        ZEL_TRACE(0, kFunc, "new(std::nothrow) failed");
        return nullptr;
    }
    unsigned long nonBlocking = 1;
    if (DREM_IoctlSocket(fd, DREM_FIONBIO, &nonBlocking) != 0) {
        ZEL_TRACE(0, kFunc, "[detect_start] ioctl failed error=%d", DREM_GetLastSocketErr());
        return nullptr;
    }
    // Set only once the socket is non-blocking, yet before connect(), which looks the descriptor
    // up in m_sock.
    m_sock = handle;
    // For a datagram socket connecting only fixes the peer, so that DREM_Send() needs no address.
    // For a stream it would start the handshake, which is left to the caller.
    if (m_sock_type != DREM_SOCK_STREAM) connect();
    return handle;
}

int DetectSocket::bind() {
    static const char* const kFunc = "DetectSocket::bind";
    // Zero would bind to every interface, so it is refused.
    if (m_local_addr == 0) {
        ZEL_TRACE(0, kFunc, "localip is null");
        return -1;
    }
    const int fd = sock_fd(kFunc);
    if (fd == -1) return -1;
    const auto next_of = [](uint32_t p) {
        return static_cast<uint16_t>(p >= DETECT_SOCK_PORT_END ? DETECT_SOCK_FIRST_PORT : p);
    };
    // Held in 32 bits so that 65535 + 1 is 65536 when next_of() compares it, rather than 0.
    uint32_t port = get_start_port();
    for (int i = 0; i < DETECT_SOCK_BIND_TRIES; ++i, ++port) {
        sockaddr_in addr;
        std::memset(&addr, 0, sizeof addr);
        addr.sin_family = DREM_AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = m_local_addr;
        if (DREM_Bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
            m_bound_port = static_cast<uint16_t>(port);
            // The next search starts one past the port just taken: after 20000 it tries 20001, or
            // the first port again once the end is reached.
            set_start_port(next_of(port + 1));
            return 0;
        }
        ZEL_TRACE(1, kFunc, "[detect_start] bind_failed port=%u type=%s error=%d", port, get_type_str().c_str(),
                  DREM_GetLastSocketErr());
    }
    // Here port is already past the last one tried, so the next call does not repeat the ports
    // that just failed.
    set_start_port(next_of(port));
    return -1;
}

void DetectSocket::build_nps_pkt() {
    uint8_t* p = m_pkt_buf;
    set_stun_mode(0);
    set_pkt_head(p);
    set_pkt_random(p);
    set_pkt_mark(p);
    set_pkt_pad(p);
    set_pkt_version(p, DETECT_PKT_VERSION);
    set_pkt_type(p, 2);
    set_pkt_magic(p, DETECT_PKT_MAGIC);
    // A placeholder: send_nps_buf() writes the caller's number before the packet goes out.
    set_pkt_seq(p, 0);
    uint32_t id = 0;
    ZEL_CPYPT_RealRandom(&id, sizeof id);
    set_pkt_test_id(p, id);
    set_pkt_level(p, 1);
    set_pkt_his_num(p, 0);
    set_pkt_len(p, static_cast<uint16_t>(DETECT_PKT_BUF_LEN));
}

void DetectSocket::build_stun_pkt() {
    uint8_t* p = m_pkt_buf;
    set_stun_mode(1);
    set_pkt_type(p, 1);
    set_pkt_len(p, 0);
    set_pkt_magic(p, DETECT_PKT_MAGIC);
    uint32_t id = 0;
    ZEL_CPYPT_RealRandom(&id, sizeof id);
    set_pkt_test_id(p, id);
    uint32_t seq = 0;
    ZEL_CPYPT_RealRandom(&seq, sizeof seq);
    set_pkt_seq(p, seq);
}

int DetectSocket::send_nps_buf(uint32_t seq) {
    static const char* const kFunc = "DetectSocket::send_nps_buf";
    const int fd = sock_fd(kFunc);
    if (fd == -1) return -1;
    set_pkt_seq(m_pkt_buf, seq);
    // Stamped right before the send, so that building the packet does not count towards a measured
    // time.
    set_pkt_time(m_pkt_buf, static_cast<uint32_t>(get_runtime_current()));
    const int ret = DREM_Send(fd, m_pkt_buf, static_cast<int>(m_pkt_len), 0);
    // A short or failed send is only traced. The caller gets the raw result and has to compare it
    // itself.
    if (ret != static_cast<int>(m_pkt_len)) {
        ZEL_TRACE(0, kFunc, "send error len(%d)!=m_pkt_len(%d) error=%d", ret, static_cast<int>(m_pkt_len),
                  DREM_GetLastSocketErr());
    }
    return ret;
}

int DetectSocket::send_stun_buf(uint32_t seq) {
    static const char* const kFunc = "DetectSocket::send_stun_buf";
    const int fd = sock_fd(kFunc);
    if (fd == -1) return -1;
    // Replaces the random number from build_stun_pkt(), so that check_response() can hand the
    // caller's number back from an answer that repeats it.
    set_pkt_seq(m_pkt_buf, seq);
    const int ret = DREM_Send(fd, m_pkt_buf, static_cast<int>(DETECT_STUN_SEND_LEN), 0);
    if (ret != static_cast<int>(DETECT_STUN_SEND_LEN)) {
        ZEL_TRACE(0, kFunc, "send error fd(%d)len(%d)!=m_pkt_len(%d) error=%d", fd, ret,
                  static_cast<int>(DETECT_STUN_SEND_LEN), DREM_GetLastSocketErr());
    }
    return ret;
}

int DetectSocket::send_ice_buf() {
    static const char* const kFunc = "DetectSocket::send_ice_buf";
    uint8_t buf[DETECT_ICE_BUF_LEN] = {0};
    int len = static_cast<int>(DETECT_ICE_BUF_LEN);
    const int code = static_cast<int>(DREM_StunBuildPacketOfFuzzyMatchKey("stun_audio", buf, &len));
    // len goes in as the buffer's capacity and is read back as the packet's length. The length
    // alone decides; the builder's code is just traced. A packet that fills the whole buffer is
    // refused as well.
    if (len < 1 || len >= static_cast<int>(DETECT_ICE_BUF_LEN)) {
        ZEL_TRACE(0, kFunc, "ice_build error ret(%d)len(%d)", code, len);
        return -1;
    }
    const int fd = sock_fd(kFunc);
    if (fd == -1) return -1;
    const int ret = DREM_Send(fd, buf, len, 0);
    if (ret != len) {
        ZEL_TRACE(0, kFunc, "send error fd(%d)len(%d)!=m_pkt_len(%d) error=%d", fd, ret, len, DREM_GetLastSocketErr());
    }
    return ret;
}

// ---------------------------------------------------------------- UDP

std::atomic<uint16_t> DetectSocketUDP::s_next_port{DETECT_SOCK_FIRST_PORT};

DetectSocketUDP::DetectSocketUDP() {
    m_sock_type = DREM_SOCK_DGRAM;
    m_protocol = DREM_IPPROTO_UDP;
}

DetectSocketUDP::DetectSocketUDP(uint32_t local_ip, uint32_t peer_ip, uint16_t peer_port)
    : DetectSocket(local_ip, peer_ip, peer_port) {
    m_sock_type = DREM_SOCK_DGRAM;
    m_protocol = DREM_IPPROTO_UDP;
}

// Build comes before send in each case, because the send step overwrites the sequence number. Each
// NPS or STUN packet thus gets a fresh random ID. The ICE packet carries no seq, and an unknown
// kind sends nothing and returns 0, not -1.
int DetectSocketUDP::send_pkt(uint32_t seq) {
    switch (m_pkt_kind) {
        case DETECT_KIND_NPS:
            build_nps_pkt();
            return send_nps_buf(seq);
        case DETECT_KIND_STUN:
            build_stun_pkt();
            return send_stun_buf(seq);
        case DETECT_KIND_ICE:
            return send_ice_buf();
        default:
            return 0;
    }
}

uint32_t DetectSocketUDP::check_response(const uint8_t* pkt, int len) {
    // The sign is checked before the cast below, where a len of -1 would become 4294967295. The
    // kind test relies on DETECT_KIND_ICE being the highest kind.
    if (m_pkt_kind > DETECT_KIND_ICE || pkt == nullptr || len < 0) return 0;
    return get_pkt_seq(pkt, static_cast<uint32_t>(len));
}

// ---------------------------------------------------------------- TCP

std::atomic<uint16_t> DetectSocketTCP::s_next_port{DETECT_SOCK_FIRST_PORT};

DetectSocketTCP::DetectSocketTCP() {
    // create() reads the type: a stream socket is left unconnected there, unlike the datagram
    // socket of the UDP class.
    m_sock_type = DREM_SOCK_STREAM;
    m_protocol = DREM_IPPROTO_TCP;
}

DetectSocketTCP::DetectSocketTCP(uint32_t local_ip, uint32_t peer_ip, uint16_t peer_port)
    : DetectSocket(local_ip, peer_ip, peer_port) {
    m_sock_type = DREM_SOCK_STREAM;
    m_protocol = DREM_IPPROTO_TCP;
}

int DetectSocketTCP::connect() {
    // A proxy port of 0 means no proxy. Otherwise the connection goes to the proxy, so success
    // here says nothing yet about the peer.
    if (m_proxy_port == 0) return DetectSocket::connect();
    const int fd = sock_fd("DetectSocketTCP::connect");
    if (fd == -1) return -1;
    return connect_to(fd, m_proxy_addr, m_proxy_port);
}
