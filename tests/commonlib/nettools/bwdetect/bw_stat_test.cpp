// The reduction of a run's per-packet times: one second at a time
// (delays, jitters in both directions, loss rates and streaks) and a whole
// run (averages, maxima, bad seconds, the no-answer result).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commonlib/nettools/bwdetect/detect_cli_pkt_any_time.h"
#include "commonlib/nettools/bwdetect/detect_qos_score.h"
#include "support/trace_capture.h"

namespace {

PktTimeRecord R(uint32_t send, uint32_t srv, uint32_t recv, uint32_t valid = 1) {
    return PktTimeRecord{valid, send, srv, recv};
}

// Fields by name, so that a mismatch says which one.
void ExpectStat(const PktStatData& got, const PktStatData& want, const std::string& name) {
#define ZEL_CMP(f) EXPECT_EQ(got.f, want.f) << name << ": " #f
    ZEL_CMP(avg_delay);
    ZEL_CMP(avg_jitter);
    ZEL_CMP(avg_s_jitter);
    ZEL_CMP(avg_r_jitter);
    ZEL_CMP(avg_s_loss_rate);
    ZEL_CMP(avg_r_loss_rate);
    ZEL_CMP(max_delay);
    ZEL_CMP(max_jitter);
    ZEL_CMP(max_s_jitter);
    ZEL_CMP(max_r_jitter);
    ZEL_CMP(max_s_loss_rate);
    ZEL_CMP(max_r_loss_rate);
    ZEL_CMP(s_r_num);
    ZEL_CMP(r_r_num);
    ZEL_CMP(max_s_cont_loss_num);
    ZEL_CMP(max_r_cont_loss_num);
    ZEL_CMP(c_s_loss_pkt);
    ZEL_CMP(c_r_loss_pkt);
    ZEL_CMP(s_loss_seconds);
    ZEL_CMP(r_loss_seconds);
#undef ZEL_CMP
}

// The per-second fields: delay 0..3, loss 4..5, counts 12..17.
PktStatData Sec(int d, int j, int sj, int rj, int sl, int rl, int srn, int rrn, int msc, int mrc, int csc, int crc) {
    PktStatData s;
    s.avg_delay = d;
    s.avg_jitter = j;
    s.avg_s_jitter = sj;
    s.avg_r_jitter = rj;
    s.avg_s_loss_rate = sl;
    s.avg_r_loss_rate = rl;
    s.s_r_num = srn;
    s.r_r_num = rrn;
    s.max_s_cont_loss_num = msc;
    s.max_r_cont_loss_num = mrc;
    s.c_s_loss_pkt = csc;
    s.c_r_loss_pkt = crc;
    return s;
}

// Five packets 40 ms apart. Server gaps 42, 38, 45, 35 against send gaps of
// 40 (send jitter 2+2+5+5); answer gaps of 40 against the server gaps
// (receive jitter the same); round trip 20 ms each.
const uint32_t kSend[5] = {100, 140, 180, 220, 260};
const uint32_t kSrv[5] = {110, 152, 190, 235, 270};
const uint32_t kRecv[5] = {120, 160, 200, 240, 280};

std::vector<PktTimeRecord> Clean() {
    std::vector<PktTimeRecord> r;
    for (int i = 0; i < 5; ++i) r.push_back(R(kSend[i], kSrv[i], kRecv[i]));
    return r;
}

TEST(BwStatSecond, Table) {
    struct Case {
        const char* name;
        std::vector<PktTimeRecord> recs;
        PktStatData want;
    };
    std::vector<Case> cases;
    cases.push_back({"all answered", Clean(), Sec(20, 6, 3, 3, 0, 0, 5, 5, 0, 0, 0, 0)});
    {
        // The server saw packet 2 (its time came in a later answer's
        // history) but its answer was lost: return loss only, and no
        // receive jitter across the gap.
        auto r = Clean();
        r[2].client_recv_time = 0;
        cases.push_back({"answer lost, server time from history", r, Sec(20, 6, 3, 3, 0, 200, 5, 4, 0, 1, 0, 0)});
    }
    {
        // Packet 2 never reached the server: send loss only; no jitter
        // across it in either direction.
        auto r = Clean();
        r[2].server_recv_time = 0;
        r[2].client_recv_time = 0;
        // send jitter of pairs (0,1) and (3,4): 2 and 5; receive the same.
        cases.push_back({"packet lost on the way out", r, Sec(20, 6, 3, 3, 200, 0, 4, 4, 1, 0, 0, 0)});
    }
    {
        // Gaps beyond 3000 ms between neighbours are no jitter.
        auto r = Clean();
        for (int i = 2; i < 5; ++i) {
            r[i].client_send_time += 4000;
            r[i].server_recv_time += 4000;
            r[i].client_recv_time += 4000;
        }
        // Send jitter: pairs (0,1) 2, (2,3) 5, (3,4) 5 -> 12/3 = 4; pair
        // (1,2) has a 4040 ms send gap. Receive jitter: pair (1,2) has a
        // server gap of 4038: also out; 12/3 = 4.
        cases.push_back({"gap above 3000 ms", r, Sec(20, 8, 4, 4, 0, 0, 5, 5, 0, 0, 0, 0)});
    }
    {
        // No answer at all: every packet reached the server as far as we
        // know and came back as none.
        std::vector<PktTimeRecord> r;
        for (int i = 0; i < 5; ++i) r.push_back(R(kSend[i], 0, 0));
        cases.push_back({"no answers", r, Sec(10000, 10000, 10000, 10000, 1000, 1000, 5, 0, 0, 5, 0, 5)});
    }
    {
        // Answers without server times (a STUN server): round-trip jitter
        // from the client's own times, split in two halves.
        std::vector<PktTimeRecord> r;
        const uint32_t recv[5] = {120, 164, 200, 246, 0};
        for (int i = 0; i < 5; ++i) r.push_back(R(kSend[i], 0, recv[i]));
        // Delays 20, 24, 20, 26 -> 90/4 = 22. Pairs (0,1) |40-44| = 4,
        // (1,2) |40-36| = 4, (2,3) |40-46| = 6 -> 14/3 = 4. Return loss of
        // 1 in 5.
        cases.push_back({"round trip only", r, Sec(22, 4, 2, 2, 0, 200, 5, 4, 0, 1, 0, 1)});
    }
    {
        // The answer to an earlier send of a packet that was sent again is
        // older than the record's send time: it counts as no answer.
        auto r = Clean();
        r[4].client_recv_time = 250;
        cases.push_back({"answer older than the send", r, Sec(20, 6, 3, 3, 0, 200, 5, 4, 0, 1, 0, 1)});
    }
    {
        // Server times but no pair with both: the delay stands in for the
        // jitter; the losses are the ones measured (2 of 3 out, none back).
        std::vector<PktTimeRecord> r = {R(100, 110, 130), R(140, 0, 0), R(180, 0, 0)};
        cases.push_back({"no jitter pair", r, Sec(30, 30, 15, 15, 666, 0, 1, 1, 2, 0, 2, 0)});
    }
    {
        // The server saw every packet (the lost answers' times came in
        // later answers' histories) but every other answer was lost: no
        // two neighbours were both answered, so no receive jitter. Send
        // loss 0, return loss 2 of 5.
        auto r = Clean();
        r[1].client_recv_time = 0;
        r[3].client_recv_time = 0;
        cases.push_back({"every other answer lost", r, Sec(20, 20, 10, 10, 0, 400, 5, 3, 0, 1, 0, 0)});
    }
    {
        // The same without the histories: the unanswered packets count as
        // lost on the way out.
        auto r = Clean();
        r[1].client_recv_time = r[1].server_recv_time = 0;
        r[3].client_recv_time = r[3].server_recv_time = 0;
        cases.push_back({"every other packet lost", r, Sec(20, 20, 10, 10, 400, 0, 3, 3, 1, 0, 0, 0)});
    }
    {
        // Round-trip times only, every other answer lost: no round-trip
        // jitter pair either.
        std::vector<PktTimeRecord> r;
        const uint32_t recv[5] = {120, 0, 200, 0, 280};
        for (int i = 0; i < 5; ++i) r.push_back(R(kSend[i], 0, recv[i]));
        cases.push_back({"round trip, every other answer lost", r, Sec(20, 20, 10, 10, 0, 400, 5, 3, 0, 1, 0, 0)});
    }
    for (const Case& c : cases) {
        PktStatData sec;
        ASSERT_EQ(DetectCliPktAnyTime::qos_stat_second(sec, c.recs.data(), static_cast<int>(c.recs.size())), 0)
            << c.name;
        ExpectStat(sec, c.want, c.name);
    }
}

TEST(BwStatSecond, StreaksCarryAcrossSeconds) {
    // The running record carries the current streaks into the next second.
    PktStatData sec;
    sec.c_s_loss_pkt = 3;
    sec.c_r_loss_pkt = 4;
    std::vector<PktTimeRecord> r = {R(100, 0, 0), R(140, 150, 0), R(180, 190, 200), R(220, 230, 240)};
    ASSERT_EQ(DetectCliPktAnyTime::qos_stat_second(sec, r.data(), 4), 0);
    // Send streak 3 + 1, ended by packet 1; return streak 4 + 1 (packet 1),
    // ended by packet 2.
    EXPECT_EQ(sec.max_s_cont_loss_num, 4);
    EXPECT_EQ(sec.max_r_cont_loss_num, 5);
    EXPECT_EQ(sec.c_s_loss_pkt, 0);
    EXPECT_EQ(sec.c_r_loss_pkt, 0);
}

TEST(BwStatSecond, UnsentRecordEndsTheSecond) {
    TraceCapture trace;
    ASSERT_TRUE(trace.started());
    PktStatData sec;
    std::vector<PktTimeRecord> first_unsent = {R(0, 0, 0, 0), R(140, 150, 160)};
    EXPECT_EQ(DetectCliPktAnyTime::qos_stat_second(sec, first_unsent.data(), 2), 1);
    EXPECT_EQ(DetectCliPktAnyTime::qos_stat_second(sec, first_unsent.data(), 0), 1);
    // A later unsent record ends the loop: only the records before count.
    std::vector<PktTimeRecord> r = Clean();
    r[3] = R(0, 0, 0, 0);
    ASSERT_EQ(DetectCliPktAnyTime::qos_stat_second(sec, r.data(), 5), 0);
    EXPECT_EQ(sec.s_r_num, 3);
    EXPECT_EQ(sec.r_r_num, 3);
    EXPECT_EQ(trace.count("seq=3, valid_flag=0, client_send_time=0"), 1u);
    EXPECT_EQ(trace.count("seq=0, valid_flag=0, client_send_time=0"), 1u);
}

TEST(BwStatSecond, GapLinesName) {
    TraceCapture trace;
    ASSERT_TRUE(trace.started());
    auto r = Clean();
    r[3].server_recv_time = 5000;  // server gaps (2,3) and (3,4) out of range
    PktStatData sec;
    ASSERT_EQ(DetectCliPktAnyTime::qos_stat_second(sec, r.data(), 5), 0);
    EXPECT_EQ(trace.count("[i-1].server_recv_time=190, [i].server_recv_time=5000"), 2u) << trace.text();
    EXPECT_EQ(trace.count("[i-1].server_recv_time=5000, [i].server_recv_time=270"), 2u) << trace.text();
}

std::vector<PktTimeRecord> Seconds(const std::vector<std::vector<PktTimeRecord>>& secs) {
    std::vector<PktTimeRecord> all;
    for (const auto& s : secs) all.insert(all.end(), s.begin(), s.end());
    return all;
}

std::vector<PktTimeRecord> Shifted(std::vector<PktTimeRecord> r, uint32_t by, uint32_t extra_delay = 0) {
    for (auto& x : r) {
        x.client_send_time += by;
        if (x.server_recv_time) x.server_recv_time += by + extra_delay / 2;
        if (x.client_recv_time) x.client_recv_time += by + extra_delay;
    }
    return r;
}

// The server saw every packet; the answers to packets 1 and 3 were lost.
std::vector<PktTimeRecord> EveryOtherAnswerLost() {
    auto r = Clean();
    r[1].client_recv_time = 0;
    r[3].client_recv_time = 0;
    return r;
}

TEST(BwStatRun, Table) {
    std::vector<PktTimeRecord> noAnswer;
    for (int i = 0; i < 5; ++i) noAnswer.push_back(R(kSend[i], 0, 0));
    std::vector<PktTimeRecord> lostOut = Clean();
    lostOut[2].server_recv_time = lostOut[2].client_recv_time = 0;
    std::vector<PktTimeRecord> unsent(5, R(0, 0, 0, 0));

    struct Case {
        const char* name;
        std::vector<PktTimeRecord> recs;
        uint32_t seconds;
        PktStatData want;
    };
    std::vector<Case> cases;
    {
        // Seconds with round trips of 20, 40 and 60 ms: mean 40, max 60.
        PktStatData w = Sec(40, 6, 3, 3, 0, 0, 0, 0, 0, 0, 0, 0);
        w.max_delay = 60;
        w.max_jitter = 6;
        w.max_s_jitter = 3;
        w.max_r_jitter = 3;
        cases.push_back(
            {"three good seconds", Seconds({Clean(), Shifted(Clean(), 1000, 20), Shifted(Clean(), 2000, 40)}), 3, w});
    }
    {
        // A send loss in the middle second: its loss rate, the streak and
        // a second in which the server missed a packet.
        PktStatData w = Sec(20, 6, 3, 3, 66, 0, 0, 0, 1, 0, 0, 0);
        w.max_delay = 20;
        w.max_jitter = 6;
        w.max_s_jitter = 3;
        w.max_r_jitter = 3;
        w.max_s_loss_rate = 200;
        w.s_loss_seconds = 1;
        cases.push_back({"send loss", Seconds({Clean(), Shifted(lostOut, 1000), Shifted(Clean(), 2000)}), 3, w});
    }
    {
        // No answers at all: failure delays and losses, every packet in
        // the return streak, every second short of answers.
        PktStatData w = PktStatData::failure();
        w.s_r_num = w.r_r_num = 0;
        w.c_s_loss_pkt = w.c_r_loss_pkt = 0;
        w.max_s_cont_loss_num = 0;
        w.max_r_cont_loss_num = 15;
        w.s_loss_seconds = 0;
        w.r_loss_seconds = 3;
        cases.push_back({"no answers", Seconds({noAnswer, Shifted(noAnswer, 1000), Shifted(noAnswer, 2000)}), 3, w});
    }
    {
        // A stop left the last second unsent: it is a bad second, counted
        // in both loss-second fields and in no average.
        PktStatData w = Sec(20, 6, 3, 3, 0, 0, 0, 0, 0, 0, 0, 0);
        w.max_delay = 20;
        w.max_jitter = 6;
        w.max_s_jitter = 3;
        w.max_r_jitter = 3;
        w.s_loss_seconds = 1;
        w.r_loss_seconds = 1;
        cases.push_back({"unsent second", Seconds({Clean(), Shifted(Clean(), 1000), unsent}), 3, w});
    }
    {
        // A second without answers averaged first: the delay sum reaches
        // 10000 and no later second is added to the delays; the losses
        // still average over all good seconds.
        PktStatData w = Sec(10000, 10000, 10000, 10000, 500, 500, 0, 0, 0, 5, 0, 0);
        w.max_delay = w.max_jitter = w.max_s_jitter = w.max_r_jitter = 10000;
        w.max_s_loss_rate = w.max_r_loss_rate = 1000;
        w.r_loss_seconds = 1;
        cases.push_back({"no answers first", Seconds({noAnswer, Shifted(Clean(), 1000)}), 2, w});
    }
    {
        // No good second at all.
        PktStatData w = PktStatData::failure();
        w.s_r_num = w.r_r_num = 0;
        w.c_s_loss_pkt = w.c_r_loss_pkt = 0;
        w.max_s_cont_loss_num = w.max_r_cont_loss_num = 10;
        w.s_loss_seconds = w.r_loss_seconds = 2;
        cases.push_back({"nothing sent", Seconds({unsent, unsent}), 2, w});
    }
    {
        // Every other answer lost in every second, the server seeing all:
        // the delay stands in for the jitter, the return loss is measured.
        PktStatData w = Sec(20, 20, 10, 10, 0, 400, 0, 0, 0, 1, 0, 0);
        w.max_delay = w.max_jitter = 20;
        w.max_s_jitter = w.max_r_jitter = 10;
        w.max_r_loss_rate = 400;
        w.r_loss_seconds = 3;
        cases.push_back({"every other answer lost",
                         Seconds({EveryOtherAnswerLost(), Shifted(EveryOtherAnswerLost(), 1000),
                                  Shifted(EveryOtherAnswerLost(), 2000)}),
                         3, w});
    }
    for (const Case& c : cases) {
        const PktStatData got =
            DetectCliPktAnyTime::run_stat(c.recs.data(), static_cast<uint32_t>(c.recs.size()), c.seconds);
        ExpectStat(got, c.want, c.name);
    }
}

TEST(BwStatRun, LostAnswersWithoutJitterPairsStillScore) {
    // A lossy return path is a poor site, not a dead one: the measured loss
    // goes into the score instead of the failure loss that forces -1000.
    const std::vector<PktTimeRecord> recs =
        Seconds({EveryOtherAnswerLost(), Shifted(EveryOtherAnswerLost(), 1000), Shifted(EveryOtherAnswerLost(), 2000)});
    const PktStatData stat = DetectCliPktAnyTime::run_stat(recs.data(), static_cast<uint32_t>(recs.size()), 3);
    const DetectQosScore scorer;
    // Delay 10 -> 975, jitter 10 -> 850, loss 200 -> 400 with the default
    // table and weights 2, 2, 3.
    EXPECT_EQ(scorer.calc_score(stat, 0), 2 * 975 + 2 * 850 + 3 * 400);
}

TEST(BwStatRun, FailureValues) {
    const PktStatData f = PktStatData::failure();
    const int32_t* v = reinterpret_cast<const int32_t*>(&f);
    const int32_t want[20] = {10000, 10000, 10000, 10000, 1000, 1000, 10000, 10000, 10000, 10000,
                              1000,  1000,  0,     0,     100,  100,  100,   100,   10,    10};
    for (int i = 0; i < 20; ++i) EXPECT_EQ(v[i], want[i]) << "field " << i;
    const PktStatData fresh;
    const int32_t* z = reinterpret_cast<const int32_t*>(&fresh);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(z[i], 0) << "fresh field " << i;
}

}  // namespace
