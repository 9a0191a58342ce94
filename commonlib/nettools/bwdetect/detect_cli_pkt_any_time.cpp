#include "commonlib/nettools/bwdetect/detect_cli_pkt_any_time.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>

#include "platform/os_adapter/drem_os.h"
#include "platform/vardex/vardex.h"

namespace {

constexpr uint32_t kRecvBufLen = 2048;
// Sequence numbers with remainder 1 are logged: 1, 501, 1001 and so on.
constexpr uint32_t kLogEvery = 500;
constexpr int kEndPackets = 3;
// Ten rounds of 100 ms give late answers about one second to arrive before the statistics are
// taken.
constexpr int kDrainRounds = 10;
constexpr uint32_t kDrainSleepMs = 100;
constexpr uint32_t kRecvSleepMs = 1;
constexpr uint32_t kRecvBatch = 100;  // answers read at most between two pauses
constexpr uint32_t kSummaryLen = 1600;
// STUN mode: the bytes after the 20-byte STUN header travel as one
// comprehension-optional attribute, so that a STUN server parses the whole
// datagram and answers it.
constexpr uint32_t kStunHeaderLen = 20;
constexpr uint32_t kStunAttrHeaderLen = 4;
constexpr uint16_t kStunFillerAttr = 0xC0EC;
constexpr uint16_t kTypeData = 0x0101;

// An empty handle prints as ffffffff, so the trace calls can take m_sock without testing it first.
unsigned sock_hex(const DetectSockHandle& sock) {
    return sock ? static_cast<unsigned>(*sock) : static_cast<unsigned>(-1);
}

// High byte first, as network order wants it: 1380 is 0x0564 and is written as 05 64. Bits above
// the sixteenth are dropped.
void put16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

}  // namespace

// Bad arguments do not fail the construction: a level or duration out of range is logged and
// replaced by the maximum, so 2 seconds becomes 10. A bad socket is only logged here; start_SR is
// what refuses it.
DetectCliPktAnyTime::DetectCliPktAnyTime(DetectSockHandle sock, uint8_t level, uint32_t seconds) {
    static const char* const kFunc = "DetectCliPktAnyTime::DetectCliPktAnyTime";
    m_sock = std::move(sock);
    if (!m_sock || *m_sock == -1) ZEL_TRACE(0, kFunc, "sock is invalid");
    if (level >= BW_LEVEL_COUNT) {
        ZEL_TRACE(0, kFunc, "level(%d) is invalid", level);
        level = BW_LEVEL_MAX;
    }
    if (seconds < SECONDS_MIN || seconds > SECONDS_MAX) {
        ZEL_TRACE(0, kFunc, "seconds(%d) is invalid", static_cast<int>(seconds));
        seconds = SECONDS_MAX;
    }
    m_level = level;
    m_seconds = static_cast<uint8_t>(seconds);
    // Until a run finishes, get_stat reports failure rather than an empty, good-looking result.
    m_stat = PktStatData::failure();
}

// Clearing the flag and bumping the generation both make live() false. The buffer is wiped only
// after the joins, because the send thread writes into it up to its end.
DetectCliPktAnyTime::~DetectCliPktAnyTime() {
    ZEL_TRACE(2, "DetectCliPktAnyTime::~DetectCliPktAnyTime", "%s", "");
    set_running(0);
    m_gen.fetch_add(1);
    m_send_thread.join();
    m_recv_thread.join();
    wipe_send_buf();
}

uint32_t DetectCliPktAnyTime::now_ms() const {
    return static_cast<uint32_t>(get_runtime_current());
}

