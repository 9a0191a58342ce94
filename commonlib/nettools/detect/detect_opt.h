// DetectOptMultiSite: the fastest of up to 32 sites. Names resolve (1 s at
// most), each site gets a UDP detection socket, and a burst of 32 probe
// packets goes to every site, sites of equal start offset together as one
// send category, later categories at their offsets. The first answer is
// reported at once; 1 s after sending began every site is reported with its
// first round trip and its loss.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "commonlib/nettools/detect/detect_event_base.h"
#include "zel/nettools_connectivity.h"

class DetectSocket;

struct OptSiteEntry {
    std::string name;
    std::string nodeName;
    std::string addr;
    uint16_t port = 0;
    uint16_t delay = 0;
    uint16_t first_rtt = 0xFFFF;
    uint16_t last_rtt = 0xFFFF;
    uint16_t recv_count = 0;
    uint32_t ip = 0;  // network order, 0 until resolved
    std::shared_ptr<DetectSocket> sock;
};

struct OptSendCategory {
    uint32_t send_time = 0;  // detector clock, 0 until sent
    uint16_t delay = 0;
    uint16_t count = 0;
    uint8_t sent = 0;
};

inline constexpr size_t OPT_MAX_SITES = 32;
inline constexpr uint16_t OPT_MAX_DELAY = 300;
inline constexpr uint32_t OPT_BURST_PKTS = 32;
inline constexpr uint16_t OPT_NO_RTT = 0xFFFF;

class DetectOptMultiSite : public DetectEventBase {
public:
    enum Status { kIdle = 0, kResolving = 1, kFirstSending = 2, kSending = 3, kFinished = 4 };

    DetectOptMultiSite() = default;
    ~DetectOptMultiSite() override;

    // 0 started (the detector keeps itself alive until its final report), 1
    // not started (nothing will be reported).
    uint32_t start(const std::vector<OptSiteInfo>& sites, OptSiteCallback callback,
                   std::shared_ptr<DetectOptMultiSite> self);

    uint32_t get_detect_id() override;

    // Loss in percent for count answers to a burst.
    static uint16_t discard_of(uint32_t count);

private:
    void on_pkt(uint8_t* data, int length, const std::shared_ptr<DetectSocket>& sock) override;
    void on_dns(const char* host, uint32_t ip) override;
    void on_timeout(uint32_t timer) override;
    void on_cancel() override;

    void set_detect_status(Status status);
    void resolve_names();
    void pre_send();
    void open_socket(OptSiteEntry& site);
    void start_detect();
    void arm_finish(uint32_t delay_ms);
    void finish_detect_timeout();
    // Stops the timers and name lookups and unregisters the sockets; how
    // many were unregistered.
    size_t stop_services();
    std::vector<int> registered_fds() const;
    std::vector<OptSiteInfo> calc_result();
    OptSiteInfo site_info(const OptSiteEntry& site, uint16_t rtt, uint16_t discard) const;

    const uint32_t m_send_period = 1000;
    OptSiteCallback m_callback = nullptr;
    std::vector<OptSiteEntry> m_sites;
    std::vector<OptSendCategory> m_categories;
    uint32_t m_finish_timer = 0;
    uint32_t m_send_delay_timer = 0;
    uint32_t m_default_send_time = 0;
    uint32_t m_next_site = 0;
    uint32_t m_first_reported = 0;
    bool m_starting = false;
    bool m_start_failed = false;
};
