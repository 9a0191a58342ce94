// The receive thread: polls the registered sockets and hands every datagram,
// and every finished TCP connect, synchronously to the module thread.
#include <algorithm>
#include <array>
#include <cstring>

#include "commonlib/commlib_trace.h"
#include "commonlib/nettools/net_tools_msg.h"
#include "commonlib/nettools/socket/detect_socket.h"
#include "platform/os_adapter/drem_os.h"

namespace {
// One cycle takes in at most this many registrations, and the poll array and the array of held
// handles share this size.
constexpr unsigned kMaxPollListen = 64;
const char* const kThreadName = "nettools_recv";
}  // namespace

void NetToolsMsg::detect_recv_thread(std::shared_ptr<std::atomic<bool>> run) {
    static const char* const kFunc = "NetToolsMsg::detect_recv_thread";
    DREM_PthreadSetName(kThreadName);
    ZEL_TRACE(2, kFunc, "start");
    // The registered sockets, then the wake-up that a registration signals,
    // so that a new socket is polled at once.
    std::array<DREM_PollFd, kMaxPollListen + 1> fds;
    // The cycle's descriptors stay open until their events are handled.
    std::array<DetectSockHandle, kMaxPollListen> held;
    // A stream socket stays writable once connected: its connect is
    // reported again at most every poll time-out, not in a tight loop.
    uint64_t connect_due = 0;
    while (run->load()) {
        unsigned count = 0;
        bool any = false;
        bool connects_held_back = false;
        const bool connects_due = DREM_GetSysRunTimeEx() >= connect_due;
        {
            std::unique_lock<std::recursive_mutex> map_lock(m_map_mutex);
            while (m_detect_map.empty() && run->load()) {
                std::shared_ptr<std::mutex> wake = m_wake_mutex;
                std::unique_lock<std::mutex> wake_lock(*wake);
                map_lock.unlock();
                // The predicate is read under the wake-up mutex, which every
                // registration and finish take to notify: no wake-up is lost.
                m_wake_cond.wait(wake_lock, [&] { return !run->load() || m_map_size.load() != 0; });
                wake_lock.unlock();
                map_lock.lock();
            }
            // Signals of registrations already in the map are spent.
            DREM_WakeClear(m_wake_fd);
            for (const auto& [fd, entry] : m_detect_map) {
                if (count >= kMaxPollListen) {
                    ZEL_TRACE(2, kFunc, "idx > MAX_POLL_LISTEN_SIZE, idx:%d", static_cast<int>(count));
                    break;
                }
                DREM_PollFd& p = fds[count];
                p.fd = -1;
                p.events = 0;
                p.revents = 0;
                if (entry.sock->get_type() != DETECT_TYPE_TCP) {
                    p.events = DREM_POLLIN;
                } else if ((entry.sock->get_proxy_addr() == 0 || entry.sock->get_proxy_port() == 0) &&
                           m_tunnels.find(fd) == m_tunnels.end()) {
                    if (connects_due) {
                        p.events = DREM_POLLWRNORM;
                    } else {
                        connects_held_back = true;
                    }
                }
                // A tunnelled stream socket belongs to the tunnel's worker.
                if (p.events != 0 && entry.handle) {
                    p.fd = fd;
                    held[count] = entry.handle;
                    any = true;
                }
                ++count;
            }
        }
        if (!run->load()) break;
        DREM_PollFd& wake = fds[count];
        wake.fd = m_wake_fd;
        wake.events = DREM_POLLIN;
        wake.revents = 0;
        int timeout = static_cast<int>(m_poll_timeout);
        if (connects_held_back) {
            const uint64_t now = DREM_GetSysRunTimeEx();
            if (connect_due > now) timeout = static_cast<int>(std::min<uint64_t>(connect_due - now, timeout));
        }
        // Nothing to poll: the wait is on the wake-up alone.
        const int ready = any ? DREM_Poll(fds.data(), count + 1, timeout) : DREM_Poll(&wake, 1, timeout);
        if (ready < 0) {
            // A failing poll would otherwise spin.
            DREM_SleepMs(m_poll_timeout);
        } else if (ready > 0 && any) {
            bool connected = false;
            bool progress = false;
            for (unsigned i = 0; i < count && run->load(); ++i) {
                const DREM_PollFd& p = fds[i];
                if (p.fd == -1) continue;
                // A connected datagram socket that got an ICMP error reports
                // it without POLLIN until a read takes the error away.
                if (p.events == DREM_POLLIN && (p.revents & (DREM_POLLIN | DREM_POLLERR | DREM_POLLHUP)) != 0) {
                    ZEL_TRACE(2, kFunc, "recv OK fd(%d)", p.fd);
                    recv_one_packet(p.fd);
                    if ((p.revents & (DREM_POLLIN | DREM_POLLERR)) != 0) progress = true;
                }
                if ((p.revents & DREM_POLLWRNORM) != 0) {
                    const unsigned errors = static_cast<unsigned>(p.revents & ~DREM_POLLWRNORM) & 0xFFFF;
                    ZEL_TRACE(2, kFunc, "write OK fd(%d), errorEvents: %u", p.fd, errors);
                    if (errors == 0) tcp_is_connected(p.fd);
                    connected = true;
                    progress = true;
                }
            }
            if (connected) connect_due = DREM_GetSysRunTimeEx() + m_poll_timeout;
            // Events that no read or connect report can clear (a hang-up, a
            // descriptor gone bad) would come back at once: wait as if idle.
            if (!progress && wake.revents == 0 && run->load()) DREM_Poll(&wake, 1, static_cast<int>(m_poll_timeout));
        }
        for (unsigned i = 0; i < count; ++i) held[i].reset();
    }
    held.fill(nullptr);
    ZEL_TRACE(2, kFunc, "end");
}