int DetectCliPktAnyTime::start_SR(const uint8_t* pkt_template, const std::shared_ptr<DetectCliPktAnyTime>& self) {
    static const char* const kFunc = "DetectCliPktAnyTime::start_SR";
    if (!m_sock || *m_sock == -1) {
        ZEL_TRACE(0, kFunc, "sock is invalid");
        return START_NO_SOCKET;
    }
    // Claim the run before touching anything a live run uses.
    if (set_running(1) != 0) {
        ZEL_TRACE(0, kFunc, "client already started!");
        return START_RUNNING;
    }
    // fetch_add returns the old value, so the added 1 gives the number now stored. Both threads
    // carry it, and live() compares it, so a thread of an earlier start cannot take the new run's
    // flag for its own.
    const uint32_t gen = m_gen.fetch_add(1) + 1;
    // Threads of an earlier start may still be at their last steps.
    m_send_thread.join();
    m_recv_thread.join();

    const uint32_t total = total_pkts();
    // The table is allocated once and kept for later starts. That works because total_pkts depends
    // only on the level and the seconds, which are fixed after construction.
    if (!m_records) {
        m_records.reset(new (std::nothrow) PktTimeRecord[total]);
        if (!m_records) {
            ZEL_TRACE(0, kFunc, "malloc error");
            set_running(0);
            return START_NO_MEMORY;
        }
        m_record_count = total;
    }
    // Zero means "not sent" in valid_flag and "no answer" in the receive times, so results of an
    // earlier run must not stay behind.
    std::memset(m_records.get(), 0, sizeof(PktTimeRecord) * m_record_count);
    // The threads use their own copy: a later write to m_pkt_len cannot
    // reach a live run.
    m_send_len = std::clamp(m_pkt_len, DETECT_PKT_HEAD_LEN, DETECT_PKT_BUF_LEN);
    const errno_t rc = pkt_template != nullptr ? memcpy_s(m_pkt_buf, sizeof m_pkt_buf, pkt_template, m_send_len) : 1;
    if (rc != 0) ZEL_TRACE(0, kFunc, "secure function return error err=%d", rc);

    set_state(2);
    if (get_stun_mode() != 0) {
        // The STUN length counts what follows the 20-byte header. With 1400 bytes sent that is
        // 1380, made up of the 4-byte attribute header and a value of 1376.
        set_pkt_len(m_pkt_buf, static_cast<uint16_t>(m_send_len - kStunHeaderLen));
        put16(m_pkt_buf + kStunHeaderLen, kStunFillerAttr);
        put16(m_pkt_buf + kStunHeaderLen + 2, m_send_len - kStunHeaderLen - kStunAttrHeaderLen);
    } else {
        // Here the length counts what follows the whole probe header: 1400 - 224 = 1176.
        set_pkt_len(m_pkt_buf, static_cast<uint16_t>(m_send_len - DETECT_PKT_HEAD_LEN));
    }
    // Replaces the result of an earlier run before the threads start, so a controller cannot read
    // it as this run's.
    publish(PktStatData::failure());

    // Both thread functions capture a copy of this pointer, which keeps the object alive while
    // they run. It must therefore own this very object; anything else is refused with the
    // no-memory code.
    std::shared_ptr<DetectCliPktAnyTime> hold = self;
    if (!hold || hold.get() != this) {
        ZEL_TRACE(0, kFunc, "self is invalid");
        set_running(0);
        return START_NO_MEMORY;
    }
    try {
        m_recv_thread.start("zel_bw_recv", [hold, gen] { hold->client_recv_thread(gen); });
        m_send_thread.start("zel_bw_send", [hold, gen] { hold->client_send_thread(gen); });
    } catch (const std::exception&) {
        // A receive thread already started ends at its next test.
        ZEL_TRACE(0, kFunc, "thread start failed");
        set_running(0);
        return START_NO_MEMORY;
    }
    return 0;
}

void DetectCliPktAnyTime::stop() {
    // Under the statistics lock, against the send thread's finish: either
    // the run has published its statistics and cleared its flag (and keeps
    // them), or the finish sees the stop and publishes nothing.
    std::lock_guard<std::mutex> lock(m_stat_mutex);
    if (is_running() == 0) return;
    m_stat = PktStatData::failure();
    set_running(0);
}

