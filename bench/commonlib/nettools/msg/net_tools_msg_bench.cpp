// The message bus and the receive path of the network tools runtime:
// - a synchronous send to an empty handler, beside a bare mutex/condition
//   variable hand-off between two threads (what any cross-thread call costs);
// - datagrams from a loopback sender to a detector's recv_pkt, beside a plain
//   recvfrom loop on the same kind of socket.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "commonlib/nettools/net_tools_msg.h"
#include "commonlib/nettools/socket/socket_factory.h"
#include "platform/msg/zel_msg.h"

namespace {

// Times two ways of handing work over, each beside a plain counterpart: a bus message against a
// condition variable, and datagrams reaching a detector against bare recvfrom calls. Both datagram
// benchmarks send a whole burst with SendBurst before they wait for it, and both count items per
// datagram, so their rates compare directly. The detector variant waits on a running total guarded
// by the detector's mutex, while the plain one reads on its own thread.
constexpr int kBurst = 100;  // datagrams per iteration: one receive cycle's worth

void EmptyProc(DREM_MSG_Record*) {}

void BM_SynSendRoundTrip(benchmark::State& state) {
    const char* name = "bench_bus";
    DREM_MSG_Init(name, 0, 0);
    // The handler is registered before the wait for READY, so the first timed send already finds
    // it.
    DREM_MSG_RegisterMIDByName(name, 1, EmptyProc);
    while (DREM_MSG_GetStatus(name) != DREM_MSG_STATUS_READY) std::this_thread::yield();
    uint8_t msg[64] = {0};
    for (auto _ : state) {
        benchmark::DoNotOptimize(DREM_MSG_SynSend(msg, sizeof msg, "bench", 2, name, 1, 10, nullptr, 1));
    }
    state.SetItemsProcessed(state.iterations());
    DREM_MSG_DestroyByName(name);
}
BENCHMARK(BM_SynSendRoundTrip)->UseRealTime();

void BM_CondvarHandoff(benchmark::State& state) {
    std::mutex m;
    std::condition_variable cv;
    // Both counters are guarded by m. They are equal when idle, and asked is one ahead while a
    // request is open.
    uint64_t asked = 0;
    uint64_t done = 0;
    bool stop = false;
    std::thread worker([&] {
        std::unique_lock<std::mutex> lock(m);
        for (;;) {
            // One condition variable serves both directions, so each side rechecks its own
            // predicate after a wake-up.
            cv.wait(lock, [&] { return stop || asked != done; });
            if (stop) return;
            done = asked;
            cv.notify_all();
        }
    });
    for (auto _ : state) {
        std::unique_lock<std::mutex> lock(m);
        ++asked;
        cv.notify_all();
        // Waiting releases m, which lets the worker in. In the third pass asked is 3 and done 2;
        // the worker sets done to 3 and this wait ends.
        cv.wait(lock, [&] { return done == asked; });
    }
    {
        // Setting stop under m keeps the change from slipping in between the worker's check and
        // its sleep.
        std::lock_guard<std::mutex> lock(m);
        stop = true;
        cv.notify_all();
    }
    worker.join();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CondvarHandoff)->UseRealTime();

// The port stays 0, so the kernel picks one and AddrOf reads it back. The large receive buffer is
// requested so that a burst can queue before it is read.
int BoundUdp() {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int size = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    return fd;
}

// The port in the result is in network byte order, hence the ntohs where a caller needs a number.
sockaddr_in AddrOf(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return a;
}

void SendBurst(int from, const sockaddr_in& to) {
    uint8_t payload[200] = {0};
    for (int i = 0; i < kBurst; ++i) {
        sendto(from, payload, sizeof payload, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
}

// Ignores the payload and only counts deliveries. count is changed under m before the
// notification, so a waiter that holds m sees a consistent total.
class CountingDetector : public DetectBase {
public:
    uint32_t get_detect_id() override { return NET_TOOLS_PKT_CONNECTIVITY; }
    void recv_pkt(uint8_t*, int, std::shared_ptr<DetectSocket>, std::shared_ptr<DetectBase>) override {
        std::lock_guard<std::mutex> lock(m);
        ++count;
        cv.notify_all();
    }
    std::mutex m;
    std::condition_variable cv;
    uint64_t count = 0;
};

void BM_DatagramsToRecvPkt(benchmark::State& state) {
    NetToolsMsg::instance().init();
    const int peer = BoundUdp();
    auto det = std::make_shared<CountingDetector>();
    auto sock = SocketFactory<DetectSocket>::get_socket("udp");
    sock->set_peer_addr(0x7F000001, ntohs(AddrOf(peer).sin_port));
    sock->create();
    det->send_sock_create_msg(NET_TOOLS_MSG_SOCK_CREATE, sock, 0x7F000001, ntohs(AddrOf(peer).sin_port));
    while (NetToolsMsg::instance().detect_count() == 0) std::this_thread::yield();
    // Read after the wait for a non-zero detect_count, so no datagram leaves before the runtime
    // knows the detector.
    const sockaddr_in target = AddrOf(*sock->get_sock_handle());
    uint64_t want = 0;
    for (auto _ : state) {
        SendBurst(peer, target);
        // count is not reset between iterations, so the target is cumulative: 300 after the third
        // burst.
        want += kBurst;
        std::unique_lock<std::mutex> lock(det->m);
        det->cv.wait(lock, [&] { return det->count >= want; });
    }
    state.SetItemsProcessed(state.iterations() * kBurst);
    NetToolsMsg::instance().finish();
    close(peer);
}
BENCHMARK(BM_DatagramsToRecvPkt)->UseRealTime();

void BM_PlainRecvfrom(benchmark::State& state) {
    const int peer = BoundUdp();
    const int sock = BoundUdp();
    const sockaddr_in target = AddrOf(sock);
    uint8_t buf[1500];
    for (auto _ : state) {
        SendBurst(peer, target);
        for (int i = 0; i < kBurst; ++i) {
            // Each call blocks for one datagram, so the iteration ends when the whole burst has
            // been read.
            benchmark::DoNotOptimize(recvfrom(sock, buf, sizeof buf, 0, nullptr, nullptr));
        }
    }
    state.SetItemsProcessed(state.iterations() * kBurst);
    close(peer);
    close(sock);
}
BENCHMARK(BM_PlainRecvfrom)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
