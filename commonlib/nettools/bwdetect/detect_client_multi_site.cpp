/*
 * Runs one measurement per site in parallel and reports the scored results together. start_client
 * checks and copies its input on the caller's thread and prepares the template; the controller
 * thread then opens the sockets, starts the runs, waits for sending and statistics, scores and
 * calls back. m_sites, m_socks and m_runs share one index, the site's slot, and set-up keeps them
 * aligned. An error is reported once and ends the test, while a stopped test ends without a
 * callback. The runs are stopped on the way out of every path.
 */
#include "commonlib/nettools/bwdetect/detect_client_multi_site.h"

#include "commonlib/nettools/bwdetect/bw_level.h"
#include "commonlib/nettools/bwdetect/detect_cli_pkt_any_time.h"
#include "commonlib/nettools/bwdetect/detect_qos_score.h"
#include "platform/os_adapter/drem_os.h"

namespace {

constexpr uint32_t kEndSleepMs = 10;

}  // namespace

// The slots exist from the start, so set-up can assign by index and stop_runs can pass over those
// never filled.
DetectClientMultiSite::DetectClientMultiSite() : m_runs(DETECT_MAX_SITES) {}

DetectClientMultiSite::~DetectClientMultiSite() {
    // The controller thread uses the runs, sockets and sites, so it must have ended before they
    // are touched. The runs are stopped next, while their sockets are still held here, and the
    // copied credentials are wiped last.
    stop_and_join();
    stop_runs(m_runs);
    m_socks.clear();
    for (SiteInfo& s : m_sites) {
        wipe_text(s.auth_token);
        wipe_text(s.auth_para);
    }
    ZEL_TRACE(2, "DetectClientMultiSite::~DetectClientMultiSite", "destory");
}

// Picks the first level whose rate covers one site's share, or the top level if none does, then
// sizes the packets so that the level's packet rate carries that share. One kbit/s counts as 1024
// bits, or 128 bytes, per second: four sites get 1024 kbit/s each, so 131072 bytes per second are
// divided by the level's packets per second. n = 0 is treated as 1.
void DetectClientMultiSite::level_for_sites(uint32_t n, uint8_t* level, uint32_t* pkt_len) {
    const uint32_t share = TOTAL_KBPS / (n == 0 ? 1 : n);
    uint8_t lv = BW_LEVEL_MAX;
    for (uint8_t i = 0; i < BW_LEVEL_COUNT; ++i) {
        if (kBwLevels[i].kbps >= share) {
            lv = i;
            break;
        }
    }
    *level = lv;
    *pkt_len = share * 128 / kBwLevels[lv].pkts_per_second;
}

size_t DetectClientMultiSite::best_slot(const std::vector<int32_t>& scores) {
    size_t best = 0;
    int32_t best_score = DetectQosScore::HARD_LIMIT_SCORE;
    for (size_t i = 0; i < scores.size(); ++i) {
        // The strict comparison keeps the earlier site on a tie: scores of -1000, 300 and 300 give
        // slot 1. If none beats -1000, the result is slot 0.
        if (scores[i] > best_score) {
            best = i;
            best_score = scores[i];
        }
    }
    return best;
}

// Writes valid into the caller's own vector and leaves unusable entries in place, so slots keep
// their positions. One usable site is enough for true.
bool DetectClientMultiSite::check_site_info(std::vector<SiteInfo>& sites) {
    static const char* const kFunc = "DetectClientMultiSite::check_site_info";
    bool any = false;
    for (size_t i = 0; i < sites.size(); ++i) {
        SiteInfo& s = sites[i];
        if (s.port != 0 && !s.ip.empty() && !s.auth_token.empty() && !s.auth_para.empty()) {
            s.valid = 1;
            any = true;
            ZEL_TRACE(2, kFunc, "site_info: array[%d] index[%d] ip[%s] delaybase[%d]", static_cast<int>(i), s.index,
                      s.ip.c_str(), s.delaybase);
        } else {
            s.valid = 0;
            ZEL_TRACE(0, kFunc, "any sitinfo is null");
        }
    }
    return any;
}

