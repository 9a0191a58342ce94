// Fastest-site detection of two sites, each behind a relay that holds every
// probe for a set time (the near one relay_delay_ms, the far one 40 ms
// more), beside that time: rtt_error_ms (mean) and rtt_error_max_ms are the
// first round trip the detection reports for each site less its relay's
// hold. Sites answered by the library's echo server (FastestSiteRttError),
// and beside them by a plain UDP echo that answers at once
// (FastestSiteRttErrorPlainEcho): the difference is what the echo server
// adds, the rest what the detection and its runtime add (the burst leaving,
// the hand-over to the module thread, the millisecond clock). One iteration
// is one detection (about 1 s).
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "commonlib/nettools/bwdetect/detect_server.h"
#include "commonlib/nettools/detect/detect_test_peers.h"
#include "support/peer_process.h"
#include "zel/crypto_random.h"
#include "zel/nettools_connectivity.h"
#include "zel/nettools_init.h"

namespace {

// Measures how far the reported delay of two relayed sites strays from the delay each relay was
// given. The benchmark starts the runtime and one echo server, puts a near relay (delay) and a far
// relay (delay + 40) in front of it, and hands both addresses to the detection. on_result copies
// the site list into g_final and sets done under the mutex, while the benchmark thread waits on
// the condition variable. Server and runtime are stopped after the last run.
struct Final {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::vector<OptSiteInfo> sites;
};
Final g_final;

void on_result(uint32_t, uint32_t, uint32_t p2, std::vector<OptSiteInfo>* sites) {
    // Calls with another p2 leave g_final untouched, so they cannot end the wait.
    if (p2 != 1) return;
    std::lock_guard<std::mutex> lock(g_final.mutex);
    g_final.sites = *sites;
    g_final.done = true;
    g_final.cv.notify_all();
}

void measure(benchmark::State& state, uint16_t port) {
    const int delay = static_cast<int>(state.range(0));
    DetectUdpRelay near_relay("127.0.0.1", port, delay);
    DetectUdpRelay far_relay("127.0.0.1", port, delay + 40);
    const std::vector<OptSiteInfo> sites{
        {"near", "n", "127.0.0.1", near_relay.port(), 0, 0, 0},
        {"far", "f", "127.0.0.1", far_relay.port(), 0, 0, 0},
    };
    double error_sum = 0;
    double worst = 0;
    int64_t runs = 0;
    for (auto _ : state) {
        {
            std::lock_guard<std::mutex> lock(g_final.mutex);
            g_final.done = false;
        }
        zel_detect_start_opt_mult_site(&sites, on_result);
        std::unique_lock<std::mutex> lock(g_final.mutex);
        if (!g_final.cv.wait_for(lock, std::chrono::seconds(5), [] { return g_final.done; }) ||
            g_final.sites.size() != 2 || g_final.sites[0].result_delay == 65535) {
            state.SkipWithError("no answer");
            break;
        }
        for (const OptSiteInfo& s : g_final.sites) {
            const double configured = s.name == "near" ? delay : delay + 40;
            const double error = s.result_delay - configured;
            error_sum += error;
            worst = std::max(worst, error);
        }
        runs += 2;
    }
    state.counters["relay_delay_ms"] = delay;
    state.counters["rtt_error_ms"] = runs > 0 ? error_sum / static_cast<double>(runs) : 0;
    state.counters["rtt_error_max_ms"] = worst;
}

void BM_FastestSiteRttError(benchmark::State& state) {
    uint8_t warm[4];
    ZEL_CPYPT_RealRandom(warm, sizeof warm);
    if (zel_net_tools_init() != 0) {
        state.SkipWithError("runtime did not start");
        return;
    }
    DetectServer* server = DetectServer::get_instance();
    uint16_t port = 0;
    for (int i = 0; i < 5 && port == 0; ++i) {
        const uint16_t p = free_udp_port();
        if (server->start_server(p) == DETECT_SERVER_OK) port = p;
    }
    state.SetLabel("first RTT less relay hold, library echo server");
    measure(state, port);
    server->stop_server();
    zel_net_tools_uninit();
}

void BM_FastestSiteRttErrorPlainEcho(benchmark::State& state) {
    if (zel_net_tools_init() != 0) {
        state.SkipWithError("runtime did not start");
        return;
    }
    UdpScriptedPeer echo;
    state.SetLabel("first RTT less relay hold, plain UDP echo");
    measure(state, echo.port());
    zel_net_tools_uninit();
}

// Both servers at the same relay delays, five rounds each.
void RelayDelays(benchmark::internal::Benchmark* b) {
    b->ArgName("relay_delay_ms")
        ->Arg(10)
        ->Arg(50)
        ->Arg(100)
        ->Iterations(5)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
}

BENCHMARK(BM_FastestSiteRttError)->Apply(RelayDelays);
BENCHMARK(BM_FastestSiteRttErrorPlainEcho)->Apply(RelayDelays);

}  // namespace

BENCHMARK_MAIN();
