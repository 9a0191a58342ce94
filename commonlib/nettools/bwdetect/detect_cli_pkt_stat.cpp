// The reduction of a run's per-packet times, second by second, into its
// PktStatData: delays, jitters, loss rates and loss streaks.
#include <algorithm>
#include <climits>
#include <cstdlib>

#include "commonlib/nettools/bwdetect/detect_cli_pkt_any_time.h"

namespace {

constexpr int32_t kGapLimit = 3000;  // ms; a larger gap between neighbours is not jitter

// A record as the statistics read it: one whole load per word, and a
// receive time earlier than the send time (the answer to an earlier send
// of a packet sent again) taken as no answer.
struct Rec {
    uint32_t valid;
    uint32_t send;
    // 0 when no server time came back, neither in the packet's own answer nor in a history.
    uint32_t srv;
    // 0 when no usable answer came back.
    uint32_t recv;
};

Rec load(const PktTimeRecord& r) {
    Rec v{rec_load(r.valid_flag), rec_load(r.client_send_time), rec_load(r.server_recv_time),
          rec_load(r.client_recv_time)};
    // Sent again at 5000 with a receive time of 4998 gives -2, so the packet counts as unanswered.
    // Without this, the unsigned delay in answer_back would become a huge number.
    if (v.recv != 0 && static_cast<int32_t>(v.recv - v.send) < 0) v.recv = 0;
    return v;
}

// Positive when b is later than a. The unsigned subtraction followed by the cast survives a clock
// wrap: from 0xFFFFFFFE to 3 is 5.
int32_t gap(uint32_t a, uint32_t b) {
    return static_cast<int32_t>(b - a);
}

// Both ends belong to the range: 3000 ms still counts, 3001 does not.
bool in_range(int32_t g) {
    return g >= -kGapLimit && g <= kGapLimit;
}

// Saturates at the limits of int32_t, where a plain cast could turn a large sum into a negative
// figure.
int32_t clamp32(int64_t v) {
    return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

// The counters of one second.
struct SecondSums {
    // Packets the server received; r_r_num below counts those whose answer reached the client.
    // Their difference is the loss on the way back.
    int64_t s_r_num = 0;
    int64_t r_r_num = 0;
    int64_t t_delay_time = 0;
    // The jitter counters count pairs of neighbouring packets, not packets, and are the divisors
    // for the time sums next to them.
    int64_t s_jitter_num = 0;
    int64_t t_s_jitter_time = 0;
    int64_t r_jitter_num = 0;
    int64_t t_r_jitter_time = 0;
    int64_t t_jitter_num = 0;
    int64_t t_jitter_time = 0;
    // The c_ fields hold the loss streak still running, the m_ fields the longest one met in this
    // second; s is the way to the server, r the way back.
    int64_t c_s_loss_pkt = 0;
    int64_t c_r_loss_pkt = 0;
    int64_t m_s_loss_pkt = 0;
    int64_t m_r_loss_pkt = 0;

    void answer_back(const Rec& r) {
        t_delay_time += static_cast<uint32_t>(r.recv - r.send);
        r_r_num += 1;
        // Needed for a streak carried over from the previous second: with 4 carried in and the
        // first packet answered, the 4 would otherwise be reset without ever reaching the maximum.
        m_r_loss_pkt = std::max(m_r_loss_pkt, c_r_loss_pkt);
        c_r_loss_pkt = 0;
    }
    void answer_lost() {
        c_r_loss_pkt += 1;
        m_r_loss_pkt = std::max(m_r_loss_pkt, c_r_loss_pkt);
    }

    // With server times: a packet the server saw, then its answer.
    void calc_delay_and_loss(const Rec& r) {
        if (r.srv == 0) {
            c_s_loss_pkt += 1;
            m_s_loss_pkt = std::max(m_s_loss_pkt, c_s_loss_pkt);
            // A packet that never reached the server says nothing about the way back, so the
            // return streak is neither extended nor reset: answer lost, packet lost, answer lost
            // makes a return streak of 2.
            return;
        }
        s_r_num += 1;
        m_s_loss_pkt = std::max(m_s_loss_pkt, c_s_loss_pkt);
        c_s_loss_pkt = 0;
        if (r.recv != 0) {
            answer_back(r);
        } else {
            answer_lost();
        }
    }

    // Without server times every packet counts as received by the server.
    void calc_delay_and_loss_stun(const Rec& r) {
        // The send loss therefore stays 0 in this mode, and a missing answer is charged to the way
        // back.
        s_r_num += 1;
        if (r.recv != 0) {
            answer_back(r);
        } else {
            answer_lost();
        }
    }

    // Compares the spacing of two packets at the client with their spacing at the server. Each gap
    // is taken on one clock, so the offset between the two clocks cancels: sent at 100 and 110,
    // seen at 5000 and 5013, gives |10 - 13| = 3.
    void calc_send_jitter(const Rec& a, const Rec& b) {
        static const char* const kFunc = "DetectCliPktAnyTime::calc_send_jitter";
        // a.srv is not tested here; qos_stat_second calls this only when the earlier packet has a
        // server time.
        if (a.send == 0 || b.send == 0 || b.srv == 0) return;
        const int32_t send_gap = gap(a.send, b.send);
        const int32_t srv_gap = gap(a.srv, b.srv);
        if (!in_range(send_gap)) {
            ZEL_TRACE(2, kFunc, "[i-1].client_send_time=%d, [i].client_send_time=%d", static_cast<int>(a.send),
                      static_cast<int>(b.send));
        } else if (!in_range(srv_gap)) {
            ZEL_TRACE(2, kFunc, "[i-1].server_recv_time=%d, [i].server_recv_time=%d", static_cast<int>(a.srv),
                      static_cast<int>(b.srv));
        } else {
            t_s_jitter_time += std::abs(static_cast<int64_t>(send_gap) - srv_gap);
            s_jitter_num += 1;
        }
    }

    // The same comparison for the way back: seen by the server at 5000 and 5010, received at 130
    // and 144, gives |10 - 14| = 4. It also relies on the caller for a.srv.
    void calc_recv_jitter(const Rec& a, const Rec& b) {
        static const char* const kFunc = "DetectCliPktAnyTime::calc_recv_jitter";
        if (a.recv == 0 || b.srv == 0 || b.recv == 0) return;
        const int32_t srv_gap = gap(a.srv, b.srv);
        const int32_t recv_gap = gap(a.recv, b.recv);
        if (!in_range(srv_gap)) {
            ZEL_TRACE(2, kFunc, "[i-1].server_recv_time=%d, [i].server_recv_time=%d", static_cast<int>(a.srv),
                      static_cast<int>(b.srv));
        } else if (!in_range(recv_gap)) {
            ZEL_TRACE(2, kFunc, "[i-1].client_recv_time=%d, [i].client_recv_time=%d", static_cast<int>(a.recv),
                      static_cast<int>(b.recv));
        } else {
            t_r_jitter_time += std::abs(static_cast<int64_t>(srv_gap) - recv_gap);
            r_jitter_num += 1;
        }
    }

    // Round-trip jitter from the client's own send and receive times.
    void calc_sr_jitter(const Rec& a, const Rec& b) {
        static const char* const kFunc = "DetectCliPktAnyTime::calc_sr_jitter";
        if (a.send == 0 || a.recv == 0 || b.send == 0 || b.recv == 0) return;
        const int32_t send_gap = gap(a.send, b.send);
        const int32_t recv_gap = gap(a.recv, b.recv);
        if (!in_range(send_gap)) return;
        if (!in_range(recv_gap)) {
            ZEL_TRACE(2, kFunc, "[i-1].client_recv_time=%d, [i].client_recv_time=%d", static_cast<int>(a.recv),
                      static_cast<int>(b.recv));
            return;
        }
        // Equals the change of the round trip: sent at 100 and 110, received at 130 and 145, the
        // gaps 10 and 15 give 5, and the round trip grew from 30 to 35.
        t_jitter_time += std::abs(static_cast<int64_t>(send_gap) - recv_gap);
        t_jitter_num += 1;
    }
};

// The per-second values that the run's result averages, each summed under
// the name of the field it feeds; 64 bits, so a long run cannot overflow.
struct AvgSums {
    int64_t avg_delay = 0;
    int64_t avg_jitter = 0;
    int64_t avg_s_jitter = 0;
    int64_t avg_r_jitter = 0;
    int64_t avg_s_loss_rate = 0;
    int64_t avg_r_loss_rate = 0;
};

}  // namespace

int DetectCliPktAnyTime::qos_stat_second(PktStatData& sec, const PktTimeRecord* records, int n) {
    static const char* const kFunc = "DetectCliPktAnyTime::qos_stat_second";
    if (n < 1 || records == nullptr) return 1;
    const Rec first = load(records[0]);
    ZEL_TRACE(3, kFunc, "%8s %8s %8s %8s clibase=%d srvbase=%d", "index", "c_send", "s_recv", "c_recv",
              static_cast<int>(first.send), static_cast<int>(first.srv));

    // Server times split the round trip into its two directions; without
    // any (a STUN server, or no answers at all) only the round trip counts.
    int time_flag = 0;
    for (int i = 0; i < n && time_flag == 0; ++i) {
        if (load(records[i]).srv != 0) time_flag = 1;
    }

    SecondSums c;
    c.c_s_loss_pkt = sec.c_s_loss_pkt;
    c.c_r_loss_pkt = sec.c_r_loss_pkt;
    int d = 0;
    Rec prev{};
    for (int i = 0; i < n; ++i) {
        const Rec r = load(records[i]);
        ZEL_TRACE(3, kFunc, "%8d %8d %8d %8d", i, static_cast<int>(r.send - first.send),
                  static_cast<int>(r.srv - first.srv), static_cast<int>(r.recv - first.send));
        if (r.valid == 0 || r.send == 0) {
            ZEL_TRACE(2, kFunc, "seq=%d, valid_flag=%d, client_send_time=%d", i, static_cast<int>(r.valid),
                      static_cast<int>(r.send));
            break;
        }
        ++d;
        if (time_flag != 0) {
            c.calc_delay_and_loss(r);
            if (i >= 1 && prev.srv != 0) {
                c.calc_send_jitter(prev, r);
                c.calc_recv_jitter(prev, r);
            }
        } else {
            c.calc_delay_and_loss_stun(r);
            if (i >= 1) c.calc_sr_jitter(prev, r);
        }
        prev = r;
    }
    if (d == 0) return 1;
    ZEL_TRACE(3, kFunc,
              "before calc_stat: s_r_num:%d, r_r_num:%d, t_delay_time:%lld, s_jitter_num:%d, t_s_jitter_time:%lld, "
              "r_jitter_num:%d, t_r_jitter_time:%lld, t_jitter_num:%d, t_jitter_time:%lld, c_s_loss_pkt:%d, "
              "c_r_loss_pkt:%d, m_s_loss_pkt:%d, m_r_loss_pkt:%d, time_flag=%d",
              static_cast<int>(c.s_r_num), static_cast<int>(c.r_r_num), static_cast<long long>(c.t_delay_time),
              static_cast<int>(c.s_jitter_num), static_cast<long long>(c.t_s_jitter_time),
              static_cast<int>(c.r_jitter_num), static_cast<long long>(c.t_r_jitter_time),
              static_cast<int>(c.t_jitter_num), static_cast<long long>(c.t_jitter_time),
              static_cast<int>(c.c_s_loss_pkt), static_cast<int>(c.c_r_loss_pkt), static_cast<int>(c.m_s_loss_pkt),
              static_cast<int>(c.m_r_loss_pkt), time_flag);

    sec.s_r_num = clamp32(c.s_r_num);
    sec.r_r_num = clamp32(c.r_r_num);
    sec.c_s_loss_pkt = clamp32(c.c_s_loss_pkt);
    sec.c_r_loss_pkt = clamp32(c.c_r_loss_pkt);
    sec.max_s_cont_loss_num = clamp32(std::max(c.c_s_loss_pkt, c.m_s_loss_pkt));
    sec.max_r_cont_loss_num = clamp32(std::max(c.c_r_loss_pkt, c.m_r_loss_pkt));
    sec.avg_s_loss_rate = clamp32((d - c.s_r_num) * 1000 / d);

    if (c.s_r_num == 0 || c.r_r_num == 0) {
        sec.avg_delay = sec.avg_jitter = sec.avg_s_jitter = sec.avg_r_jitter = BW_FAIL_DELAY;
        sec.avg_s_loss_rate = sec.avg_r_loss_rate = BW_FAIL_LOSS;
    } else if (c.s_jitter_num != 0 && c.r_jitter_num != 0) {
        sec.avg_delay = clamp32(c.t_delay_time / c.r_r_num);
        sec.avg_s_jitter = clamp32(c.t_s_jitter_time / c.s_jitter_num);
        sec.avg_r_jitter = clamp32(c.t_r_jitter_time / c.r_jitter_num);
        sec.avg_jitter = clamp32(static_cast<int64_t>(sec.avg_s_jitter) + sec.avg_r_jitter);
        sec.avg_r_loss_rate = clamp32((c.s_r_num - c.r_r_num) * 1000 / c.s_r_num);
    } else {
        sec.avg_delay = clamp32(c.t_delay_time / c.r_r_num);
        if (time_flag == 0 && c.t_jitter_num != 0) {
            sec.avg_jitter = clamp32(c.t_jitter_time / c.t_jitter_num);
            sec.avg_s_jitter = sec.avg_r_jitter = sec.avg_jitter / 2;
        } else {
            // No neighbours both answered (every other answer lost, say):
            // the delay stands in for the jitter, but the losses are the
            // measured ones. Reading them as total would score a lossy
            // site as a dead one.
            sec.avg_jitter = sec.avg_delay;
            sec.avg_s_jitter = sec.avg_r_jitter = sec.avg_delay / 2;
        }
        sec.avg_r_loss_rate = clamp32((c.s_r_num - c.r_r_num) * 1000 / c.s_r_num);
    }
    return 0;
}

PktStatData DetectCliPktAnyTime::run_stat(const PktTimeRecord* records, uint32_t count, uint32_t seconds) {
    PktStatData res;
    if (seconds == 0) return PktStatData::failure();
    const uint32_t per = count / seconds;
    PktStatData sec;
    AvgSums sum;
    int good = 0;
    int delay_seconds = 0;
    for (uint32_t s = 0; s < seconds; ++s) {
        if (qos_stat_second(sec, records + static_cast<size_t>(s) * per, static_cast<int>(per)) != 0) {
            ++res.s_loss_seconds;
            ++res.r_loss_seconds;
            continue;
        }
        ++good;
        if (sum.avg_delay < BW_FAIL_DELAY) {
            sum.avg_delay += sec.avg_delay;
            sum.avg_jitter += sec.avg_jitter;
            sum.avg_s_jitter += sec.avg_s_jitter;
            sum.avg_r_jitter += sec.avg_r_jitter;
            ++delay_seconds;
        }
        sum.avg_s_loss_rate += sec.avg_s_loss_rate;
        sum.avg_r_loss_rate += sec.avg_r_loss_rate;
        res.max_delay = std::max(res.max_delay, sec.avg_delay);
        res.max_jitter = std::max(res.max_jitter, sec.avg_jitter);
        res.max_s_jitter = std::max(res.max_s_jitter, sec.avg_s_jitter);
        res.max_r_jitter = std::max(res.max_r_jitter, sec.avg_r_jitter);
        res.max_s_loss_rate = std::max(res.max_s_loss_rate, sec.avg_s_loss_rate);
        res.max_r_loss_rate = std::max(res.max_r_loss_rate, sec.avg_r_loss_rate);
        res.max_s_cont_loss_num = std::max(res.max_s_cont_loss_num, sec.max_s_cont_loss_num);
        res.max_r_cont_loss_num = std::max(res.max_r_cont_loss_num, sec.max_r_cont_loss_num);
        if (sec.s_r_num != static_cast<int32_t>(per)) ++res.s_loss_seconds;
        if (sec.r_r_num != sec.s_r_num) ++res.r_loss_seconds;
    }
    if (delay_seconds != 0) {
        res.avg_delay = clamp32(sum.avg_delay / delay_seconds);
        res.avg_jitter = clamp32(sum.avg_jitter / delay_seconds);
        res.avg_s_jitter = clamp32(sum.avg_s_jitter / delay_seconds);
        res.avg_r_jitter = clamp32(sum.avg_r_jitter / delay_seconds);
    } else {
        res.avg_delay = res.avg_jitter = res.avg_s_jitter = res.avg_r_jitter = BW_FAIL_DELAY;
        res.max_delay = res.max_jitter = res.max_s_jitter = res.max_r_jitter = BW_FAIL_DELAY;
    }
    if (good != 0) {
        res.avg_s_loss_rate = clamp32(sum.avg_s_loss_rate / good);
        res.avg_r_loss_rate = clamp32(sum.avg_r_loss_rate / good);
    } else {
        res.avg_s_loss_rate = res.avg_r_loss_rate = BW_FAIL_LOSS;
        res.max_s_loss_rate = res.max_r_loss_rate = BW_FAIL_LOSS;
        res.max_s_cont_loss_num = res.max_r_cont_loss_num = clamp32(count);
    }
    return res;
}
