// Data packets of 1310 bytes (the length of bandwidth levels 4 to 6)
// answered per second by the echo server, beside a plain UDP echo loop on
// the same machine. The argument is the window: packets in flight at once.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "commonlib/nettools/bwdetect/detect_server.h"
#include "support/peer_process.h"

namespace {

constexpr size_t kPktLen = 1310;

std::vector<uint8_t> data_packet(uint32_t seq) {
    std::vector<uint8_t> b(kPktLen, 0);
    b[0] = 0xFF;
    b[1] = 0x01;
    b[8] = 16;
    b[11] = 1;  // data
    const uint32_t magic = htonl(0x2112A442);
    const uint32_t s = htonl(seq);
    std::memcpy(&b[12], &magic, 4);
    std::memcpy(&b[16], &s, 4);
    b[28] = 4;
    return b;
}

int client_to(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int buf = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    return fd;
}

// Sends a window of packets and takes their answers; false when one is lost.
bool exchange(int fd, size_t window, uint32_t& seq) {
    std::vector<uint8_t> answer(2048);
    for (size_t i = 0; i < window; ++i) {
        const std::vector<uint8_t> p = data_packet(seq++ & 0x7FFFFFFF);
        send(fd, p.data(), p.size(), 0);
    }
    for (size_t i = 0; i < window; ++i) {
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, 1000) != 1 || recv(fd, answer.data(), answer.size(), 0) <= 0) return false;
    }
    return true;
}

void run(benchmark::State& state, uint16_t port) {
    const int fd = client_to(port);
    const size_t window = static_cast<size_t>(state.range(0));
    uint32_t seq = 0;
    for (auto _ : state) {
        if (!exchange(fd, window, seq)) {
            state.SkipWithError("an answer was lost");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * window));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * window * kPktLen));
    close(fd);
}

void BM_EchoServerAnswers(benchmark::State& state) {
    DetectServer* server = DetectServer::get_instance();
    uint16_t port = 0;
    for (int i = 0; i < 5 && port == 0; ++i) {
        const uint16_t p = free_udp_port();
        if (server->start_server(p) == DETECT_SERVER_OK) port = p;
    }
    if (port == 0) {
        state.SkipWithError("echo server did not start");
        return;
    }
    run(state, port);
    server->stop_server();
}

// recvfrom and sendto in a loop: what the machine's loopback allows.
void BM_PlainUdpEchoLoop(benchmark::State& state) {
    const int srv = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(srv, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(srv, reinterpret_cast<sockaddr*>(&a), &len);
    int buf = 4 << 20;
    setsockopt(srv, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    std::atomic<bool> stop{false};
    std::thread loop([&] {
        std::vector<uint8_t> b(2048);
        while (!stop) {
            pollfd pfd{srv, POLLIN, 0};
            if (poll(&pfd, 1, 20) != 1) continue;
            sockaddr_in from{};
            socklen_t flen = sizeof from;
            const ssize_t n = recvfrom(srv, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&from), &flen);
            if (n > 0) sendto(srv, b.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), flen);
        }
    });
    run(state, ntohs(a.sin_port));
    stop = true;
    loop.join();
    close(srv);
}

BENCHMARK(BM_EchoServerAnswers)->Arg(1)->Arg(32)->UseRealTime();
BENCHMARK(BM_PlainUdpEchoLoop)->Arg(1)->Arg(32)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
