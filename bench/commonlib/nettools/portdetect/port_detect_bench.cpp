// Delay and loss probes and port checks:
// - DelayError: the delay a net-mode probe measures minus the delay added on
//   a namespace link (NFQUEUE hold for TCP handshakes and ICMP echoes, a
//   UDP relay in front of a STUN responder);
// - StartBlocks: how long each start export keeps the host's thread;
// - ThreadsAfterNetDetect: threads of a seven-target run over time.
// Needs root (namespaces, raw sockets).
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "commonlib/nettools/net_tools_jobs.h"
#include "commonlib/nettools/net_tools_util.h"
#include "commonlib/nettools/portdetect/port_detect_icmp.h"
#include "commonlib/nettools/portdetect/port_detect_tcp.h"
#include "commonlib/nettools/portdetect/port_detect_udp.h"
#include "commonlib/nettools/portdetect/probe_test_util.h"
#include "support/delay_relay.h"
#include "support/netns_fixture.h"
#include "support/thread_count.h"
#include "zel/nettools_detect.h"

namespace {

// Runs probes and start exports against local peers whose delay is known or negligible. DelayError
// adds kAddedMs on the path, lets measure run one probe to its end, and records the difference.
// StartBlocks times only the call of an export and stops its jobs with the clock paused.
// ThreadsAfterNetDetect starts one run and counts the job threads at fixed moments. The callbacks
// are empty, since no benchmark here reads results through them.
constexpr int kAddedMs = 50;

bool ended(const PortDetectBase& p) {
    return p.get_status() != PORT_DETECT_IDLE && p.get_status() != PORT_DETECT_RUNNING;
}

// One net-mode probe of kind transport to ip:port: the delay it measured, -1
// when it did not reach the peer.
long long measure(uint8_t transport, uint32_t ip, uint16_t port) {
    std::shared_ptr<PortDetectBase> probe;
    if (transport == PORT_TRANSPORT_TCP) probe = std::make_shared<PortDetectTCP>(ip, port, transport);
    if (transport == PORT_TRANSPORT_UDP) probe = std::make_shared<PortDetectUDP>(ip, port, transport);
    if (transport == PORT_TRANSPORT_ICMP) probe = std::make_shared<PortDetectICMP>(ip, port, transport);
    probe->detect_start(PORT_DETECT_NET_MODE);
    wait_until([&] { return ended(*probe); }, 5000);
    const long long delay = probe->get_status() == PORT_DETECT_REACHED ? probe->get_delay() : -1;
    probe->stop_and_join();
    return delay;
}

void DelayError(benchmark::State& state) {
    const auto transport = static_cast<uint8_t>(state.range(0));
    NetnsFixture ns;
    if (!ns.ok()) {
        state.SkipWithError(ns.error().c_str());
        return;
    }
    const SocketMaker in_ns = [&](int d, int t, int p) { return ns.socket_in(d, t, p); };
    TcpListener listener(ns.peer_ip(), 0, in_ns);
    StunResponder stun("127.0.0.1");
    std::unique_ptr<NfqueueDelay> hold;
    std::unique_ptr<UdpDelayRelay> relay;
    uint32_t ip = ns.peer_addr();
    uint16_t port = listener.port();
    if (transport == PORT_TRANSPORT_UDP) {
        relay = std::make_unique<UdpDelayRelay>("127.0.0.1", "127.0.0.1", stun.port(), RelayOptions{kAddedMs / 2, 0});
        ip = ipv4("127.0.0.1");
        port = relay->port();
    } else {
        hold = std::make_unique<NfqueueDelay>(&ns, 0, kAddedMs);
        ns.exec(transport == PORT_TRANSPORT_TCP ? "iptables -A INPUT -p tcp --syn -j NFQUEUE --queue-num 0"
                                                : "iptables -A INPUT -p icmp --icmp-type echo-request -j NFQUEUE "
                                                  "--queue-num 0");
    }
    long long sum = 0;
    long long worst = 0;
    int n = 0;
    for (auto _ : state) {
        const long long delay = measure(transport, ip, port);
        if (delay < 0) {
            state.SkipWithError("the probe did not reach its peer");
            return;
        }
        const long long error = delay - kAddedMs;
        sum += error;
        worst = std::max(worst, error < 0 ? -error : error);
        ++n;
    }
    state.counters["added_ms"] = kAddedMs;
    state.counters["mean_error_ms"] = n > 0 ? static_cast<double>(sum) / n : 0;
    state.counters["worst_error_ms"] = static_cast<double>(worst);
}
BENCHMARK(DelayError)
    ->Arg(PORT_TRANSPORT_TCP)
    ->Arg(PORT_TRANSPORT_UDP)
    ->Arg(PORT_TRANSPORT_ICMP)
    ->ArgName("transport")
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);

