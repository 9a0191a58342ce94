// DetectSimpleQos: delay and loss to the six servers of NetDetectDataNew,
// five sequenced probes each over ICMP, TCP or UDP, one graded report per
// target. Event-driven like the connectivity detector: names resolve (1 s at
// most), every target sends its first probe and then one more on each
// answer or every 300 ms, and 3 s after probing began (or once every probe
// was answered) the targets not yet reported are reported.
//
// An answer counts only for the probe it answers: a datagram by the sequence
// it carries, a TCP connect by the probe's own socket (every TCP probe opens
// a new one), a connect through the HTTP proxy by its tunnel's result.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "commonlib/nettools/detect/detect_event_base.h"
#include "zel/nettools_detect.h"

class DetectSocket;

inline constexpr int SIMPLE_QOS_PROBES = 5;
inline constexpr size_t SIMPLE_QOS_TARGETS = 6;
inline constexpr uint32_t SIMPLE_QOS_MAX_DELAY = 3000;  // ms; also the detecting phase

struct SimpleQosProbe {
    uint32_t send_time = 0;  // ms of the detector's clock
    uint32_t recv_time = 0;
    uint32_t seq = 0;  // 1..5, 0 = not sent
    uint8_t sent = 0;
    uint8_t answered = 0;
    std::shared_ptr<DetectSocket> sock;  // TCP: the socket of this probe alone
};

struct SimpleQosItem {
    uint16_t port = 0;
    uint8_t trans = 0;        // 11 ICMP, 1 TCP, 2 UDP
    uint8_t no_proxy = 0;     // 1: never through the HTTP proxy
    uint8_t detect_type = 0;  // UDP probe kind
    uint8_t reported = 0;
    int8_t sent = 0;         // probes sent, 0..5
    bool via_proxy = false;  // TCP through the HTTP proxy: the tunnel's result is the answer
    std::array<SimpleQosProbe, SIMPLE_QOS_PROBES> probes;
    std::shared_ptr<DetectSocket> sock;  // UDP, ICMP: one socket for every probe
    uint32_t ip = 0;                     // network order, 0 until known
    std::string name;
};

// The measured part of a target's report (delays up to 3000 ms count):
// qos, average, max, min and discard of result; the other fields untouched.
void simple_qos_calc_result(const SimpleQosItem& item, NetDetectResult& result);

class DetectSimpleQos : public DetectEventBase {
public:
    using Callback = void (*)(NetDetectResult*);
    enum Status { kIdle = 0, kResolving = 1, kDetecting = 2, kFinished = 3 };

    DetectSimpleQos();
    ~DetectSimpleQos() override;

    // 0 started (the detector keeps itself alive until it has reported), 1
    // timer creation failed (nothing will be reported).
    uint32_t start(uint32_t num, Callback callback, std::shared_ptr<DetectSimpleQos> self, uint32_t user);

    uint32_t get_detect_id() override;

    // A copy of target i's entry (empty once the detection has ended).
    SimpleQosItem target(size_t i);

private:
    void on_pkt(uint8_t* data, int length, const std::shared_ptr<DetectSocket>& sock) override;
    void on_tunnel_result(const std::shared_ptr<DetectSocket>& sock, tagNET_TOOLS_E_ERROR result) override;
    void on_dns(const char* host, uint32_t ip) override;
    void on_timeout(uint32_t timer) override;
    void on_cancel() override;

    void build_detect_addr();
    void set_detect_status(Status status);
    void start_detect();
    // A new probe socket of the target's transport (registered for TCP
    // probes by send_buf, for the others by start_detect); empty on failure.
    std::shared_ptr<DetectSocket> new_socket(SimpleQosItem& item);
    void register_socket(SimpleQosItem& item, const std::shared_ptr<DetectSocket>& sock);
    void send_buf(SimpleQosItem& item);
    void next_probe(size_t index);
    // The probe of item that answer belongs to, nullptr for none.
    SimpleQosProbe* match_answer(SimpleQosItem& item, const std::shared_ptr<DetectSocket>& sock, const uint8_t* data,
                                 int length);
    void credit(size_t index, SimpleQosProbe& probe);
    bool all_answered() const;
    bool arm(uint32_t timer, uint32_t delay_ms, const char* what);
    void arm_control(uint32_t delay_ms);
    void process_control_timeout();
    void print_detect_result(size_t index);
    void finish_detect();
    void stop_services();
    std::vector<int> registered_fds();
    void unregister_probe(SimpleQosProbe& probe);

    uint32_t m_num = 0;
    std::vector<SimpleQosItem> m_items;
    Callback m_callback = nullptr;
    uint32_t m_user = 0;
    uint32_t m_proxy_ip = 0;  // host order
    uint16_t m_proxy_port = 0;
    uint32_t m_control_timer = 0;
    std::array<uint32_t, SIMPLE_QOS_TARGETS> m_schedule_timers{};
    const uint32_t m_detect_period = SIMPLE_QOS_MAX_DELAY;
    const uint32_t m_interval = 300;
};
