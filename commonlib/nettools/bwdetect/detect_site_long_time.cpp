/*
 * Keeps traffic flowing over a long test by handing it back and forth between two runs on two
 * sockets: one starts sending once the other has finished, while the answers of the finished one
 * are still being gathered. start_client fills one packet template, checks the site, then the
 * config, and starts a job thread; this order matters because set_config copies the token from
 * m_site. run_test drives the windows and reports them through the callback, testing for a stop
 * after every wait. The STUN class changes the template and the level and shares the rest.
 */
#include "commonlib/nettools/bwdetect/detect_site_long_time.h"

#include "commonlib/nettools/bwdetect/bw_level.h"
#include "commonlib/nettools/bwdetect/detect_cli_pkt_any_time.h"
#include "commonlib/nettools/bwdetect/detect_qos_score.h"
#include "platform/os_adapter/drem_os.h"
#include "platform/vardex/vardex.h"

namespace {

constexpr uint32_t kEndSleepMs = 10;
constexpr uint8_t kStunHead[2] = {0x00, 0x01};
constexpr uint8_t kStunCookie[4] = {0x21, 0x12, 0xA4, 0x42};
constexpr char kStunFiller[] = "12345678";

}  // namespace

DetectSiteLongTime::DetectSiteLongTime() : m_runs(RUN_SLOTS) {}

// The job uses m_runs and m_socks, which are destroyed before the base class destructor runs, so
// it has to be joined here and first. The runs stop next, before their sockets are released.
DetectSiteLongTime::~DetectSiteLongTime() {
    stop_and_join();
    stop_runs(m_runs);
    m_socks.clear();
    wipe_text(m_site.auth_token);
    wipe_text(m_site.auth_para);
}

// Writes the verdict to the caller's site on every path, but replaces m_site on success alone, so
// a refused site leaves the earlier one in place.
uint32_t DetectSiteLongTime::set_site_info(SiteInfo* site, const LongTimeConfig* config) {
    static const char* const kFunc = "DetectSiteLongTime::set_site_info";
    if (site->port == 0 || site->ip.empty()) {
        site->valid = 0;
        ZEL_TRACE(0, kFunc, "sitinfo's ip or port is null");
        return START_BAD_ARG;
    }
    if (config->is_auth != 0) {
        if (site->auth_token.empty() || site->auth_para.empty()) {
            site->valid = 0;
            ZEL_TRACE(0, kFunc, "sitinfo's auth is null");
            return START_TOKEN;
        }
        // The packet's fields hold 64 and 128 bytes. The copy checked
        // carries the token: wiped before it is freed.
        std::vector<SiteInfo> one{*site};
        const int rc = check_token(one);
        wipe_text(one[0].auth_token);
        wipe_text(one[0].auth_para);
        if (rc != 0) {
            site->valid = 0;
            return START_TOKEN;
        }
    }
    site->valid = 1;
    m_site = *site;
    return 0;
}

// A missing callback is refused, while a bad level or length is replaced: level -1 becomes 1 and a
// time_len of 7 becomes 10. The token comes from m_site, so set_site_info must have succeeded
// first.
uint32_t DetectSiteLongTime::set_config(const LongTimeConfig* config) {
    static const char* const kFunc = "DetectSiteLongTime::set_config";
    if (config->callback == nullptr) {
        ZEL_TRACE(0, kFunc, "fun_callback is null");
        return START_BAD_ARG;
    }
    int32_t level = config->level;
    if (level < 0 || level >= BW_LEVEL_COUNT) {
        ZEL_TRACE(1, kFunc, "level(%d) is out of range", level);
        level = LEVEL_FALLBACK;
    }
    int32_t time_len = config->time_len;
    if (time_len < TIME_LEN_MIN) {
        ZEL_TRACE(1, kFunc, "time_len(%d) is out of range", time_len);
        time_len = TIME_LEN_MIN;
    }
    m_level = static_cast<uint8_t>(level);
    m_pkt_len = bw_level(m_level).pkt_len;
    m_time_len = time_len;
    m_is_auth = config->is_auth;
    m_callback = config->callback;
    set_pkt_level(m_pkt_buf, m_level);
    // Data packets either way: the echo server answers them with 0x0101,
    // the only answer a run takes; with is_auth they carry the token.
    set_pkt_type(m_pkt_buf, TYPE_DATA);
    if (m_is_auth != 0) {
        set_pkt_auth_token(m_pkt_buf, m_site.auth_token.c_str());
        set_pkt_auth_para(m_pkt_buf, m_site.auth_para.c_str());
    }
    ZEL_TRACE(2, kFunc, "level=%d len=%d time_len=%d is_auth=%d call_back=%x", m_level, static_cast<int>(m_pkt_len),
              m_time_len, static_cast<int>(m_is_auth), callback_hex(m_callback));
    return 0;
}

uint32_t DetectSiteLongTime::start_client(SiteInfo* site, LongTimeConfig* config,
                                          const std::shared_ptr<DetectSiteLongTime>& self) {
    if (site == nullptr || config == nullptr || self.get() != this) return START_BAD_ARG;
    init_send_buf(m_pkt_buf, DETECT_PKT_BUF_LEN);
    const uint32_t site_ret = set_site_info(site, config);
    if (site_ret != 0) return site_ret;
    if (set_config(config) != 0) return START_BAD_ARG;
    new_test_id();
    return start_send_thread();
}

uint32_t DetectSiteLongTime::start_send_thread() {
    set_state(2);
    return start_job([this] { client_send_thread(); });
}

void DetectSiteLongTime::client_send_thread() {
    run_test();
    stop_runs(m_runs);
    DREM_SleepMs(kEndSleepMs);
    init_send_buf(m_pkt_buf, DETECT_PKT_BUF_LEN);
}