// stop() has released m_stat_mutex before the joins. Joining with it held would deadlock, because
// the send thread needs the same mutex to finish.
void DetectCliPktAnyTime::stop_and_join() {
    stop();
    m_send_thread.join();
    m_recv_thread.join();
}

// The mutex is not recursive, so code that already holds it, such as stop() and the end of the
// send thread, assigns m_stat directly.
void DetectCliPktAnyTime::publish(const PktStatData& stat) {
    std::lock_guard<std::mutex> lock(m_stat_mutex);
    m_stat = stat;
}

PktStatData DetectCliPktAnyTime::get_stat() const {
    std::lock_guard<std::mutex> lock(m_stat_mutex);
    return m_stat;
}

void DetectCliPktAnyTime::wipe_send_buf() {
    // The send buffer may carry the site's token.
    memset_s(m_pkt_buf, sizeof m_pkt_buf, 0, sizeof m_pkt_buf);
}

uint32_t DetectCliPktAnyTime::sleep_until(uint32_t due, uint32_t max_sleep) const {
    // The run clock wraps (negative after 2^31 ms, around after 2^32), so
    // only the 32-bit difference to the due time says how far off it is.
    for (;;) {
        const int32_t left = static_cast<int32_t>(due - now_ms());
        if (left <= 0) return static_cast<uint32_t>(-static_cast<int64_t>(left));
        DREM_SleepMs(std::min(static_cast<uint32_t>(left), max_sleep));
    }
}

void DetectCliPktAnyTime::client_send_thread(uint32_t gen) {
    static const char* const kFunc = "DetectCliPktAnyTime::client_send_thread";
    const BwLevel& lv = bw_level(m_level);
    const uint32_t tick = lv.tick_ms();
    const uint32_t ticks = lv.ticks_per_second();
    ZEL_TRACE(2, kFunc, "client send sock=%x level=%d seconds=%d sleep_time=%d", sock_hex(m_sock), m_level, m_seconds,
              static_cast<int>(tick));
    uint32_t seq = 0;
    // Each tick is due a tick after the one before, not a tick after the
    // sleep ended: the level's rate holds however much each sleep overshoots.
    uint32_t due = now_ms();
    for (uint32_t s = 0; s < m_seconds; ++s) {
        for (uint32_t t = 0; t < ticks; ++t) {
            for (uint32_t p = 0; p < lv.pkts_per_tick; ++p) send_buf(seq++);
            due += tick;
            const uint32_t late = sleep_until(due, tick);
            // A sender more than a tick behind (the process was stopped, the
            // machine busy) starts the schedule again from now: making up
            // the ticks it missed would send them as one burst, and the
            // path would drop what it never has to carry at this level.
            if (late > tick) due += late;
            if (!live(gen)) {
                ZEL_TRACE(2, kFunc, "client will be stop in one count=%d", static_cast<int>(seq));
                set_state(4);
                wipe_send_buf();
                return;
            }
        }
    }
    set_state(4);
    for (int i = 0; i < kEndPackets; ++i) {
        send_buf(seq - 1);
        DREM_SleepMs(0);
    }
    for (int i = 0; i < kDrainRounds; ++i) {
        DREM_SleepMs(kDrainSleepMs);
        if (!live(gen)) {
            ZEL_TRACE(2, kFunc, "client will be stop in two count=%d", static_cast<int>(seq));
            wipe_send_buf();
            return;
        }
    }
    const PktStatData stat = run_stat(m_records.get(), seq, m_seconds);
    {
        // The flag goes with the publication: a controller that sees
        // state 5 and stops the run finds it finished.
        std::lock_guard<std::mutex> lock(m_stat_mutex);
        if (!live(gen)) {
            wipe_send_buf();
            return;
        }
        m_stat = stat;
        set_running(0);
    }
    log_summary(seq, stat);
    set_state(5);
    wipe_send_buf();
}

