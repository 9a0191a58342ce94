// The UDP port probe: a bare STUN Binding Request (20-byte header, no
// attributes); the peer is reached when a Binding Success Response carries
// one of the ten transaction IDs sent last.
#pragma once

#include <atomic>

#include "commonlib/nettools/portdetect/port_detect_base.h"

class PortDetectUDP : public PortDetectBase {
public:
    static constexpr uint32_t kIdCount = 10;
    static constexpr uint32_t kIdLen = 12;
    static constexpr uint32_t kRequestLen = 20;
    static constexpr uint32_t kMagicCookie = 0x2112A442;

    PortDetectUDP(uint32_t ip, uint16_t port, uint8_t transport);
    ~PortDetectUDP() override;

    const char* get_type_str() override { return "udp"; }
    void send_pkt() override { stun_request_send(); }
    uint16_t get_start_port() override { return s_start_port.load(); }
    void set_start_port(uint16_t port) override { s_start_port.store(port); }

    // Builds a request with a fresh transaction ID and sends it; the send's
    // result.
    int stun_request_send();
    // 1 when the n bytes in the receive buffer answer a kept request.
    int is_stun_response(int n);

    // Tests: the buffer that requests are built in and answers read into.
    uint8_t* buffer() { return m_buf; }

protected:
    void start_threads(uint32_t net_mode, const PortDetectSocket& sock) override;

private:
    void detect_recv_thread(PortDetectSocket sock);
    void net_detect_recv_thread(PortDetectSocket sock);
    bool answered(int fd);

    static std::atomic<uint16_t> s_start_port;

    uint8_t m_trans_ids[kIdCount][kIdLen] = {};
    bool m_trans_used[kIdCount] = {};  // an empty slot matches nothing
    uint32_t m_trans_index = 0;
    std::atomic<uint32_t> m_send_time{0};  // of the latest request
};
