#include "commonlib/nettools/bwdetect/detect_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <memory>
#include <system_error>

#include "platform/os_adapter/drem_os.h"
#include "zel/http_proxy_data.h"

namespace {

constexpr int kRecvBufLen = 2048;
// The longest the thread waits for a datagram: a stop is seen this late at
// most. A datagram that arrives ends the wait at once.
constexpr int kIdleWaitMs = 5;
// Applied to the zero-based packet count of a client with remainder 1, so a trace is written for
// its 2nd, 502nd and 1002nd data packet of a run.
constexpr uint32_t kLogEvery = 500;
constexpr uint32_t kMaxPort = 65535;
constexpr uint32_t kNoSeqLimit = 0x80000000U;  // any sequence that is not negative

struct Singleton {
    std::mutex mutex;
    std::unique_ptr<DetectServer> server;
};

Singleton& singleton() {
    static Singleton s;
    return s;
}

}  // namespace

DetectServer* DetectServer::get_instance() {
    Singleton& s = singleton();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.server) s.server.reset(new DetectServer());
    return s.server.get();
}

void DetectServer::destroy_instance() {
    // Declared outside the locked block so that the server is destroyed after the mutex is
    // released. Its destructor joins the receive thread, and get_instance would otherwise wait for
    // that join.
    std::unique_ptr<DetectServer> gone;
    {
        Singleton& s = singleton();
        std::lock_guard<std::mutex> lock(s.mutex);
        gone = std::move(s.server);
    }
}

DetectServer::DetectServer() {
    ZEL_TRACE(2, "DetectServer::DetectServer", "DetectServer");
}

DetectServer::~DetectServer() {
    stop_server();
}

uint32_t DetectServer::start_server(uint32_t server_port) {
    static const char* const kFunc = "DetectServer::start_server";
    std::lock_guard<std::mutex> life(m_life_mutex);
    ZEL_TRACE(2, kFunc, "start_server m_sock=%x", m_sock ? static_cast<unsigned>(*m_sock) : 0xFFFFFFFFU);
    if (is_initialised() == 0) {
        ZEL_TRACE(0, kFunc, "server uninit!");
        return DETECT_SERVER_UNINIT;
    }
    if (is_running() != 0) {
        ZEL_TRACE(0, kFunc, "server already started!");
        return DETECT_SERVER_RUNNING;
    }
    if (server_port == 0) {
        ZEL_TRACE(0, kFunc, "server_port is zero!");
        return DETECT_SERVER_BAD_PORT;
    }
    if (server_port > kMaxPort) {
        ZEL_TRACE(0, kFunc, "server_port(%u) is out of range!", server_port);
        return DETECT_SERVER_BAD_PORT;
    }
    // bind_port takes the port from this member, so it is set before create_socket.
    m_server_port = static_cast<uint16_t>(server_port);
    DetectSockHandle sock = create_socket();
    if (!sock) return DETECT_SERVER_NO_SOCKET;
    {
        // A new run counts its data packets from 0 again; what the clients
        // were last answered stays.
        std::lock_guard<std::mutex> lock(m_history_mutex);
        for (auto& [key, history] : m_history) history.n = 0;
    }
    m_sock = sock;
    // Set before the thread exists, because its loop tests the flag first and would leave at once
    // if it were still 0.
    set_running(1);
    try {
        // The thread gets its own copy of the handle and does not read m_sock, which this function
        // and stop_server may reset. stop_server leaves m_thread joined or detached, as assigning
        // over a joinable std::thread would terminate the process.
        m_thread = std::thread([this, sock] { server_recv_thread(sock); });
    } catch (const std::system_error&) {
        ZEL_TRACE(0, kFunc, "create thread failed");
        set_running(0);
        m_sock.reset();
        return DETECT_SERVER_NO_SOCKET;
    }
    return DETECT_SERVER_OK;
}

void DetectServer::stop_server() {
    std::lock_guard<std::mutex> life(m_life_mutex);
    // The loop reads the flag once per pass, so the join below lasts until the current receive,
    // answer and pause are over.
    set_running(0);
    // The socket is closed only once the thread cannot use its number.
    if (m_thread.joinable()) {
        // A thread cannot join itself, so a stop made from the receive thread detaches it instead.
        if (m_thread.get_id() == std::this_thread::get_id()) {
            m_thread.detach();
        } else {
            m_thread.join();
        }
    }
    m_sock.reset();
}

int DetectServer::bind_port(int fd) {
    sockaddr_in addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = DREM_AF_INET;
    addr.sin_port = htons(m_server_port);
    HttpProxyData* proxy = HttpProxyData::get_instance();
    // The address goes in as it is while the port passes through htons, so get_local_addr has to
    // deliver network byte order; 0 binds all local interfaces.
    addr.sin_addr.s_addr = proxy != nullptr ? proxy->get_local_addr() : 0;
    const int ret = DREM_Bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    if (ret == 0) {
        ZEL_TRACE(2, "DetectServer::bind_port", "[detect_server] bind_success port=%d", m_server_port);
    } else {
        ZEL_TRACE(1, "DetectServer::bind_port", "[detect_server] bind_failed port=%d ret=%d", m_server_port, ret);
    }
    return ret;
}

