// ICMP reachability probe: six echo requests on a raw socket, spaced 30 ms,
// each answer timed separately. Slot 0 is the probe's own result; slots 1-5
// are plain holders owned by it, so a delay/loss job gets six samples out of
// a single probe. Raw sockets need root or CAP_NET_RAW.
#pragma once

#include <array>
#include <atomic>
#include <memory>

#include "commonlib/nettools/portdetect/port_detect_base.h"

class PortDetectICMP : public PortDetectBase {
public:
    static constexpr uint32_t kEchoes = 6;
    static constexpr uint32_t kRequestLen = 44;

    PortDetectICMP(uint32_t ip, uint16_t port, uint8_t transport);
    ~PortDetectICMP() override;

    const char* get_type_str() override { return "icmp"; }

    // The result holder of echo index 1 to 5; none for 0 and 6 or more.
    std::shared_ptr<PortDetectBase> get_child(uint32_t index) const;
    void icmp_request_send(uint32_t index);
    // 1 when the n bytes in the receive buffer (an IPv4 datagram) are a reply
    // to one of this probe's echoes.
    int is_icmp_response(int n);

    // Tests.
    uint16_t get_icmp_id() const { return m_icmp_id; }
    uint16_t get_icmp_seq() const { return m_icmp_seq; }
    uint8_t* buffer() { return m_buf; }

protected:
    void start_threads(uint32_t net_mode, const PortDetectSocket& sock) override;

private:
    void net_detect_send_thread(PortDetectSocket sock);
    void net_detect_recv_thread(PortDetectSocket sock);
    // The probe for index 0, a holder for 1 to 5, none beyond.
    PortDetectBase* result_target(uint32_t index);
    void send_echo(int fd, uint32_t index);

    std::array<std::shared_ptr<PortDetectBase>, kEchoes> m_children;
    std::array<std::atomic<uint32_t>, kEchoes> m_send_times{};
    uint16_t m_icmp_id = 0;
    uint16_t m_icmp_seq = 0;
};
