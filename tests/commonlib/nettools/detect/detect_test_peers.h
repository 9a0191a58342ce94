// Peers for the detector tests: a UDP peer that answers by a rule, a TCP
// listener, a UDP relay that adds delay and loss (this kernel has no netem),
// and a network namespace joined to this one by a veth link.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/peer_process.h"
#include "support/scratch_dir.h"

// Datagrams due to go out at a given moment, sent by a poll loop.
class UdpSendQueue {
public:
    void push(int delay_ms, int fd, const sockaddr_in& to, const char* data, size_t len);
    // Sends what is due; the poll time-out until the next one (at most cap_ms).
    int send_due(int cap_ms);

private:
    struct Pending {
        std::chrono::steady_clock::time_point at;
        uint64_t order;
        int fd;
        sockaddr_in to;
        std::string data;
        bool operator<(const Pending& o) const { return at != o.at ? at < o.at : order < o.order; }
    };
    std::multiset<Pending> m_queue;
    uint64_t m_next = 0;
};

// Echoes datagram i (counted from 0) back to its sender after delay_ms when
// answer(i) holds.
class UdpScriptedPeer {
public:
    using Rule = std::function<bool(size_t index)>;
    explicit UdpScriptedPeer(Rule answer = {}, int delay_ms = 0, const char* ip = "127.0.0.1");
    ~UdpScriptedPeer();
    UdpScriptedPeer(const UdpScriptedPeer&) = delete;
    UdpScriptedPeer& operator=(const UdpScriptedPeer&) = delete;

    bool ok() const { return m_fd >= 0; }
    uint16_t port() const { return m_port; }
    std::vector<std::string> received();
    size_t answered() const { return m_answered.load(); }

private:
    void run();

    Rule m_answer;
    int m_delay_ms;
    int m_fd = -1;
    uint16_t m_port = 0;
    std::mutex m_mutex;
    std::vector<std::string> m_received;
    std::atomic<size_t> m_answered{0};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// A listening TCP socket: connects complete (the kernel accepts them).
class DetectTcpListener {
public:
    explicit DetectTcpListener(const char* ip = "127.0.0.1");
    ~DetectTcpListener();
    DetectTcpListener(const DetectTcpListener&) = delete;
    DetectTcpListener& operator=(const DetectTcpListener&) = delete;
    bool ok() const { return m_fd >= 0; }
    uint16_t port() const { return m_port; }

private:
    int m_fd = -1;
    uint16_t m_port = 0;
};

// Relays datagrams between clients and one target: on 127.0.0.1 at a port
// of its own, each client gets an upstream socket of its own. Datagrams to
// the target are held delay_ms, and dropped when drop(i) holds for the
// client's i-th datagram (from 0); answers go back at once.
class DetectUdpRelay {
public:
    using Drop = std::function<bool(uint64_t index)>;
    DetectUdpRelay(const std::string& target_ip, uint16_t target_port, int delay_ms, Drop drop = {});
    ~DetectUdpRelay();
    DetectUdpRelay(const DetectUdpRelay&) = delete;
    DetectUdpRelay& operator=(const DetectUdpRelay&) = delete;

    bool ok() const { return m_fd >= 0; }
    uint16_t port() const { return m_port; }
    int delay_ms() const { return m_delay_ms; }
    uint64_t forwarded() const { return m_forwarded.load(); }
    uint64_t dropped() const { return m_dropped.load(); }

private:
    struct Client {
        int fd;
        uint64_t count;
    };
    void run();

    sockaddr_in m_target{};
    int m_delay_ms;
    Drop m_drop;
    int m_fd = -1;
    uint16_t m_port = 0;
    std::map<uint64_t, Client> m_clients;  // by client address and port
    std::atomic<uint64_t> m_forwarded{0};
    std::atomic<uint64_t> m_dropped{0};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// A network namespace of its own, joined to this one by a veth pair: this
// side 10.a.b.c+1/29, the namespace side +2 (lo up too); +3 is unused.
// Removed with everything in it by the destructor.
class NetnsPeer {
public:
    NetnsPeer();
    ~NetnsPeer();
    NetnsPeer(const NetnsPeer&) = delete;
    NetnsPeer& operator=(const NetnsPeer&) = delete;

    bool ok() const { return m_ok; }
    const std::string& error() const { return m_error; }
    const std::string& name() const { return m_name; }
    const std::string& host_ip() const { return m_host_ip; }
    const std::string& peer_ip() const { return m_peer_ip; }
    const std::string& unused_ip() const { return m_unused_ip; }
    // Starts argv inside the namespace; its output goes to a scratch file.
    bool start(PeerProcess& process, const std::vector<std::string>& argv);

private:
    bool run(const std::string& command);

    ScratchDir m_dir;
    std::string m_name;
    std::string m_veth;
    std::string m_host_ip;
    std::string m_peer_ip;
    std::string m_unused_ip;
    bool m_created = false;
    bool m_ok = false;
    std::string m_error;
};