void DetectSiteLongTime::log_wait(const char* what, uint32_t k, bool ok) const {
    ZEL_TRACE(2, "DetectSiteLongTime::client_send_thread", "%s(%d)=%d)", what, static_cast<int>(k), ok ? 1 : 0);
}

void DetectSiteLongTime::run_test() {
    static const char* const kFunc = "DetectSiteLongTime::client_send_thread";
    for (uint32_t j = 0; j < RUN_SLOTS; ++j) {
        if (stopped()) return;
        if (m_site.valid != 0) {
            DetectSockHandle sock = start_socket(m_site, j, false);
            if (sock) m_socks.push_back(std::move(sock));
        }
        // A socket is added only on success, so a size below j + 1 means that this slot has none,
        // either because the site is not valid or because start_socket failed. The check also
        // keeps m_socks[j] paired with m_runs[j].
        if (m_socks.size() < j + 1) {
            ZEL_TRACE(0, kFunc, "[client_send_thread] size(%d)!=num(%d)", static_cast<int>(m_socks.size()),
                      static_cast<int>(RUN_SLOTS));
            // The host learns that its test ended.
            call_back(ERR_SOCKET, 0, {});
            return;
        }
        try {
            m_runs[j] = std::make_shared<DetectCliPktAnyTime>(m_socks[j], m_level, WINDOW_SECONDS);
        } catch (...) {
            ZEL_TRACE(0, kFunc, "new run failed");
            call_back(ERR_SOCKET, 0, {});
            return;
        }
        m_runs[j]->m_pkt_len = m_pkt_len;
        m_runs[j]->set_stun_mode(get_stun_mode());
    }
    // Whole windows only: 35 seconds give 3. set_config keeps time_len at 10 or more, so there is
    // at least one, and it is started before the loop.
    const uint32_t windows = static_cast<uint32_t>(m_time_len / WINDOW_SECONDS);
    m_runs[0]->start_SR(m_pkt_buf, m_runs[0]);
    uint32_t k = 0;
    // With 3 windows, run 0 starts above; pass 1 starts run 1 and reports run 0, pass 2 starts run
    // 0 again and reports run 1, and the code after the loop reports run 0. A wait that times out
    // is logged and the report is still made.
    for (uint32_t i = 1; i < windows; ++i) {
        const bool sent = wait_state(m_runs[k], 4, SEND_FIN_POLLS, true);
        if (stopped()) return;
        log_wait("waitfor_send_fin", k, sent);
        const uint32_t n = i % RUN_SLOTS;
        // A run still going (its wait timed out) keeps its state; its start is refused.
        if (m_runs[n]->is_running() == 0) m_runs[n]->set_state(0);
        m_runs[n]->start_SR(m_pkt_buf, m_runs[n]);
        const bool stat = wait_state(m_runs[k], 5, GET_STAT_POLLS, false);
        if (stopped()) return;
        log_wait("waitfor_get_stat", k, stat);
        notify_detect_result(k);
        k = n;
    }
    const bool sent = wait_state(m_runs[k], 4, SEND_FIN_POLLS, true);
    if (stopped()) return;
    log_wait("waitfor_send_fin", k, sent);
    const bool stat = wait_state(m_runs[k], 5, GET_STAT_POLLS, false);
    if (stopped()) return;
    log_wait("waitfor_get_stat", k, stat);
    notify_detect_result(k);
}

// k is the slot, not the window number, so three windows reach the callback as 0, 1, 0. If the
// result list cannot be built, the window passes without a callback.
void DetectSiteLongTime::notify_detect_result(uint32_t k) {
    const PktStatData stat = m_runs[k]->get_stat();
    const int32_t score = DetectQosScore::get_instance()->calc_score(stat, m_site.delaybase);
    ZEL_TRACE(2, "DetectSiteLongTime::notify_detect_result", "score = %d", score);
    std::vector<BwDetectResult> results;
    try {
        results.push_back(make_result(static_cast<int16_t>(k), score, stat));
    } catch (...) {
        return;
    }
    call_back(0, 0, std::move(results));
}

// Overwrites bytes 0-1, 4-7 and 12-15 of the template and leaves those between to set_pkt_level or
// as they were. Of kStunFiller the first four characters are used.
void DetectStunLongTime::init_stun_buf(uint8_t* pkt) {
    errno_t rc = memcpy_s(pkt, 2, kStunHead, sizeof kStunHead);
    rc += memcpy_s(pkt + 4, 4, kStunCookie, sizeof kStunCookie);
    rc += memcpy_s(pkt + 12, 4, kStunFiller, 4);
    set_pkt_level(pkt, 0);
    if (rc != 0) ZEL_TRACE(0, "DetectStunLongTime::init_stun_buf", "secure function return error");
}

// The template and the STUN mode have to be in place before the job starts, since run_test hands
// both to the runs. The caller's config is changed: its level becomes 0.
uint32_t DetectStunLongTime::start_client(SiteInfo* site, LongTimeConfig* config,
                                          const std::shared_ptr<DetectSiteLongTime>& self) {
    if (site == nullptr || config == nullptr || self.get() != this) return START_BAD_ARG;
    init_send_buf(m_pkt_buf, DETECT_PKT_BUF_LEN);
    init_stun_buf(m_pkt_buf);
    set_stun_mode(1);
    // STUN answers carry no level: the runs are made at level 0.
    config->level = 0;
    const uint32_t site_ret = set_site_info(site, config);
    if (site_ret != 0) return site_ret;
    if (set_config(config) != 0) return START_BAD_ARG;
    return start_send_thread();
}
