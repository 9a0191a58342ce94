/*
 * Gives the detector tests network peers with controlled delay and loss. The scripted peer and the
 * relay each run a thread that polls its sockets, drains them and hands outgoing datagrams to a
 * UdpSendQueue local to that thread; the queue's next due time sets the poll timeout. The
 * destructors set m_stop, join the thread and only then close the sockets it uses. The TCP
 * listener needs no thread, and the namespace peer is built and removed with ip commands, which
 * need the matching privileges.
 */
#include "detect_test_peers.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

// Upper limit of one poll, and so roughly how long a destructor waits for its thread to notice
// m_stop.
constexpr int kPollCapMs = 10;

// ip has to be a dotted IPv4 address, as names are not resolved here.
sockaddr_in make_addr(const char* ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

// A socket bound to ip at a port of the kernel's choice; -1 on failure.
int bound_socket(int type, const char* ip, uint16_t* port) {
    // Non-blocking, because the receive loops read until the call returns -1 and would otherwise
    // hang on an empty socket.
    const int fd = socket(AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    sockaddr_in a = make_addr(ip, 0);
    socklen_t len = sizeof a;
    // Binding to port 0 lets the kernel choose, and getsockname then overwrites a with the port it
    // took.
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

// The address fills bits 16 to 47 and the port the low 16. Both stay in network byte order, which
// is enough for comparing keys.
uint64_t key_of(const sockaddr_in& a) {
    return (static_cast<uint64_t>(a.sin_addr.s_addr) << 16) | a.sin_port;
}

}  // namespace

// ------------------------------------------------------------ UdpSendQueue

void UdpSendQueue::push(int delay_ms, int fd, const sockaddr_in& to, const char* data, size_t len) {
    // The data is copied because the callers reuse their receive buffer before the datagram is
    // due.
    m_queue.insert(Pending{std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms), m_next++, fd, to,
                           std::string(data, len)});
}

// Sends what is due and returns how long the caller may poll, at most cap_ms. It relies on the
// queue being ordered by due time, so that the first entry is the next one.
int UdpSendQueue::send_due(int cap_ms) {
    const auto now = std::chrono::steady_clock::now();
    while (!m_queue.empty() && m_queue.begin()->at <= now) {
        const Pending& p = *m_queue.begin();
        sendto(p.fd, p.data.data(), p.data.size(), 0, reinterpret_cast<const sockaddr*>(&p.to), sizeof p.to);
        m_queue.erase(m_queue.begin());
    }
    if (m_queue.empty()) return cap_ms;
    // Rounded up: with 0.4 ms left, rounding down would give 0 and the caller's poll would spin
    // until the datagram is due.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(m_queue.begin()->at - now).count();
    return static_cast<int>(std::min<int64_t>(left, cap_ms));
}

// ------------------------------------------------------------ UdpScriptedPeer

UdpScriptedPeer::UdpScriptedPeer(Rule answer, int delay_ms, const char* ip)
    : m_answer(std::move(answer)), m_delay_ms(delay_ms) {
    m_fd = bound_socket(SOCK_DGRAM, ip, &m_port);
    if (m_fd >= 0) m_thread = std::thread([this] { run(); });
}

UdpScriptedPeer::~UdpScriptedPeer() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    if (m_fd >= 0) close(m_fd);
}

std::vector<std::string> UdpScriptedPeer::received() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_received;
}

void UdpScriptedPeer::run() {
    UdpSendQueue queue;
    char buf[2048];
    while (!m_stop) {
        pollfd p{m_fd, POLLIN, 0};
        poll(&p, 1, queue.send_due(kPollCapMs));
        for (;;) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = recvfrom(m_fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            // Nothing left to read. An empty datagram returns 0 and is still recorded and
            // answered.
            if (n < 0) break;
            size_t index;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                // The rule gets the zero-based arrival number. The lock is released before the
                // rule runs, so a rule may call received().
                index = m_received.size();
                m_received.emplace_back(buf, static_cast<size_t>(n));
            }
            if (!m_answer || m_answer(index)) {
                queue.push(m_delay_ms, m_fd, from, buf, static_cast<size_t>(n));
                ++m_answered;
            }
        }
        // Also sends what fell due during the drain when m_stop ends the loop after this pass.
        queue.send_due(kPollCapMs);
    }
}

// ------------------------------------------------------------ DetectTcpListener

DetectTcpListener::DetectTcpListener(const char* ip) {
    m_fd = bound_socket(SOCK_STREAM, ip, &m_port);
    // Nothing here accepts: the kernel completes handshakes for a listening socket by itself, up
    // to its backlog.
    if (m_fd >= 0 && listen(m_fd, 64) != 0) {
        close(m_fd);
        m_fd = -1;
    }
}

DetectTcpListener::~DetectTcpListener() {
    if (m_fd >= 0) close(m_fd);
}

// ------------------------------------------------------------ DetectUdpRelay