// The checks come before the members are set. self serves only to prove that the caller owns this
// object through a shared_ptr; start_job obtains its own reference.
uint32_t DetectClientMultiSite::start_client(std::vector<SiteInfo>* sites, BwDetectCallback callback,
                                             const std::shared_ptr<DetectClientMultiSite>& self) {
    static const char* const kFunc = "DetectClientMultiSite::start_client";
    if (callback == nullptr) {
        ZEL_TRACE(0, kFunc, "fun_callback is null");
        return START_BAD_ARG;
    }
    if (sites == nullptr || sites->empty() || self.get() != this) return START_BAD_ARG;
    if (!check_site_info(*sites)) return START_BAD_ARG;
    if (check_token(*sites) != 0) return START_TOKEN;

    m_callback = callback;
    // The thread works on this copy, valid flags included, so the caller may change or free its
    // vector after the call.
    m_sites = *sites;
    m_site_num = static_cast<uint32_t>(m_sites.size());
    level_for_sites(m_site_num, &m_level, &m_pkt_len);
    ZEL_TRACE(2, kFunc, "level=%d len=%d m_site_num=%d call_back=%x", m_level, static_cast<int>(m_pkt_len),
              static_cast<int>(m_site_num), callback_hex(callback));

    // Needs m_level from level_for_sites, since it writes the level into the template, and must
    // precede new_test_id, whose id it would overwrite. All of this is done before the thread
    // starts, because the thread reads these members without a lock.
    init_send_buf(m_pkt_buf, DETECT_PKT_BUF_LEN);
    set_pkt_type(m_pkt_buf, TYPE_AUTH);
    set_state(2);
    new_test_id();
    return start_send_thread();
}

uint32_t DetectClientMultiSite::start_send_thread() {
    return start_job([this] { client_send_thread(); });
}

// Sleeps before each look, so 700 rounds of 5 ms allow about 3.5 s: the 3-second run and half a
// second of slack.
int DetectClientMultiSite::waitfor_send_fin() const {
    for (int round = 0; round < SEND_FIN_POLLS; ++round) {
        if (!sleep_poll(POLL_MS)) return 0;
        bool all = true;
        for (uint32_t i = 0; i < m_site_num; ++i) {
            const int32_t state = m_runs[i]->get_state();
            if (state == 3) return 3;
            // A run already past sending may hold its statistics.
            if (state != 4 && state != 5) {
                all = false;
                break;
            }
        }
        if (all) return 4;
    }
    return 2;
}

// Looks before sleeping, so statistics that are ready cost no delay; otherwise it waits up to
// about 1.5 s. A stop also gives 0, so the caller has to ask stopped() to tell it from a time-out.
int DetectClientMultiSite::waitfor_get_stat() const {
    for (int round = 0; round < GET_STAT_POLLS; ++round) {
        bool all = true;
        for (uint32_t i = 0; i < m_site_num; ++i) {
            if (m_runs[i]->get_state() != 5) {
                all = false;
                break;
            }
        }
        if (all) return 1;
        if (!sleep_poll(POLL_MS)) return 0;
    }
    return 0;
}

void DetectClientMultiSite::client_send_thread() {
    run_test();
    // Reached from every exit of run_test, so runs started before a failure or a stop are ended
    // too.
    stop_runs(m_runs);
    DREM_SleepMs(kEndSleepMs);
    // Also wipes the last site's token from the template.
    init_send_buf(m_pkt_buf, DETECT_PKT_BUF_LEN);
}

