// The multi-site bandwidth test: one 3-second run per site (at most 10, in
// parallel), the available 4096 kbit/s shared among them; one callback with
// every site's result and the best site.
#pragma once

#include <memory>
#include <vector>

#include "commonlib/nettools/bwdetect/detect_client_base.h"

class DetectCliPktAnyTime;

class DetectClientMultiSite : public DetectClientBase {
public:
    static constexpr uint32_t TOTAL_KBPS = 4096;
    static constexpr uint32_t RUN_SECONDS = 3;
    static constexpr int SEND_FIN_POLLS = 700;
    static constexpr int GET_STAT_POLLS = 300;

    DetectClientMultiSite();
    ~DetectClientMultiSite() override;

    // 0 started, 26 bad argument, 31 token or para refused, 1 no thread.
    // Writes each site's valid.
    uint32_t start_client(std::vector<SiteInfo>* sites, BwDetectCallback callback,
                          const std::shared_ptr<DetectClientMultiSite>& self);
    uint32_t start_send_thread() override;

    // The level and packet length that share the bandwidth among n sites.
    static void level_for_sites(uint32_t n, uint8_t* level, uint32_t* pkt_len);
    // Index of the best score: the first strictly above all earlier ones
    // and above -1000; 0 when none is.
    static size_t best_slot(const std::vector<int32_t>& scores);

private:
    void client_send_thread();
    // Sockets and runs, site by site; false when the test ends here.
    bool start_runs();
    void run_test();
    // Usable sites get valid 1; false when none is.
    static bool check_site_info(std::vector<SiteInfo>& sites);
    // 4 all sent, 3 a token was rejected, 2 time-out; 0 stopped.
    int waitfor_send_fin() const;
    // 1 all statistics ready, 0 time-out.
    int waitfor_get_stat() const;
    void notify_detect_result();

    uint32_t m_site_num = 0;
    std::vector<std::shared_ptr<DetectCliPktAnyTime>> m_runs;
    std::vector<DetectSockHandle> m_socks;
    std::vector<SiteInfo> m_sites;
};
