// DetectConnectivity: a yes/no reachability check of up to 16 address:port
// targets (UDP, TCP or ICMP). Host names get 1 s to resolve; each target
// then has its own detection socket in the message module (TCP goes via the
// HTTP proxy if one is set). UDP and ICMP probes repeat every 300 ms; any
// packet arriving on a target's socket counts as an answer. The job gives up
// 3 s into probing when nothing came back, stops 1 s after the first answer
// or as soon as all targets answered, and calls the host exactly once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "commonlib/nettools/detect/detect_event_base.h"
#include "zel/nettools_connectivity.h"

class DetectSocket;

struct ConnectivityItem {
    uint16_t port = 0;
    uint8_t trans = 0;
    uint8_t no_proxy = 0;
    uint8_t detect_type = 0;
    uint8_t result = 0;
    bool via_proxy = false;  // TCP through the HTTP proxy: the tunnel's result decides
    std::shared_ptr<DetectSocket> sock;
    uint32_t ip = 0;  // network order, 0 until resolved
    std::string addr;
};

inline constexpr size_t CONNECTIVITY_MAX_ITEMS = 16;

class DetectConnectivity : public DetectEventBase {
public:
    enum Status { kIdle = 0, kResolving = 1, kDetecting = 2, kFirstResp = 3, kFinished = 4 };

    // The first 16 items are kept.
    DetectConnectivity(const std::vector<PortDetectItem>& items, PortDetectResultCallback callback);
    ~DetectConnectivity() override;

    // 0 started (the detector keeps itself alive until it has reported), 1
    // not started (nothing will be reported).
    uint32_t start(uint32_t sn, std::shared_ptr<DetectConnectivity> self);

    uint32_t get_detect_id() override;

private:
    void on_pkt(uint8_t* data, int length, const std::shared_ptr<DetectSocket>& sock) override;
    void on_tunnel_result(const std::shared_ptr<DetectSocket>& sock, tagNET_TOOLS_E_ERROR result) override;
    void on_dns(const char* host, uint32_t ip) override;
    void on_timeout(uint32_t timer) override;
    void on_cancel() override;

    // Each status change does its step.
    void set_detect_status(Status status);
    void resolve_names();
    void start_detect();
    void open_socket(ConnectivityItem& item);
    void send_buf(const std::shared_ptr<DetectSocket>& sock, uint32_t seq);
    void send_schedule_timeout();
    void check_all_open();
    void arm_control(uint32_t delay_ms);
    void finish_detect();
    // Stops the timers and name lookups and unregisters the sockets; how
    // many were unregistered.
    size_t stop_services();
    void abort_start();
    std::vector<int> registered_fds() const;
    std::string calc_any_port() const;

    uint32_t m_sn = 0;
    std::vector<ConnectivityItem> m_items;
    PortDetectResultCallback m_callback;
    bool m_starting = false;
    bool m_start_failed = false;
    uint32_t m_control_timer = 0;
    uint32_t m_schedule_timer = 0;
    uint32_t m_seq = 0;
    const uint32_t m_detect_period = 3000;
    const uint32_t m_first_resp_period = 1000;
    const uint32_t m_resend_period = 300;
};