void DetectCliPktAnyTime::log_summary(uint32_t count, const PktStatData& st) {
    char text[kSummaryLen];
    const int n = sprintf_s(
        text, sizeof text,
        "\r\nsock=%x total_pkts:%d len:%d level:%d, avg_delay:%d max_delay:%d, avg_jitter:%d max_jitter:%d, "
        "avg_s_jitter:%d max_s_jitter:%d, avg_r_jitter:%d max_r_jitter:%d, avg_s_loss_rate:%d max_s_loss_rate:%d, "
        "avg_r_loss_rate:%d max_r_loss_rate:%d, max_s_cont_loss_num:%d max_r_cont_loss_num:%d",
        sock_hex(m_sock), static_cast<int>(count), static_cast<int>(m_send_len), m_level, st.avg_delay, st.max_delay,
        st.avg_jitter, st.max_jitter, st.avg_s_jitter, st.max_s_jitter, st.avg_r_jitter, st.max_r_jitter,
        st.avg_s_loss_rate, st.max_s_loss_rate, st.avg_r_loss_rate, st.max_r_loss_rate, st.max_s_cont_loss_num,
        st.max_r_cont_loss_num);
    if (n < 0) {
        ZEL_TRACE(0, "DetectCliPktAnyTime::client_send_thread", "sprintf_s false");
        return;
    }
    ZEL_TRACE(2, "DetectCliPktAnyTime::client_send_thread", "%s", text);
}

void DetectCliPktAnyTime::send_buf(uint32_t seq) {
    static const char* const kFunc = "DetectCliPktAnyTime::send_buf";
    const uint32_t now = now_ms();
    set_pkt_seq(m_pkt_buf, seq);
    set_pkt_time(m_pkt_buf, now);
    if (seq < m_record_count) {
        PktTimeRecord& r = m_records[seq];
        rec_store(r.valid_flag, 1);
        rec_store(r.client_send_time, rec_time(now));
        // A packet sent again starts over.
        if (rec_load(r.server_recv_time) != 0 || rec_load(r.client_recv_time) != 0) {
            rec_store(r.server_recv_time, 0);
            rec_store(r.client_recv_time, 0);
        }
    }
    if (seq % kLogEvery == 1) {
        ZEL_TRACE(2, kFunc, "cli send seq=%d len=%d time=%d", static_cast<int>(seq), static_cast<int>(m_send_len),
                  static_cast<int>(now));
    }
    const int sent = DREM_Send(*m_sock, m_pkt_buf, static_cast<int>(m_send_len), 0);
    if (sent != static_cast<int>(m_send_len)) {
        ZEL_TRACE(0, kFunc, "send error len(%d)!=m_pkt_len(%d) error=%d", sent, static_cast<int>(m_send_len),
                  DREM_GetLastSocketErr());
    }
}

void DetectCliPktAnyTime::client_recv_thread(uint32_t gen) {
    static const char* const kFunc = "DetectCliPktAnyTime::client_recv_thread";
    ZEL_TRACE(2, kFunc, "start sock=%x", sock_hex(m_sock));
    uint8_t buf[kRecvBufLen];
    std::memset(buf, 0, sizeof buf);
    int count = 0;
    int since_log = 0;
    bool rejected = false;
    while (live(gen) && !rejected) {
        // Every answer waiting is read before the pause: a 1 ms sleep takes
        // longer than that, and one answer per pause would fall behind 800
        // answers a second and show as delay.
        for (uint32_t i = 0; i < kRecvBatch && !rejected; ++i) {
            const int ret = DREM_Recv(*m_sock, buf, sizeof buf, 0);
            if (ret <= 0) break;
            ++count;
            ++since_log;
            const uint32_t seq = get_pkt_seq(buf, static_cast<uint32_t>(ret));
            if (seq % kLogEvery == 1) {
                ZEL_TRACE(2, kFunc, "client_recv_thread ret=%d seq=%d count=%d", ret, static_cast<int>(seq), since_log);
                since_log = 0;
            }
            rejected = save_recv_pkt_time(buf, static_cast<uint32_t>(ret)) != 0;
        }
        if (!rejected) DREM_SleepMs(kRecvSleepMs);
    }
    ZEL_TRACE(2, kFunc, "end count=%d", count);
}

