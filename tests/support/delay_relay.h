// Delay and loss for test links, since the kernel here has no netem:
// - UdpDelayRelay listens on an address of its own and relays to a target,
//   holding every datagram for a set time (plus a random jitter, when
//   asked) in each direction, dropping every nth datagram from the client
//   and showing each one it passes on to a test's observer;
// - NfqueueDelay holds the packets that an iptables NFQUEUE rule hands it (in
//   this namespace or in a test's namespace) for a set time before it lets
//   them pass, dropping every nth: it delays anything, a TCP handshake or an
//   ICMP echo included.
// Each starts in its constructor and stops in its destructor; check ok().
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

class NetnsFixture;

struct sockaddr_in;

// A datagram from a client that the relay passes on to the target: the
// client's address, the bytes, and when the kernel received it (its
// CLOCK_REALTIME receive stamp, so the time does not depend on how soon the
// relay's thread got to read it). Runs on the relay's thread.
using RelayObserver = std::function<void(const sockaddr_in&, const uint8_t*, size_t, const timespec& arrival)>;

struct RelayOptions {
    int delay_ms = 0;        // per direction: a round trip grows by twice this
    int drop_every_nth = 0;  // 0: drop nothing
    int jitter_ms = 0;       // each datagram waits uniform(0, jitter_ms) more
    uint32_t seed = 1;       // of the jitter's generator
    int recv_buffer = 0;     // SO_RCVBUF of the relay's sockets; 0: the system's
    RelayObserver on_client_datagram = {};
};

// Makes the relay's sockets (domain, type, protocol), e.g. inside a
// namespace; the default is socket(2) here.
using SocketMaker = std::function<int(int, int, int)>;

class UdpDelayRelay {
public:
    UdpDelayRelay(const std::string& listen_ip, const std::string& target_ip, uint16_t target_port,
                  RelayOptions options, SocketMaker make_socket = {});
    ~UdpDelayRelay();
    UdpDelayRelay(const UdpDelayRelay&) = delete;
    UdpDelayRelay& operator=(const UdpDelayRelay&) = delete;

    bool ok() const { return listen_fd_ >= 0; }
    uint16_t port() const { return port_; }
    size_t forwarded() const { return forwarded_.load(); }
    size_t forwarded_to_client() const { return to_client_.load(); }
    size_t dropped() const { return dropped_.load(); }

private:
    struct Pending {
        int fd;
        bool to_client;
        std::vector<uint8_t> client;  // sockaddr of the client
        std::vector<uint8_t> bytes;
    };
    void run();
    // Reads every datagram waiting on fd into the pending queue.
    void take_datagrams(int fd);
    void send_due();
    int open_socket(int type) const;
    int upstream_for(const std::vector<uint8_t>& client);
    std::chrono::steady_clock::time_point due_time();

    std::string target_ip_;
    uint16_t target_port_;
    RelayOptions options_;
    SocketMaker make_socket_;
    int listen_fd_ = -1;
    uint16_t port_ = 0;
    // Client addresses are all of one length; a plain byte loop keeps g++ 12
    // at -O3 from warning about the library's memcmp bound.
    struct AddrLess {
        bool operator()(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) const {
            if (a.size() != b.size()) return a.size() < b.size();
            for (size_t i = 0; i < a.size(); ++i) {
                if (a[i] != b[i]) return a[i] < b[i];
            }
            return false;
        }
    };
    std::map<std::vector<uint8_t>, int, AddrLess> upstream_;  // client address -> its socket to the target
    std::map<int, std::vector<uint8_t>> client_of_;
    // By due time; datagrams due at once stay in arrival order.
    std::multimap<std::chrono::steady_clock::time_point, Pending> pending_;
    std::mt19937 rng_;
    std::vector<uint8_t> buf_ = std::vector<uint8_t>(65536);  // the relay thread's
    std::atomic<size_t> forwarded_{0};
    std::atomic<size_t> to_client_{0};
    std::atomic<size_t> dropped_{0};
    size_t received_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class NfqueueDelay {
public:
    // ns NULL: this namespace. Add the NFQUEUE rule after ok() is true:
    // packets queued before the queue is bound are dropped.
    NfqueueDelay(const NetnsFixture* ns, uint16_t queue, int delay_ms, int drop_every_nth = 0);
    ~NfqueueDelay();
    NfqueueDelay(const NfqueueDelay&) = delete;
    NfqueueDelay& operator=(const NfqueueDelay&) = delete;

    bool ok() const { return ready_.load() == 1; }
    size_t packets() const { return packets_.load(); }
    size_t dropped() const { return dropped_.load(); }

    // Internal: a packet handed over by the queue.
    void on_packet(uint32_t id);

private:
    void run(const NetnsFixture* ns);

    uint16_t queue_;
    int delay_ms_;
    int drop_every_nth_;
    std::atomic<int> ready_{0};  // 0 starting, 1 bound, -1 failed
    std::atomic<size_t> packets_{0};
    std::atomic<size_t> dropped_{0};
    std::deque<std::pair<std::chrono::steady_clock::time_point, uint32_t>> held_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};
