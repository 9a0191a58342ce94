// Probe runs against the library's echo server, a scripted peer and a real
// coturn, each test in a network namespace of its own: what goes on the
// wire per level, the pacing, starts and stops, a rejected token, answers
// that are ignored, and the STUN mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bw_data_template.h"
#include "bw_jitter_relay.h"
#include "bw_ns_test.h"
#include "bw_scripted_peer.h"
#include "commonlib/nettools/bwdetect/bw_level.h"
#include "commonlib/nettools/bwdetect/detect_cli_pkt_any_time.h"
#include "commonlib/nettools/bwdetect/detect_site_long_time.h"
#include "support/coturn_fixture.h"
#include "support/wait_until.h"

namespace {

using namespace std::chrono_literals;
using RunPtr = std::shared_ptr<DetectCliPktAnyTime>;

// The tests fill a packet template, start a DetectCliPktAnyTime on a socket connected to a relay,
// a scripted peer or the echo server, and poll its state until it ends. A run that completes ends
// in state 5 with statistics; stop() leads to 4 and a rejected token to 3, both with the failure
// values. Where a relay stands between, its own record of the datagrams is compared, so the wire
// checks don't depend on what the run reports about itself. Start_SR gets the run's own shared_ptr
// along with the template.
constexpr const char* kToken = "run-token-0123";

// The DetectBase serves this one call only; the returned handle outlives it and is handed to the
// run.
DetectSockHandle ConnectTo(uint16_t port) {
    DetectBase b;
    return b.init_socket("127.0.0.1", port, 0);
}

// The controllers' data template at level.
std::vector<uint8_t> DataTemplate(uint8_t level, const char* token = kToken) {
    return BwDataTemplate(level, token, "run-para");
}

// Looks every 5 ms, so a state the run merely passes through can be missed: wait for one it stays
// in, such as 3, 4 or 5.
bool WaitState(const RunPtr& run, int32_t state, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (run->get_state() == state) return true;
        std::this_thread::sleep_for(5ms);
    }
    // One more look after the deadline, for a change that came during the last sleep.
    return run->get_state() == state;
}

bool AllZero(const uint8_t* p, size_t n) {
    return std::all_of(p, p + n, [](uint8_t b) { return b == 0; });
}

class BwRunTest : public BwNsTest {};

class BwRunLevel : public BwRunTest, public ::testing::WithParamInterface<int> {};