void on_port(void*) {}
void on_net(NetDetectResult*) {}
void on_fw(uint32_t, uint32_t, uint32_t, std::vector<FwDetectItem>*) {}

// A port-check block of n TCP entries to a loopback listener.
PortDetectInfo block(int n, uint16_t port) {
    PortDetectInfo info;
    std::memset(&info, 0, sizeof info);
    const uint32_t lo = ipv4("127.0.0.1");
    info.group_num = (n + 3) / 4;
    for (int i = 0; i < n; ++i) {
        PortDetectEntry& e = info.group[i / 4].entry[i % 4];
        std::memcpy(e.addr, &lo, 4);
        e.port = port;
        e.transport = PORT_TRANSPORT_TCP;
        ++info.group[i / 4].count;
    }
    return info;
}

// The values double as the benchmark's first argument, so reports show kThreePort as 0 and
// kFirewall as 4; reordering changes what those numbers mean.
enum StartExport { kThreePort, kAnyPort, kSingleNet, kNetDetect, kFirewall };

void StartBlocks(benchmark::State& state) {
    const auto which = static_cast<StartExport>(state.range(0));
    const int entries = static_cast<int>(state.range(1));
    init_runtime_clock();
    TcpListener listener;
    std::vector<const char*> names(6, "127.0.0.1");
    zel_set_net_detect_srvs(names.data(), 6);
    std::vector<FwDetectItem> items(static_cast<size_t>(entries));
    for (FwDetectItem& i : items) {
        i.addr = "127.0.0.1";
        i.port = listener.port();
        i.transport = PORT_TRANSPORT_TCP;
    }
    for (auto _ : state) {
        PortDetectInfo info = block(entries, listener.port());
        int rc = 0;
        switch (which) {
            case kThreePort:
                rc = zel_3port_detect(1, &info, on_port);
                break;
            case kAnyPort:
                rc = zel_any_port_detect(1, &info, on_port);
                break;
            case kSingleNet:
                rc = zel_single_net_detect(1, "127.0.0.1", listener.port(), PORT_TRANSPORT_TCP, on_net);
                break;
            case kNetDetect:
                rc = zel_net_detect(1, on_net);
                break;
            case kFirewall:
                rc = zel_fw_detect_start(1, &items, on_fw);
                break;
        }
        state.PauseTiming();
        if (rc != 0) state.SkipWithError("the export refused to start");
        net_tools_stop_all_jobs();
        state.ResumeTiming();
    }
}
BENCHMARK(StartBlocks)
    ->ArgNames({"export", "entries"})
    ->Args({kThreePort, 1})
    ->Args({kThreePort, 4})
    ->Args({kThreePort, 28})
    ->Args({kAnyPort, 1})
    ->Args({kAnyPort, 28})
    ->Args({kSingleNet, 1})
    ->Args({kNetDetect, 1})
    ->Args({kFirewall, 1})
    ->Args({kFirewall, 7})
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

int job_threads() {
    int n = 0;
    for (const char* name : {"zel_net_normal", "zel_net_port", "zel_net_base", "zel_net_tcp", "zel_net_udp",
                             "zel_icmp_recv", "zel_icmp_send"}) {
        n += count_threads_named(name);
    }
    return n;
}

void ThreadsAfterNetDetect(benchmark::State& state) {
    init_runtime_clock();
    TcpListener tls("127.0.0.1", 0);
    std::vector<const char*> names(6, "127.0.0.1");
    zel_set_net_detect_srvs(names.data(), 6);
    const int samples_ms[] = {100, 500, 1000, 2000, 3000, 4000, 5000, 6000, 8000};
    for (auto _ : state) {
        const auto t0 = TestClock::now();
        zel_net_detect(1, on_net);
        for (int at : samples_ms) {
            while (ms_since(t0) < at) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            state.counters["threads_at_" + std::to_string(at) + "ms"] = job_threads();
        }
    }
}
BENCHMARK(ThreadsAfterNetDetect)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