DetectUdpRelay::DetectUdpRelay(const std::string& target_ip, uint16_t target_port, int delay_ms, Drop drop)
    : m_target(make_addr(target_ip.c_str(), target_port)), m_delay_ms(delay_ms), m_drop(std::move(drop)) {
    m_fd = bound_socket(SOCK_DGRAM, "127.0.0.1", &m_port);
    if (m_fd >= 0) m_thread = std::thread([this] { run(); });
}

DetectUdpRelay::~DetectUdpRelay() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    // The thread has been joined, so m_clients can be read without a lock.
    for (auto& [key, client] : m_clients) close(client.fd);
    if (m_fd >= 0) close(m_fd);
}

void DetectUdpRelay::run() {
    UdpSendQueue queue;
    // Each client gets an upstream socket of its own, so the socket a reply arrives on tells whom
    // it belongs to.
    std::map<int, sockaddr_in> client_of;  // upstream socket -> client
    char buf[2048];
    while (!m_stop) {
        std::vector<pollfd> fds{{m_fd, POLLIN, 0}};
        for (const auto& [fd, addr] : client_of) fds.push_back({fd, POLLIN, 0});
        poll(fds.data(), fds.size(), queue.send_due(kPollCapMs));
        for (;;) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = recvfrom(m_fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 0) break;
            auto it = m_clients.find(key_of(from));
            if (it == m_clients.end()) {
                const int up = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
                if (up < 0) continue;
                it = m_clients.emplace(key_of(from), Client{up, 0}).first;
                client_of[up] = from;
            }
            // Dropped datagrams are numbered too, so the drop rule sees positions in what the
            // client sent, separately for each client.
            const uint64_t index = it->second.count++;
            if (m_drop && m_drop(index)) {
                ++m_dropped;
                continue;
            }
            queue.push(m_delay_ms, it->second.fd, m_target, buf, static_cast<size_t>(n));
            ++m_forwarded;
        }
        for (const auto& [up, client] : client_of) {
            for (;;) {
                const ssize_t n = recv(up, buf, sizeof buf, 0);
                if (n < 0) break;
                // Replies go back without delay, and from m_fd, so the client sees them come from
                // the address it sent to.
                sendto(m_fd, buf, static_cast<size_t>(n), 0, reinterpret_cast<const sockaddr*>(&client), sizeof client);
            }
        }
        queue.send_due(kPollCapMs);
    }
}

// ------------------------------------------------------------ NetnsPeer

NetnsPeer::NetnsPeer() {
    static std::atomic<unsigned> counter{0};
    // Process id and counter keep parallel test processes apart. The counter wraps after four, so
    // a process can have at most four of these peers at a time.
    const unsigned index = static_cast<unsigned>(getpid()) * 4 + (counter++ % 4);
    const unsigned base = (index * 8) & 0xFFFFFF;
    char ip[3][32];
    for (unsigned i = 0; i < 3; ++i) {
        const unsigned host = base + i + 1;
        std::snprintf(ip[i], sizeof ip[i], "10.%u.%u.%u", (host >> 16) & 0xFF, (host >> 8) & 0xFF, host & 0xFF);
    }
    m_host_ip = ip[0];
    m_peer_ip = ip[1];
    // Lies in the same subnet, but no interface is given it.
    m_unused_ip = ip[2];
    char name[32];
    std::snprintf(name, sizeof name, "zelcd%x", index);
    m_name = name;
    m_veth = "zv" + std::string(name + 5);  // at most 15 characters with its "a"/"b"
    if (!run("ip netns add " + m_name)) {
        m_error = "ip netns add failed";
        return;
    }
    // Set before the veth steps, so the destructor removes the namespace even if one of them
    // fails.
    m_created = true;
    const std::string a = m_veth + "a";
    const std::string b = m_veth + "b";
    const std::string in_ns = "ip netns exec " + m_name + " ";
    // The first failing command stops the chain. The b end is moved before it gets its address,
    // since changing the namespace drops addresses, and lo starts out down in a new namespace.
    m_ok = run("ip link add " + a + " type veth peer name " + b) && run("ip link set " + b + " netns " + m_name) &&
           run("ip addr add " + m_host_ip + "/29 dev " + a) && run("ip link set " + a + " up") &&
           run(in_ns + "ip addr add " + m_peer_ip + "/29 dev " + b) && run(in_ns + "ip link set " + b + " up") &&
           run(in_ns + "ip link set lo up");
    if (!m_ok) m_error = "veth set-up failed";
}

NetnsPeer::~NetnsPeer() {
    if (!m_created) return;
    // Deleting one end of a veth pair removes the other as well.
    run("ip link del " + m_veth + "a 2>/dev/null");
    run("ip netns del " + m_name);
}

bool NetnsPeer::run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// The command is passed on as an argument list behind "ip netns exec", not through a shell as in
// run(), so its arguments need no quoting.
bool NetnsPeer::start(PeerProcess& process, const std::vector<std::string>& argv) {
    std::vector<std::string> full{"ip", "netns", "exec", m_name};
    full.insert(full.end(), argv.begin(), argv.end());
    return process.start(full, m_dir.file("peer.log"));
}
