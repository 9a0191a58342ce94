// The long-time bandwidth test of one site: measured in 10-second windows by
// two runs that take turns, one callback per window. DetectStunLongTime
// runs the same test with STUN Binding Requests.
#pragma once

#include <memory>
#include <vector>

#include "commonlib/nettools/bwdetect/detect_client_base.h"

class DetectCliPktAnyTime;

class DetectSiteLongTime : public DetectClientBase {
public:
    static constexpr int32_t TIME_LEN_MIN = 10;
    static constexpr int32_t WINDOW_SECONDS = 10;
    static constexpr uint32_t RUN_SLOTS = 2;
    static constexpr uint8_t LEVEL_FALLBACK = 1;
    static constexpr int SEND_FIN_POLLS = 2100;
    static constexpr int GET_STAT_POLLS = 300;

    DetectSiteLongTime();
    ~DetectSiteLongTime() override;

    // 0 started, 26 bad argument, 31 token or para refused, 1 no thread.
    // Writes the site's valid.
    virtual uint32_t start_client(SiteInfo* site, LongTimeConfig* config,
                                  const std::shared_ptr<DetectSiteLongTime>& self);
    uint32_t start_send_thread() override;

    int32_t time_len() const { return m_time_len; }

protected:
    uint32_t set_site_info(SiteInfo* site, const LongTimeConfig* config);
    uint32_t set_config(const LongTimeConfig* config);

private:
    void client_send_thread();
    void run_test();
    void log_wait(const char* what, uint32_t k, bool ok) const;
    void notify_detect_result(uint32_t k);

    uint32_t m_is_auth = 0;
    int32_t m_time_len = TIME_LEN_MIN;
    SiteInfo m_site{};
    std::vector<std::shared_ptr<DetectCliPktAnyTime>> m_runs;
    std::vector<DetectSockHandle> m_socks;
};

class DetectStunLongTime : public DetectSiteLongTime {
public:
    uint32_t start_client(SiteInfo* site, LongTimeConfig* config,
                          const std::shared_ptr<DetectSiteLongTime>& self) override;
    // The STUN Binding Request template over a normal one.
    void init_stun_buf(uint8_t* pkt_template);
};