// A false result needs no further report: either the test was stopped or the error callback has
// already been made.
bool DetectClientMultiSite::start_runs() {
    static const char* const kFunc = "DetectClientMultiSite::client_send_thread";
    for (uint32_t i = 0; i < m_site_num; ++i) {
        if (stopped()) return false;
        const SiteInfo& site = m_sites[i];
        if (site.valid != 0) {
            DetectSockHandle sock = start_socket(site, i, true);
            if (sock) m_socks.push_back(std::move(sock));
        }
        // One socket must have been added per slot so far, or m_socks[i] would belong to another
        // site. A site marked not valid adds none, just like a failed socket, and either one ends
        // the whole test with ERR_SOCKET.
        if (m_socks.size() < i + 1) {
            ZEL_TRACE(0, kFunc, "[client_send_thread] size(%d)!=num(%d)", static_cast<int>(m_socks.size()),
                      static_cast<int>(i + 1));
            call_back(ERR_SOCKET, 0, {});
            return false;
        }
        try {
            m_runs[i] = std::make_shared<DetectCliPktAnyTime>(m_socks[i], m_level, RUN_SECONDS);
        } catch (...) {
            ZEL_TRACE(0, kFunc, "new run failed");
            call_back(ERR_SOCKET, 0, {});
            return false;
        }
        m_runs[i]->m_pkt_len = m_pkt_len;
        // All sites share one template. Token, para and test id are replaced just before start_SR,
        // which therefore has to take its copy before the next round changes them.
        set_pkt_auth_token(m_pkt_buf, site.auth_token.c_str());
        set_pkt_auth_para(m_pkt_buf, site.auth_para.c_str());
        new_test_id();
        m_runs[i]->start_SR(m_pkt_buf, m_runs[i]);
    }
    return !stopped();
}

void DetectClientMultiSite::run_test() {
    static const char* const kFunc = "DetectClientMultiSite::client_send_thread";
    set_pkt_level(m_pkt_buf, m_level);
    // Changes the type set by start_client from authentication to data; it must happen before
    // start_runs hands the template to the first run.
    set_pkt_type(m_pkt_buf, TYPE_DATA);
    if (!start_runs()) return;
    const int sent = waitfor_send_fin();
    if (sent == 0) return;
    if (sent == 3) {
        ZEL_TRACE(0, kFunc, "state failed");
        ZEL_TRACE(0, kFunc, "!!!auth_token_failed! please retry");
        call_back(ERR_TOKEN, 0, {});
        return;
    }
    // A time-out (2) is not an error here: the test goes on and scores whatever statistics the
    // runs hold.
    ZEL_TRACE(2, kFunc, "waitfor_send_fin(%d)", sent);
    const int stat = waitfor_get_stat();
    ZEL_TRACE(2, kFunc, "waitfor_get_stat(%d)", stat);
    if (!stopped()) notify_detect_result();
}

void DetectClientMultiSite::notify_detect_result() {
    static const char* const kFunc = "DetectClientMultiSite::notify_detect_result";
    DetectQosScore* scorer = DetectQosScore::get_instance();
    std::vector<BwDetectResult> results;
    std::vector<int32_t> scores;
    try {
        // Reserving both vectors first means the push_backs below need no memory. If it fails, the
        // method ends without a callback.
        results.reserve(m_site_num);
        scores.reserve(m_site_num);
    } catch (...) {
        return;
    }
    for (uint32_t i = 0; i < m_site_num; ++i) {
        const SiteInfo& site = m_sites[i];
        // One read: a run that publishes late must not give a score of one
        // record beside the figures of another.
        const PktStatData stat = m_runs[i]->get_stat();
        const int32_t score = scorer->calc_score(stat, site.delaybase);
        ZEL_TRACE(2, kFunc, "score[%d]=%d index[%d] ip[%s] delaybase[%d]", static_cast<int>(i), score, site.index,
                  site.ip.c_str(), site.delaybase);
        results.push_back(make_result(site.index, score, stat));
        scores.push_back(score);
    }
    const size_t best = best_slot(scores);
    // best is a valid slot because start_client refuses an empty list. The callback value is the
    // site's own index, not the slot: if slot 1 wins and its site has index 7, the host gets 7.
    // Slot 0 is marked when every site scored -1000.
    results[best].is_pre = 1;
    call_back(0, m_sites[best].index, std::move(results));
}