int DetectServer::recv_pkt_is_valid(const uint8_t* pkt, uint32_t len) {
    // Every answer is written into the header: a shorter datagram has none.
    if (pkt == nullptr || len < DETECT_PKT_HEAD_LEN) return 0;
    const uint16_t type = get_pkt_type(pkt, len);
    if (type != DETECT_PKT_TYPE_DATA && type != DETECT_PKT_TYPE_AUTH && type != DETECT_PKT_TYPE_END) {
        ZEL_TRACE(2, "DetectServer::recv_pkt_is_valid", "type=%x", type);
        return 0;
    }
    return check_pkt_head(pkt, len, kNoSeqLimit) ? 1 : 0;
}

size_t DetectServer::client_count() {
    std::lock_guard<std::mutex> lock(m_history_mutex);
    return m_history.size();
}

// Finds or creates the ring of a client; the caller holds m_history_mutex for as long as it uses
// the reference. When a 1025th client appears, a linear scan erases the entry with the smallest
// last_use before the new one goes in.
DetectServer::History& DetectServer::history_of(const ClientKey& key) {
    auto it = m_history.find(key);
    if (it == m_history.end()) {
        if (m_history.size() >= kMaxClients) {
            auto oldest = m_history.begin();
            for (auto i = m_history.begin(); i != m_history.end(); ++i) {
                if (i->second.last_use < oldest->second.last_use) oldest = i;
            }
            m_history.erase(oldest);
        }
        it = m_history.emplace(key, History{}).first;
    }
    it->second.last_use = ++m_use_clock;
    return it->second;
}

void DetectServer::server_recv_thread(DetectSockHandle sock) {
    static const char* const kFunc = "DetectServer::server_recv_thread";
    DREM_PthreadSetName("detect_server");
    uint8_t buf[kRecvBufLen];
    std::memset(buf, 0, sizeof buf);
    sockaddr_in peer;
    std::memset(&peer, 0, sizeof peer);
    ZEL_TRACE(2, kFunc, "start");
    const int fd = *sock;
    while (is_running() != 0) {
        DREM_PollFd pfd{fd, DREM_POLLIN, 0};
        if (DREM_Poll(&pfd, 1, kIdleWaitMs) <= 0) continue;
        // Every datagram waiting is answered before the next wait, each as
        // soon as it is read: the answer's time is its arrival's.
        while (is_running() != 0) {
            int peer_len = sizeof peer;
            const int n = DREM_Recvfrom(fd, buf, kRecvBufLen, 0, reinterpret_cast<sockaddr*>(&peer), &peer_len);
            if (n <= 0) break;
            if (recv_pkt_is_valid(buf, static_cast<uint32_t>(n)) == 0) {
                ZEL_TRACE(0, kFunc, "server_recv_thread invalid pkt");
                continue;
            }
            const ClientKey key{peer.sin_addr.s_addr, peer.sin_port, get_pkt_test_id(buf, static_cast<uint32_t>(n))};
            answer(fd, buf, n, key, &peer, static_cast<uint32_t>(peer_len));
        }
    }
    ZEL_TRACE(2, kFunc, "end");
}

void DetectServer::answer(int fd, uint8_t* buf, int len, const ClientKey& key, const void* peer, uint32_t peer_len) {
    static const char* const kFunc = "DetectServer::server_recv_thread";
    const uint32_t ulen = static_cast<uint32_t>(len);
    const uint32_t now = static_cast<uint32_t>(get_runtime_current());
    const auto* to = static_cast<const sockaddr*>(peer);
    const uint16_t type = get_pkt_type(buf, ulen);
    if (type == DETECT_PKT_TYPE_AUTH || type == DETECT_PKT_TYPE_END) {
        if (type == DETECT_PKT_TYPE_AUTH) {
            set_pkt_type(buf, DETECT_PKT_TYPE_AUTH_ANSWER);
            set_pkt_result(buf, 0);
        } else {
            set_pkt_type(buf, DETECT_PKT_TYPE_END_ANSWER);
        }
        set_pkt_time(buf, now);
        DREM_Sendto(fd, buf, len, 0, to, static_cast<int>(peer_len));
        return;
    }
    const uint32_t seq = get_pkt_seq(buf, ulen);
    uint32_t n;
    {
        std::lock_guard<std::mutex> lock(m_history_mutex);
        History& history = history_of(key);
        set_pkt_time(buf, now);
        uint8_t count = 0;
        for (const HisEntry& e : history.entries) {
            if (e.used == 0) continue;
            set_pkt_his_seq(buf, count, e.seq);
            set_pkt_his_time(buf, count, e.recv_time);
            ++count;
        }
        set_pkt_his_num(buf, count);
        n = history.n;
        history.entries[n % DETECT_PKT_HIS_MAX] = HisEntry{1, seq, now};
        history.n = n + 1;
    }
    set_pkt_type(buf, DETECT_PKT_TYPE_DATA_ANSWER);
    set_pkt_status(buf, 0);
    if (n % kLogEvery == 1) ZEL_TRACE(3, kFunc, "srv recv seq=%5d time=%d", static_cast<int>(seq), now);
    const int sent = DREM_Sendto(fd, buf, len, 0, to, static_cast<int>(peer_len));
    if (sent != len) {
        ZEL_TRACE(0, kFunc, "send error len(%d)!=m_pkt_len(%d) error=%d", sent, len, DREM_GetLastSocketErr());
    }
}
