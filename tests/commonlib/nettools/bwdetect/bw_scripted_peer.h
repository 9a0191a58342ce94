// A UDP peer on 127.0.0.1 that answers each datagram with what a script
// makes of it (nothing when the script returns false): for answers the
// echo server never gives, such as a rejected token or broken headers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

// One thread serves a loopback socket: it receives a datagram, hands the script a copy with its
// number, and sends that copy back if the script returns true. The script runs on this thread
// alone, so state it captures by value needs no lock. The test's thread shares only the atomic
// counter and stop flag while it runs. The destructor sets the flag and joins the thread before it
// closes the socket.
class BwScriptedPeer {
public:
    // script(packet, n-th datagram from 0) -> answer it (as changed) or not.
    using Script = std::function<bool(std::vector<uint8_t>& pkt, size_t n)>;

    explicit BwScriptedPeer(Script script) : script_(std::move(script)) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        // The port is left at 0, so the kernel picks a free one and getsockname reads it back. On
        // failure no thread starts and port() stays 0.
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            return;
        }
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~BwScriptedPeer() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    BwScriptedPeer(const BwScriptedPeer&) = delete;
    BwScriptedPeer& operator=(const BwScriptedPeer&) = delete;

    uint16_t port() const { return port_; }
    size_t received() const { return received_.load(); }

    static void put16(std::vector<uint8_t>& p, size_t off, uint16_t v) {
        p[off] = static_cast<uint8_t>(v >> 8);
        p[off + 1] = static_cast<uint8_t>(v);
    }
    static void put32(std::vector<uint8_t>& p, size_t off, uint32_t v) {
        for (int i = 0; i < 4; ++i) p[off + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
    }

private:
    void run() {
        std::vector<uint8_t> buf(2048);
        while (!stop_.load()) {
            pollfd p{fd_, POLLIN, 0};
            // The 10 ms limit bounds how long the destructor waits for the stop flag to be seen.
            if (::poll(&p, 1, 10) <= 0) continue;
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n <= 0) continue;
            // Exactly as long as the datagram, so a script can shorten the answer with resize.
            std::vector<uint8_t> pkt(buf.begin(), buf.begin() + n);
            // Counted before the script decides, so unanswered datagrams are in received() too.
            const size_t index = received_++;
            if (script_(pkt, index)) {
                ::sendto(fd_, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
            }
        }
    }

    Script script_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<size_t> received_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};
