// Bandwidth probe runs against the library's echo server, in a network
// namespace of the benchmark's own (needs root):
// - LevelRate: packets and kbit/s a run achieves at each level, beside the
//   level's nominal figures, over its 3 seconds;
// - InjectedDelayLoss: the delay, jitter and loss a run measures beside what
//   a relay adds (delay, jitter) and drops (every 20th packet on the way out);
// - EchoServerLevel6: the echo server answering a level-6 run (800 packets a
//   second): packets relayed to it and answers relayed back;
// - EchoServerLevel6/clients:3: three level-6 runs at once, each through a
//   relay of its own, beside one alone (clients:1): what each run loses and
//   the delay it reads.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "commonlib/nettools/bwdetect/bw_data_template.h"  // tests/
#include "commonlib/nettools/bwdetect/bw_echo_server.h"    // tests/
#include "commonlib/nettools/bwdetect/bw_jitter_relay.h"   // tests/
#include "commonlib/nettools/bwdetect/bw_level.h"
#include "commonlib/nettools/bwdetect/bw_test_util.h"  // tests/
#include "commonlib/nettools/bwdetect/detect_cli_pkt_any_time.h"
#include "commonlib/nettools/bwdetect/detect_client_base.h"
#include "support/delay_relay.h"

namespace {

using namespace std::chrono_literals;

// One run of level for 3 seconds to 127.0.0.1:port with packets of len
// bytes (the level's own length when 0); its statistics, or failure values
// when it did not finish.
PktStatData run_once(uint8_t level, uint16_t port, uint32_t len = 0) {
    DetectBase maker;
    auto run = std::make_shared<DetectCliPktAnyTime>(maker.init_socket("127.0.0.1", port, 0), level, 3);
    run->m_pkt_len = len != 0 ? len : bw_level(level).pkt_len;
    const std::vector<uint8_t> tmpl = BwDataTemplate(level, "bench-token", "bench-para");
    if (run->start_SR(tmpl.data(), run) != 0) return PktStatData::failure();
    for (int i = 0; i < 1000 && run->get_state() != 5; ++i) std::this_thread::sleep_for(10ms);
    run->stop_and_join();
    return run->get_stat();
}

void LevelRate(benchmark::State& state) {
    const uint8_t level = static_cast<uint8_t>(state.range(0));
    const BwLevel& lv = bw_level(level);
    BwEchoServer server;
    // The length the multi-site test gives a level when its share is the
    // level's nominal rate: kbit/s x 128 / packets per second.
    const uint32_t len = std::min<uint32_t>(lv.kbps * 128 / lv.pkts_per_second, DETECT_PKT_BUF_LEN);
    for (auto _ : state) {
        BwJitterRelay relay("127.0.0.1", "127.0.0.1", kBwEchoPort);
        const PktStatData s = run_once(level, relay.port(), len);
        const auto wire = relay.to_server();
        const uint32_t data = 3 * lv.pkts_per_second;
        if (wire.size() < data) {
            state.SkipWithError("packets missing");
            break;
        }
        // From the first packet to the last tick's end.
        const double seconds = (wire[data - 1].at_ms - wire[0].at_ms + lv.tick_ms()) / 1000.0;
        state.SetIterationTime(seconds);
        state.counters["pps"] = data / seconds;
        state.counters["pps_nominal"] = lv.pkts_per_second;
        state.counters["len"] = len;
        state.counters["kbps"] = data * static_cast<double>(len) * 8 / 1024 / seconds;
        state.counters["kbps_nominal"] = lv.kbps;
        state.counters["s_loss_permille"] = s.avg_s_loss_rate;
        state.counters["r_loss_permille"] = s.avg_r_loss_rate;
        state.counters["delay_ms"] = s.avg_delay;
    }
}
BENCHMARK(LevelRate)->DenseRange(0, 6)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void InjectedDelayLoss(benchmark::State& state) {
    const int delay = static_cast<int>(state.range(0));
    const int jitter = static_cast<int>(state.range(1));
    const int drop_nth = static_cast<int>(state.range(2));
    BwEchoServer server;
    for (auto _ : state) {
        // The relays in a row: jitter and delay on one, the drop on the other.
        BwJitterRelay jittering("127.0.0.1", "127.0.0.1", kBwEchoPort, delay, jitter, 3);
        UdpDelayRelay dropping("127.0.0.1", "127.0.0.1", jittering.port(), RelayOptions{0, drop_nth});
        const auto start = std::chrono::steady_clock::now();
        const PktStatData s = run_once(3, dropping.port());
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        state.counters["delay_ms"] = s.avg_delay;
        // A uniform 0..J ms hold per direction: mean round trip 2 (D + J/2),
        // mean jitter per direction the mean gap of two draws, about J/3.
        state.counters["delay_injected"] = 2 * delay + jitter;
        state.counters["s_jitter_ms"] = s.avg_s_jitter;
        state.counters["r_jitter_ms"] = s.avg_r_jitter;
        state.counters["jitter_injected"] = jitter / 3.0;
        state.counters["s_loss_permille"] = s.avg_s_loss_rate;
        state.counters["s_loss_injected"] = drop_nth > 0 ? 1000.0 / drop_nth : 0;
        state.counters["r_loss_permille"] = s.avg_r_loss_rate;
    }
}
BENCHMARK(InjectedDelayLoss)
    ->Args({0, 0, 0})
    ->Args({25, 0, 0})
    ->Args({25, 12, 0})
    ->Args({25, 0, 20})
    ->Args({10, 6, 10})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void EchoServerLevel6(benchmark::State& state) {
    const int clients = static_cast<int>(state.range(0));
    BwEchoServer server;
    for (auto _ : state) {
        std::vector<std::unique_ptr<BwJitterRelay>> relays;
        for (int i = 0; i < clients; ++i)
            relays.push_back(std::make_unique<BwJitterRelay>("127.0.0.1", "127.0.0.1", kBwEchoPort));
        std::vector<PktStatData> stats(static_cast<size_t>(clients));
        const auto start = std::chrono::steady_clock::now();
        {
            std::vector<std::thread> runs;
            for (int i = 0; i < clients; ++i) {
                runs.emplace_back(
                    [&, i] { stats[static_cast<size_t>(i)] = run_once(6, relays[static_cast<size_t>(i)]->port()); });
            }
            for (std::thread& t : runs) t.join();
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        double sent = 0;
        double answered = 0;
        double delay = 0;
        double worst_delay = 0;
        double s_loss = 0;
        double r_loss = 0;
        for (int i = 0; i < clients; ++i) {
            const PktStatData& s = stats[static_cast<size_t>(i)];
            sent += static_cast<double>(relays[static_cast<size_t>(i)]->to_server_count());
            answered += static_cast<double>(relays[static_cast<size_t>(i)]->to_client_count());
            delay += s.avg_delay;
            worst_delay = std::max<double>(worst_delay, s.max_delay);
            s_loss = std::max<double>(s_loss, s.avg_s_loss_rate);
            r_loss = std::max<double>(r_loss, s.avg_r_loss_rate);
        }
        state.counters["sent"] = sent;
        state.counters["answered"] = answered;
        state.counters["dropped"] = sent - answered;
        state.counters["s_loss_permille_worst"] = s_loss;
        state.counters["r_loss_permille_worst"] = r_loss;
        state.counters["delay_ms"] = delay / clients;
        state.counters["max_delay_ms"] = worst_delay;
    }
}
BENCHMARK(EchoServerLevel6)
    ->ArgName("clients")
    ->Arg(1)
    ->Arg(3)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    std::string error;
    if (!bw_enter_private_netns(&error)) {
        std::fprintf(stderr, "%s (run as root)\n", error.c_str());
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