void NetToolsMsg::recv_one_packet(int fd) {
    static const char* const kFunc = "NetToolsMsg::recv_one_packet";
    // Keeps the descriptor open for the reads even if it is unregistered meanwhile.
    const DetectEntry held = get_detect(fd);
    if (!held) {
        ZEL_TRACE(0, kFunc, "GetDetect err");
        return;
    }
    DetectRecvMsg msg;
    std::memset(&msg, 0, sizeof msg);
    // Length of the last datagram stored in msg.data. After 100 bytes and then 40, only bytes 40
    // to 99 have to be cleared, because the rest is still zero from the memset above.
    int previous = 0;
    for (uint32_t attempt = 1; attempt <= m_recv_per_event; ++attempt) {
        const int n = DREM_Recv(fd, msg.data, static_cast<int>(DETECT_RECV_DATA_LEN), 0);
        if (n < 0) break;
        // An empty datagram is not delivered, but it uses up one of the m_recv_per_event attempts.
        if (n == 0) continue;
        // No byte of an earlier, longer datagram is left behind this one.
        if (n < previous) std::memset(msg.data + n, 0, static_cast<size_t>(previous - n));
        previous = n;
        // Looked up again for each datagram, since the handler that ran for the previous one may
        // have unregistered fd.
        const DetectEntry entry = get_detect(fd);
        if (!entry) {
            ZEL_TRACE(0, kFunc, "GetDetect err");
            break;
        }
        msg.len = static_cast<uint32_t>(n);
        deliver(fd, msg, entry, static_cast<int>(attempt));
    }
}

// A finished connect is told through the same path as a datagram, as a zeroed message with length
// 0; attempt 0 keeps deliver from tracing it as received data.
void NetToolsMsg::tcp_is_connected(int fd) {
    static const char* const kFunc = "NetToolsMsg::tcp_is_connected";
    const DetectEntry entry = get_detect(fd);
    if (!entry) {
        ZEL_TRACE(0, kFunc, "GetDetect err");
        return;
    }
    DetectRecvMsg msg;
    std::memset(&msg, 0, sizeof msg);
    ZEL_TRACE(3, kFunc, "recvid=%d len=%d fd=%d", static_cast<int>(entry.detect->get_detect_id()), 0, fd);
    deliver(fd, msg, entry, 0);
}

void NetToolsMsg::deliver(int fd, DetectRecvMsg& msg, const DetectEntry& entry, int attempt) {
    static const char* const kFunc = "NetToolsMsg::recv_one_packet";
    const uint32_t id = entry.detect->get_detect_id();
    // Only packet ids: any other id would make the handler read this body as
    // something it is not.
    if (!net_tools_is_packet_id(id)) {
        ZEL_TRACE(0, kFunc, "invalid detect id(0x%x) fd(%d)", id, fd);
        return;
    }
    // These are the addresses of the smart pointers inside the caller's entry, not of the objects
    // they point to. They hold only until deliver returns, so the send has to stay synchronous.
    msg.sock_ref = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&entry.sock));
    msg.detect_ref = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&entry.detect));
    if (attempt > 0) {
        ZEL_TRACE(2, kFunc, "recvid(%d)len(%d)sock(0x%p)fd(%d)i(%d)", static_cast<int>(id), static_cast<int>(msg.len),
                  static_cast<const void*>(entry.sock.get()), fd, attempt);
    }
    void* resp = nullptr;
    net_tools_msg_syn_send(id, 0, 0, 0, 0, &msg, sizeof msg, NET_TOOLS_MSG_MODULE, NET_TOOLS_MID_DETECT_RECV,
                           NET_TOOLS_MSG_MODULE, NET_TOOLS_MID_DETECT_MAIN, m_syn_arg, &resp);
    DREM_MSG_SynRespFree(resp);
}