int DetectCliPktAnyTime::recv_pkt_is_valid(const uint8_t* pkt, uint32_t len) {
    static const char* const kFunc = "DetectCliPktAnyTime::recv_pkt_is_valid";
    // A STUN answer is a bare STUN message; an echo answer carries the
    // whole probe header.
    const uint32_t need = get_stun_mode() != 0 ? kStunHeaderLen : DETECT_PKT_HEAD_LEN;
    if (pkt == nullptr || len < need) {
        ZEL_TRACE(0, kFunc, "msg len(%d) is too short", static_cast<int>(len));
        return 0;
    }
    const uint16_t type = get_pkt_type(pkt, len);
    if (type != kTypeData) {
        ZEL_TRACE(0, kFunc, "msg type(0x%x) is error", type);
        return 0;
    }
    // save_recv_pkt_time indexes m_records with the packet's sequence number without a test of its
    // own; it relies on this call, which is given the table size.
    if (!check_pkt_head(pkt, len, m_record_count)) {
        ZEL_TRACE(0, kFunc, "seq(%d)", static_cast<int>(get_pkt_seq(pkt, len)));
        return 0;
    }
    const uint8_t level = get_pkt_level(pkt, len);
    if (level != m_level) {
        ZEL_TRACE(0, kFunc, "level(%d) != m_level(%d)", level, m_level);
        return 0;
    }
    return 1;
}

int DetectCliPktAnyTime::save_recv_pkt_time(const uint8_t* pkt, uint32_t len) {
    static const char* const kFunc = "DetectCliPktAnyTime::save_recv_pkt_time";
    if (recv_pkt_is_valid(pkt, len) == 0) return 0;
    // The status, the server time and the history belong to the echo
    // server's answers; in a STUN answer those bytes are attributes.
    const bool stun = get_stun_mode() != 0;
    if (!stun && get_pkt_status(pkt, len) == STATUS_REJECTED) {
        set_state(3);
        stop();
        return TOKEN_REJECTED;
    }
    const uint32_t now = rec_time(now_ms());
    const uint32_t seq = get_pkt_seq(pkt, len);
    PktTimeRecord& r = m_records[seq];
    if (rec_load(r.valid_flag) != 0) {
        const uint32_t srv = rec_time(get_pkt_time(pkt, len));
        // An answer to an earlier send of a packet that was sent again
        // meanwhile is older than the record.
        if (static_cast<int32_t>(now - rec_load(r.client_send_time)) >= 0) {
            rec_store(r.client_recv_time, now);
            if (!stun) rec_store(r.server_recv_time, srv);
        }
        ZEL_TRACE(3, kFunc, "data recvtime, seq=%d recv_time=%d srv_time=%d", static_cast<int>(seq),
                  static_cast<int>(now), stun ? 0 : static_cast<int>(srv));
    } else {
        ZEL_TRACE(2, kFunc, "data is invalid, seq=%d recv_time=%d", static_cast<int>(seq), static_cast<int>(now));
    }
    if (stun) return 0;
    const uint32_t his = get_pkt_his_num(pkt, len);
    for (uint32_t i = 0; i < his; ++i) {
        const uint32_t hseq = get_pkt_his_seq(pkt, len, i);
        if (hseq < m_record_count && rec_load(m_records[hseq].valid_flag) != 0) {
            rec_store(m_records[hseq].server_recv_time, rec_time(get_pkt_his_time(pkt, len, i)));
        }
    }
    return 0;
}