TEST_P(BwRunLevel, PacketsOnTheWire) {
    const uint8_t level = static_cast<uint8_t>(GetParam());
    const BwLevel& lv = bw_level(level);
    BwEchoServer server;
    ASSERT_EQ(server.rc(), 0u);
    BwJitterRelay relay("127.0.0.1", "127.0.0.1", kBwEchoPort);
    ASSERT_TRUE(relay.ok());
    auto run = std::make_shared<DetectCliPktAnyTime>(ConnectTo(relay.port()), level, 3);
    run->m_pkt_len = lv.pkt_len;
    const std::vector<uint8_t> tmpl = DataTemplate(level);
    ASSERT_EQ(run->start_SR(tmpl.data(), run), 0);
    ASSERT_TRUE(WaitState(run, 5, 8s)) << "state " << run->get_state();
    run->stop_and_join();

    const uint32_t total = 3 * lv.pkts_per_second;
    const std::vector<BwWirePacket> wire = relay.to_server();
    ASSERT_EQ(wire.size(), total + 3);
    for (uint32_t i = 0; i < wire.size(); ++i) {
        const BwWirePacket& p = wire[i];
        ASSERT_EQ(p.len, lv.pkt_len) << i;
        EXPECT_EQ(p.u16(10), 1) << "data packets";
        EXPECT_EQ(p.head[28], level);
        EXPECT_EQ(p.u16(30), lv.pkt_len - DETECT_PKT_HEAD_LEN);
        EXPECT_EQ(std::memcmp(p.head.data() + 32, kToken, std::strlen(kToken)), 0);
        EXPECT_EQ(p.u32(16), std::min(i, total - 1)) << "in order, then the last one three more times";
    }
    // Never faster than the level: the last tick starts at least 3000 ms
    // less one tick after the first. How late it may start depends on how
    // the sender was scheduled (a wake-up more than a tick late moves the
    // schedule on); the pacing itself is tested on the manual clock.
    const double span = wire[total - 1].at_ms - wire[0].at_ms;
    const double want = 3000.0 - lv.tick_ms();
    EXPECT_GT(span, want - 5) << "level " << int(level);
    // The packets of one tick go back to back.
    if (lv.pkts_per_tick > 1) {
        size_t tight = 0;
        for (uint32_t t = 0; t + lv.pkts_per_tick <= total; t += lv.pkts_per_tick) {
            if (wire[t + lv.pkts_per_tick - 1].at_ms - wire[t].at_ms < 1.0) ++tight;
        }
        EXPECT_GT(tight, total / lv.pkts_per_tick * 9 / 10);
    }
    const PktStatData s = run->get_stat();
    EXPECT_LE(s.avg_s_loss_rate, 10) << "level " << int(level);
    EXPECT_LE(s.avg_r_loss_rate, 10) << "level " << int(level);
    // Loopback: what remains is the echo server's pause and scheduling,
    // which a sanitizer build on a loaded machine stretches.
    EXPECT_LT(s.avg_delay, 50);
    if (s.avg_s_loss_rate == 0) {
        EXPECT_EQ(s.s_loss_seconds, 0);
    }
    if (s.avg_r_loss_rate == 0) {
        EXPECT_EQ(s.r_loss_seconds, 0);
    }
    // The token does not stay in the run's buffer.
    EXPECT_TRUE(AllZero(run->pkt_buf(), DETECT_PKT_BUF_LEN));
    EXPECT_EQ(trace_.text().find(kToken), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Levels, BwRunLevel, ::testing::Values(0, 1, 2, 3, 4, 5, 6),
                         [](const auto& info) { return "level" + std::to_string(info.param); });

TEST_F(BwRunTest, SecondStartLeavesTheLiveRunAlone) {
    BwEchoServer server;
    ASSERT_EQ(server.rc(), 0u);
    BwJitterRelay relay("127.0.0.1", "127.0.0.1", kBwEchoPort);
    auto run = std::make_shared<DetectCliPktAnyTime>(ConnectTo(relay.port()), 2, 3);
    run->m_pkt_len = 655;
    const std::vector<uint8_t> first = DataTemplate(2, "first-token");
    ASSERT_EQ(run->start_SR(first.data(), run), 0);
    std::this_thread::sleep_for(300ms);
    const std::vector<uint8_t> second = DataTemplate(2, "second-token");
    // Changed while the run is live: the wire check below still wants 655 in all its packets, and
    // the new length shows only after the restart.
    run->m_pkt_len = 700;
    // The refused start returns 21 and must leave the live run's state, template and statistics as
    // they were.
    EXPECT_EQ(run->start_SR(second.data(), run), 21);
    EXPECT_EQ(trace_.count("client already started!"), 1u);
    EXPECT_EQ(run->get_state(), 2);
    ASSERT_TRUE(WaitState(run, 5, 8s));
    run->stop_and_join();
    const auto wire = relay.to_server();
    // Level 2 sends 100 packets a second: 3 x 100 + 3.
    ASSERT_EQ(wire.size(), 303u);
    for (const auto& p : wire) {
        ASSERT_EQ(p.len, 655u);
        ASSERT_EQ(std::memcmp(p.head.data() + 32, "first-token", 11), 0);
    }
    const PktStatData s = run->get_stat();
    EXPECT_EQ(s.avg_s_loss_rate, 0);
    EXPECT_EQ(s.avg_r_loss_rate, 0);

    // Finished, it starts again, reusing its records.
    run->set_state(0);
    // The state was put back to 0 first, the value an unstarted run has. This start takes the
    // second template and the length of 700 set earlier.
    ASSERT_EQ(run->start_SR(second.data(), run), 0);
    ASSERT_TRUE(WaitState(run, 5, 8s));
    run->stop_and_join();
    // The relay's record goes on across both runs: 2 x 303.
    EXPECT_EQ(relay.to_server().size(), 606u);
    EXPECT_EQ(relay.to_server().back().len, 700u);
}

TEST_F(BwRunTest, StopDuringSending) {
    BwEchoServer server;
    BwJitterRelay relay("127.0.0.1", "127.0.0.1", kBwEchoPort);
    auto run = std::make_shared<DetectCliPktAnyTime>(ConnectTo(relay.port()), 1, 10);
    run->m_pkt_len = 327;
    const auto tmpl = DataTemplate(1);
    ASSERT_EQ(run->start_SR(tmpl.data(), run), 0);
    // Stopped once sending is well under way, however late the run's
    // threads got going.
    ASSERT_TRUE(wait_until([&] { return relay.to_server_count() > 15; }, 10000));
    run->stop();
    EXPECT_TRUE(WaitState(run, 4, 2s));
    run->stop_and_join();
    EXPECT_EQ(run->get_stat(), PktStatData::failure());
    EXPECT_EQ(trace_.count("client will be stop in one count="), 1u);
    const size_t sent = relay.to_server_count();
    EXPECT_GT(sent, 15u);
    EXPECT_LT(sent, 40u);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(relay.to_server_count(), sent) << "nothing more after the stop";
    EXPECT_EQ(run->get_state(), 4);
    EXPECT_TRUE(AllZero(run->pkt_buf(), DETECT_PKT_BUF_LEN));
}

// A controller stops its run as soon as it sees it finished; the run must
// keep its statistics however close behind its last steps the stop comes.
// Each watcher spins on the state, so that the stop lands right after it.
TEST_F(BwRunTest, StopRightAfterTheFinishKeepsTheStatistics) {
    BwEchoServer server;
    ASSERT_EQ(server.rc(), 0u);
    constexpr int kRuns = 4;
    std::vector<RunPtr> runs;
    const auto tmpl = DataTemplate(0);
    for (int i = 0; i < kRuns; ++i) {
        runs.push_back(std::make_shared<DetectCliPktAnyTime>(ConnectTo(kBwEchoPort), 0, 3));
        ASSERT_EQ(runs.back()->start_SR(tmpl.data(), runs.back()), 0);
    }
    std::vector<std::thread> watchers;
    for (const RunPtr& run : runs) {
        // The lambda copies the shared_ptr, so the thread holds its own reference to the run.
        watchers.emplace_back([run] {
            const auto end = std::chrono::steady_clock::now() + 8s;
            // No sleep here on purpose: WaitState's 5 ms steps would give the run time to complete
            // its last steps before the stop.
            while (run->get_state() != 5 && std::chrono::steady_clock::now() < end) {
            }
            run->stop_and_join();
        });
    }
    for (std::thread& t : watchers) t.join();
    for (int i = 0; i < kRuns; ++i) {
        // The late stop must not turn 5 into 4, nor put the failure values over the result.
        EXPECT_EQ(runs[i]->get_state(), 5) << i;
        EXPECT_NE(runs[i]->get_stat(), PktStatData::failure()) << i;
    }
}

// An echo-like answer to a data packet: type 0x0101, status 0, a server
// time and no history.
void Answer(std::vector<uint8_t>& p, uint32_t srv_time) {
    // Whatever isn't written here goes back as it came, so the sequence at 16 and the level at 28
    // still match the request. The packet must have at least 100 bytes, as put16 and put32 check
    // no bounds.
    BwScriptedPeer::put16(p, 10, 0x0101);
    BwScriptedPeer::put32(p, 24, srv_time);
    // Offset 29 is the number of history pairs; a script that wants history sets it after this
    // call.
    p[29] = 0;
    BwScriptedPeer::put32(p, 96, 0);
}

TEST_F(BwRunTest, RejectedToken) {
    BwScriptedPeer peer([](std::vector<uint8_t>& p, size_t n) {
        // n + 1 keeps the server time above 0, which the statistics read as no server time.
        Answer(p, static_cast<uint32_t>(n + 1));
        // Only the sixth answer carries the status 401; the five before it are good, and one
        // rejection is enough.
        if (n == 5) BwScriptedPeer::put32(p, 96, 401);
        return true;
    });
    auto run = std::make_shared<DetectCliPktAnyTime>(ConnectTo(peer.port()), 0, 3);
    const auto tmpl = DataTemplate(0);
    ASSERT_EQ(run->start_SR(tmpl.data(), run), 0);
    // The limit of 2 s is shorter than the 3 s run, so the state must change while it is still
    // sending.
    ASSERT_TRUE(WaitState(run, 3, 2s));
    EXPECT_EQ(run->get_stat(), PktStatData::failure());
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(run->get_state(), 3) << "its change to 4 is refused; it never reaches 5";
    EXPECT_EQ(trace_.count("client will be stop in one count="), 1u);
    EXPECT_EQ(run->get_stat(), PktStatData::failure());
    // The rejection answers the sixth datagram, which leaves room for a few already on their way.
    EXPECT_LT(peer.received(), 12u);
    run->stop_and_join();
}

TEST_F(BwRunTest, InvalidAnswersChangeNothing) {
    // Level 0 for 3 seconds: sequences 0..74. Each answer is broken in one
    // way, or names the last packet before it was sent.
    BwScriptedPeer peer([](std::vector<uint8_t>& p, size_t n) {
        if (n >= 70) return false;
        Answer(p, 1000);
        switch (n % 5) {
            case 0:
                BwScriptedPeer::put32(p, 16, 74);
                break;
            case 1:
                BwScriptedPeer::put16(p, 10, 0x0102);
                break;
            case 2:
                BwScriptedPeer::put32(p, 16, 75);
                break;
            case 3:
                p[28] = 3;
                break;
            case 4:
                p.resize(100);
                break;
        }
        return true;
    });
    auto run = std::make_shared<DetectCliPktAnyTime>(ConnectTo(peer.port()), 0, 3);
    const auto tmpl = DataTemplate(0);
    ASSERT_EQ(run->start_SR(tmpl.data(), run), 0);
    ASSERT_TRUE(WaitState(run, 5, 8s));
    run->stop_and_join();
    const PktStatData s = run->get_stat();
    // The run reads as one that got no answers.
    EXPECT_EQ(s.avg_delay, 10000);
    EXPECT_EQ(s.avg_r_loss_rate, 1000);
    EXPECT_EQ(s.max_r_cont_loss_num, 75);
    EXPECT_EQ(s.r_loss_seconds, 3);
    EXPECT_GE(trace_.count("data is invalid, seq=74 recv_time="), 10u);
    EXPECT_GE(trace_.count("msg type(0x102) is error"), 10u);
    EXPECT_GE(trace_.count("seq(75)"), 10u);
    EXPECT_GE(trace_.count("level(3) != m_level(0)"), 10u);
    EXPECT_GE(trace_.count("msg len(100) is too short"), 10u);
}

// The answers to every third packet are lost; each answer names the packet
// before it in its history, among pairs whose sequences lie outside the run.
// With a history count of 8 or less the lost packets' server times come
// from it: return loss only. A count above 8 reads as no history: the lost
// packets count as lost on the way out.
TEST_F(BwRunTest, HistoryPairsGiveServerTimes) {
    struct Case {
        const char* name;
        uint8_t his_num;
        int s_loss, r_loss, max_r_loss, s_cont, r_cont, s_seconds, r_seconds;
    } cases[] = {
        // per second 8, 9, 8 of 25 answers lost: 320, 360, 320 per mille
        {"history read", 5, 0, 333, 360, 0, 1, 0, 3},
        {"history count above 8", 9, 333, 0, 0, 1, 0, 3, 0},
    };
    struct Job {
        std::unique_ptr<BwScriptedPeer> peer;
        RunPtr run;
    };
    std::vector<Job> jobs;
    const auto tmpl = DataTemplate(0);
    for (const Case& c : cases) {
        const uint8_t his_num = c.his_num;
        std::vector<uint32_t> srv_time(75, 0);
        auto peer = std::make_unique<BwScriptedPeer>([his_num, srv_time](std::vector<uint8_t>& p, size_t) mutable {
            if (p.size() < 224) return false;
            const uint32_t seq = (uint32_t{p[16]} << 24) | (uint32_t{p[17]} << 16) | (uint32_t{p[18]} << 8) | p[19];
            const uint32_t sent = (uint32_t{p[24]} << 24) | (uint32_t{p[25]} << 16) | (uint32_t{p[26]} << 8) | p[27];
            if (seq >= srv_time.size()) return false;
            srv_time[seq] = sent + 5;
            if (seq % 3 == 1) return false;
            Answer(p, srv_time[seq]);
            const uint32_t pairs[5][2] = {
                {75, 1}, {0xFFFFFFFFu, 1}, {0x80000000u, 1}, {1000000, 1}, {seq - 1, seq > 0 ? srv_time[seq - 1] : 1}};
            for (uint32_t i = 0; i < 5; ++i) {
                BwScriptedPeer::put32(p, 32 + 8 * i, pairs[i][0]);
                BwScriptedPeer::put32(p, 36 + 8 * i, pairs[i][1]);
            }
            p[29] = his_num;
            return true;
        });
        auto run = std::make_shared<DetectCliPktAnyTime>(ConnectTo(peer->port()), 0, 3);
        ASSERT_EQ(run->start_SR(tmpl.data(), run), 0) << c.name;
        jobs.push_back({std::move(peer), std::move(run)});
    }
    for (size_t i = 0; i < jobs.size(); ++i) {
        const Case& c = cases[i];
        ASSERT_TRUE(WaitState(jobs[i].run, 5, 8s)) << c.name;
        jobs[i].run->stop_and_join();
        const PktStatData s = jobs[i].run->get_stat();
        EXPECT_EQ(s.avg_s_loss_rate, c.s_loss) << c.name;
        EXPECT_EQ(s.avg_r_loss_rate, c.r_loss) << c.name;
        EXPECT_EQ(s.max_r_loss_rate, c.max_r_loss) << c.name;
        EXPECT_EQ(s.max_s_cont_loss_num, c.s_cont) << c.name;
        EXPECT_EQ(s.max_r_cont_loss_num, c.r_cont) << c.name;
        EXPECT_EQ(s.s_loss_seconds, c.s_seconds) << c.name;
        EXPECT_EQ(s.r_loss_seconds, c.r_seconds) << c.name;
        EXPECT_LT(s.avg_delay, 20) << c.name;
    }
}

// Levels above 6 become 6. Seconds of 2 and 11 both become 10, so a value that is too small isn't
// raised to the nearest limit.
TEST_F(BwRunTest, ConstructorLimits) {
    struct Case {
        uint8_t level;
        uint32_t seconds;
        uint8_t want_level;
        uint32_t want_seconds;
        const char* line;
    } cases[] = {
        {9, 3, 6, 3, "level(9) is invalid"},
        {7, 5, 6, 5, "level(7) is invalid"},
        {0, 2, 0, 10, "seconds(2) is invalid"},
        {0, 11, 0, 10, "seconds(11) is invalid"},
        {6, 10, 6, 10, nullptr},
    };
    DetectSockHandle sock = ConnectTo(9);
    for (const Case& c : cases) {
        DetectCliPktAnyTime run(sock, c.level, c.seconds);
        EXPECT_EQ(run.level(), c.want_level);
        EXPECT_EQ(run.seconds(), c.want_seconds);
        EXPECT_EQ(run.get_stat(), PktStatData::failure());
        if (c.line != nullptr) {
            EXPECT_EQ(trace_.count(c.line), 1u) << c.line;
        }
    }
    auto none = std::make_shared<DetectCliPktAnyTime>(nullptr, 0, 3);
    EXPECT_EQ(trace_.count("sock is invalid"), 1u);
    const auto tmpl = DataTemplate(0);
    // Without a socket the start returns 22 and the run stays in state 0.
    EXPECT_EQ(none->start_SR(tmpl.data(), none), 22);
    EXPECT_EQ(none->get_state(), 0);
}

TEST_F(BwRunTest, StunModeAgainstCoturn) {
    CoturnFixture coturn;
    ASSERT_TRUE(coturn.ok()) << coturn.error();
    BwJitterRelay relay("127.0.0.1", "127.0.0.1", coturn.port());
    // The STUN long-time controller's template.
    auto lt = std::make_shared<DetectStunLongTime>();
    std::vector<uint8_t> tmpl(DETECT_PKT_BUF_LEN);
    lt->init_send_buf(tmpl.data(), DETECT_PKT_BUF_LEN);
    lt->init_stun_buf(tmpl.data());
    lt->set_stun_mode(1);
    lt->set_pkt_type(tmpl.data(), DetectClientBase::TYPE_DATA);

    auto run = std::make_shared<DetectCliPktAnyTime>(ConnectTo(relay.port()), 0, 3);
    // The run has its own mode, apart from that of the controller which made the template; both
    // are set.
    run->set_stun_mode(1);
    ASSERT_EQ(run->start_SR(tmpl.data(), run), 0);
    ASSERT_TRUE(WaitState(run, 5, 8s));
    run->stop_and_join();

    const auto wire = relay.to_server();
    ASSERT_EQ(wire.size(), 78u);
    for (uint32_t i = 0; i < wire.size(); ++i) {
        const BwWirePacket& p = wire[i];
        ASSERT_EQ(p.len, 1400u);
        EXPECT_EQ(p.u16(0), 0x0001) << "Binding Request";
        // 1400 bytes less the 20 of the STUN header; the attribute below takes 4 more for its own
        // header, which leaves 1376.
        EXPECT_EQ(p.u16(2), 1380) << "the STUN length covers the datagram";
        EXPECT_EQ(p.u32(4), 0x2112A442u);
        EXPECT_EQ(p.head[8], 16);
        EXPECT_EQ(std::memcmp(p.head.data() + 12, "1234", 4), 0);
        // Bytes 8 to 19 are the STUN transaction ID, which a server returns unchanged. The
        // sequence sits in its last four bytes, so an answer can be matched to its packet.
        EXPECT_EQ(p.u32(16), std::min(i, 74u));
        // Types from 0x8000 up are optional in STUN: a server that doesn't know one ignores it and
        // still answers.
        EXPECT_EQ(p.u16(20), 0xC0EC) << "one optional attribute carries the rest";
        EXPECT_EQ(p.u16(22), 1376);
    }
    EXPECT_GE(relay.to_client_count(), 75u) << "coturn answered";
    const PktStatData s = run->get_stat();
    EXPECT_EQ(s.avg_s_loss_rate, 0) << "no server times: the round trip only";
    // One lost answer gives 40 / 3 = 13 and passes; two give 80 / 3 = 26 and fail.
    EXPECT_LE(s.avg_r_loss_rate, 20);
    // Loopback: what remains is the echo server's pause and scheduling,
    // which a sanitizer build on a loaded machine stretches.
    EXPECT_LT(s.avg_delay, 50);
    EXPECT_EQ(s.avg_s_jitter, s.avg_jitter / 2);
    EXPECT_EQ(s.avg_r_jitter, s.avg_jitter / 2);
}

}  // namespace
