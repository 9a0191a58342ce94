// A detector for tests of the runtime: records every event the runtime
// delivers to it, with the thread it arrived on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commonlib/nettools/bwdetect/detect_base.h"
#include "commonlib/nettools/net_tools_msg_def.h"
#include "commonlib/nettools/socket/detect_socket.h"
#include "platform/msg/zel_msg.h"

// Stands in for a real detector and keeps a copy of each event it is given, so that a test thread
// can wait for events and inspect them later. The recv_ methods run on whichever thread delivers;
// they append to a list under one mutex and wake the waiters. A test waits with wait or
// wait_packets and then takes a snapshot through the accessors. The lists only grow, so counts run
// from construction on.
class RecordingDetector : public DetectBase {
public:
    struct Packet {
        std::string data;
        // True only if both hold: the call came on the module's thread, and the detector passed
        // along was this very object.
        bool on_module_thread;
        // Kept for comparing identity. It does not keep the socket alive, so it must not be
        // followed unless the test holds the socket itself.
        DetectSocket* sock;
    };
    struct Tunnel {
        tagNET_TOOLS_E_ERROR result;
        DetectSocket* sock;
        std::thread::id thread;
    };
    struct Dns {
        std::string host;
        uint32_t ip;
    };

    explicit RecordingDetector(uint32_t id = NET_TOOLS_PKT_CONNECTIVITY) : m_id(id) {}

    uint32_t get_detect_id() override { return m_id; }

    void recv_pkt(uint8_t* data, int length, std::shared_ptr<DetectSocket> sock,
                  std::shared_ptr<DetectBase> detect) override {
        const bool own = detect.get() == this;
        std::lock_guard<std::mutex> lock(m_mutex);
        // Copies the bytes, so the record does not depend on the caller's buffer. The length must
        // not be negative, as the cast would turn it into a huge size.
        m_packets.push_back(Packet{std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(length)),
                                   DREM_MSG_IsSelfThread(NET_TOOLS_MSG_MODULE) && own, sock.get()});
        m_cv.notify_all();
    }

    void recv_http_over_proxy_resp(std::shared_ptr<DetectSocket> sock, std::shared_ptr<DetectBase>,
                                   tagNET_TOOLS_E_ERROR result) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Notes the delivering thread's id, so a test can compare it with the id of a thread it
        // knows.
        m_tunnels.push_back(Tunnel{result, sock.get(), std::this_thread::get_id()});
        m_cv.notify_all();
    }

    void recv_dns(const char* host, uint32_t ip) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The name is copied into a std::string, so host must not be null.
        m_dns.push_back(Dns{host, ip});
        m_cv.notify_all();
    }

    // The hook runs first, so whatever it does is seen by a waiter that saw
    // the expiry recorded.
    void recv_timeout(uint32_t timer) override {
        std::function<void(uint32_t)> hook;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // The hook is copied under the lock and called after its release. Called with the lock
            // held, a hook that uses packets() or set_on_timeout() would block on a mutex its own
            // thread already owns.
            hook = m_on_timeout;
        }
        if (hook) hook(timer);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_timeouts.push_back(timer);
        m_cv.notify_all();
    }

    void set_on_timeout(std::function<void(uint32_t)> hook) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_on_timeout = std::move(hook);
    }

    // Waits until pred holds for up to timeout.
    template <typename Pred>
    bool wait(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The predicate runs with m_mutex held, so it must read through the _locked methods; the
        // others would lock the mutex again. The result is the predicate's value at the end, so an
        // event arriving right at the deadline still counts.
        return m_cv.wait_for(lock, timeout, [&] { return pred(); });
    }
    bool wait_packets(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        // n is a total, not a number of new packets: with 10 recorded, waiting for 3 more means
        // passing 13.
        return wait([&] { return m_packets.size() >= n; }, timeout);
    }

    std::vector<Packet> packets() {
        // Returns a copy, so the caller can walk through it while deliveries go on.
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_packets;
    }
    std::vector<Tunnel> tunnels() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_tunnels;
    }
    std::vector<Dns> dns() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_dns;
    }
    std::vector<uint32_t> timeouts() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_timeouts;
    }
    size_t packet_count() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_packets.size();
    }

    // For wait predicates, which run with the lock held.
    size_t packets_locked() const { return m_packets.size(); }
    size_t tunnels_locked() const { return m_tunnels.size(); }
    size_t dns_locked() const { return m_dns.size(); }
    size_t timeouts_locked() const { return m_timeouts.size(); }

private:
    const uint32_t m_id;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<Packet> m_packets;
    std::vector<Tunnel> m_tunnels;
    std::vector<Dns> m_dns;
    std::vector<uint32_t> m_timeouts;
    std::function<void(uint32_t)> m_on_timeout;
};
