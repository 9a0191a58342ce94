// Port probes: one peer (IPv4 address, port, transport) tested from threads
// of the probe's own, the outcome published in two atomic words, a status
// and a delay in ms, which the owner polls. Port mode (the port detection
// controller) only asks whether the peer answers within the owner's time-out;
// net mode (the delay and loss probes) measures one round trip within two
// seconds.
//
// Probes live under shared ownership. Each probe thread holds a strong
// reference to its probe and its own copy of the socket holder, so neither
// the probe nor the descriptor number can go while the thread still uses
// them. Owners end a probe with stop_and_join before they release it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "commonlib/nettools/portdetect/job_thread.h"

// Status word.
inline constexpr uint32_t PORT_DETECT_IDLE = 0;  // not started, or no socket
inline constexpr uint32_t PORT_DETECT_RUNNING = 1;
inline constexpr uint32_t PORT_DETECT_NO_ANSWER = 2;      // time-out (also a stop of UDP and ICMP)
inline constexpr uint32_t PORT_DETECT_FAILED = 3;         // bad setting, socket error, stop of TCP
inline constexpr uint32_t PORT_DETECT_PROXY_REFUSED = 4;  // the proxy refused the CONNECT
inline constexpr uint32_t PORT_DETECT_REACHED = 5;

// Transport codes of the detection records.
inline constexpr uint8_t PORT_TRANSPORT_TCP = 1;
inline constexpr uint8_t PORT_TRANSPORT_UDP = 2;
inline constexpr uint8_t PORT_TRANSPORT_ICMP = 11;

inline constexpr uint32_t PORT_DETECT_PORT_MODE = 0;
inline constexpr uint32_t PORT_DETECT_NET_MODE = 1;

// The probes' first local port for bind_port, and where it wraps.
inline constexpr uint16_t PORT_DETECT_FIRST_PORT = 61000;
inline constexpr uint16_t PORT_DETECT_PORT_END = 64000;

// The shared holder of one descriptor; the last holder closes it.
using PortDetectSocket = std::shared_ptr<int>;

class PortDetectBase : public std::enable_shared_from_this<PortDetectBase> {
public:
    static constexpr uint32_t kBufSize = 1024;
    // The net-mode window and its hard limit, in ms.
    static constexpr uint32_t kNetWindowMs = 2000;
    static constexpr uint32_t kNetLimitMs = 4000;
    static constexpr uint32_t kMaxRounds = 10240;

    // A result holder: never started, only its status and delay are used.
    PortDetectBase();
    PortDetectBase(uint32_t ip, uint16_t port, uint8_t transport);
    virtual ~PortDetectBase();
    PortDetectBase(const PortDetectBase&) = delete;
    PortDetectBase& operator=(const PortDetectBase&) = delete;

    virtual const char* get_type_str() { return "ip"; }
    virtual void send_pkt() {}
    virtual uint16_t get_start_port() { return PORT_DETECT_FIRST_PORT; }
    virtual void set_start_port(uint16_t /*port*/) {}

    // Makes and connects the socket and starts the probe's threads; without
    // a socket nothing starts and the status stays 0. Called once.
    void detect_start(uint32_t net_mode);
    // Asks the threads to end at their next check.
    void stop() { m_stop.store(true); }
    // Asks the threads to end and waits until they have.
    void stop_and_join();

    void set_time_out(uint32_t ms) { m_time_out = ms; }
    uint32_t get_status() const { return m_status.load(); }
    uint32_t get_delay() const { return m_delay.load(); }
    void set_status(uint32_t status) { m_status.exchange(status); }
    void set_delay(uint32_t delay) { m_delay.exchange(delay); }
    uint32_t get_peer_ip() const { return m_peer_ip; }
    const std::string& get_peer_str() const { return m_peer_str; }
    uint16_t get_peer_port() const { return m_peer_port; }
    uint16_t get_local_port() const { return m_local_port.load(); }

    // ms since the probe was made; -1 when the counter has no frequency.
    uint32_t get_runtime_win() const;
    // Replaces the socket holder with a new non-blocking socket (empty when
    // none could be made) and returns a copy of it.
    PortDetectSocket create_socket();
    // The holder's deleter.
    static void close_socket(int* holder);
    // Binds the socket to the configured local address, from the class-wide
    // start port on; 0 when bound.
    int bind_port();

    // Tests: the counter's frequency as the probe sees it.
    void set_freq_for_test(int64_t freq) { m_freq_time = freq; }

protected:
    // Starts the threads of this kind of probe (none for a plain probe).
    virtual void start_threads(uint32_t /*net_mode*/, const PortDetectSocket& /*sock*/) {}
    // Runs body on a thread of the probe; the body gets the probe's strong
    // reference through its capture.
    void spawn(const char* name, std::function<void()> body);
    PortDetectSocket current_socket();
    // Connects sock to the peer (the result shows later), waits 10 ms and
    // learns the local address.
    void connect_peer(const PortDetectSocket& sock);
    // "now minus start", 0 counting as 1.
    uint32_t delay_since(uint32_t start) const;
    bool stopping() const { return m_stop.load() || m_destroying.load(); }
    // The local address of the start lines: its fourth octet cleared.
    uint32_t masked_local_ip() const { return m_local_ip.load() & 0x00FFFFFFU; }

    uint32_t m_sleep_ms = 10;
    uint32_t m_resend_ms = 300;
    uint32_t m_time_out = 0;
    std::atomic<uint32_t> m_delay{0};
    std::atomic<bool> m_destroying{false};
    std::atomic<bool> m_stop{false};
    uint32_t m_peer_ip = 0;
    std::string m_peer_str;
    uint16_t m_peer_port = 0;
    std::atomic<uint16_t> m_local_port{0};
    std::atomic<uint32_t> m_local_ip{0};
    uint32_t m_sock_type = 0;
    uint32_t m_protocol = 0;
    std::atomic<uint32_t> m_status{PORT_DETECT_IDLE};
    uint8_t m_buf[kBufSize] = {};
    int64_t m_start_time = 0;
    int64_t m_freq_time = 0;
    // Before the connect of detect_start: the net-mode TCP delay counts from here.
    std::atomic<uint32_t> m_connect_time{0};

private:
    std::mutex m_socket_mutex;
    PortDetectSocket m_socket;
    std::mutex m_threads_mutex;
    std::vector<std::unique_ptr<JobThread>> m_threads;
};

// Writability of a connecting socket, as the probes poll it.
enum class ConnectPoll { Pending, Connected, Failed };
// On Failed, *ret and *error hold the option call's result and the error.
ConnectPoll port_detect_poll_connect(int fd, int* ret, int* error);
