// Media transport speed, each beside its limit in the same run:
// - packets host -> echo server -> host through one video channel and four
//   audio channels, beside a plain loopback TCP echo of the same sizes over
//   one connection (TcpEcho) and over four (TcpEcho4), one send per packet
//   as the host hands them over;
// - round-trip time of one packet in flight, beside the plain TCP echo;
// - PutRecvBuffer and the ring per packet, beside memcpy of the same bytes;
// - heap allocations per packet once the channels are up (allocs_per_pkt).
// The echo server runs in a child process, so that only this process's
// allocations are counted.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "commonlib/mediaSocket/MediaSocket.h"
#include "commonlib/mediaSocket/RingBuffer.h"
#include "commonlib/mediaSocket/private_head.h"
#include "zel/media.h"

// ---------------------------------------------------------------- allocation count

extern "C" void* __libc_malloc(size_t);
// These are glibc's own allocator entry points. The replacements below forward to them, since
// calling malloc there would call itself without end. This ties the benchmark to glibc.
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
extern "C" void* __libc_memalign(size_t, size_t);

namespace {
// Initialised at compile time, so it is ready for allocations made before main. Relaxed order is
// enough because just the total is read and no other data depends on it.
std::atomic<uint64_t> g_allocs{0};
}

// Defining malloc in the program also catches calls from the libraries it loads, and operator new
// where it is built on malloc. free needs no replacement, as the memory still comes from glibc.
// Nothing in these functions may allocate.
extern "C" void* malloc(size_t n) {
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}
extern "C" void* calloc(size_t n, size_t m) {
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(n, m);
}
// Counts once per call, even when the block grows in place.
extern "C" void* realloc(void* p, size_t n) {
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, n);
}
extern "C" void* aligned_alloc(size_t a, size_t n) {
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_memalign(a, n);
}
extern "C" int posix_memalign(void** out, size_t a, size_t n) {
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    *out = __libc_memalign(a, n);
    // posix_memalign reports failure through its return value, so a null pointer has to become a
    // nonzero result.
    return *out ? 0 : 12;
}

namespace {

// ---------------------------------------------------------------- echo server (child)

uint16_t g_port = 0;
pid_t g_child = -1;

// One thread serves all clients. Slot 0 of fds is the listening socket and the slots after it are
// connections. It never returns; the parent ends the process with SIGTERM.
[[noreturn]] void ServeEcho(int listenFd) {
    std::vector<pollfd> fds{{listenFd, POLLIN, 0}};
    static char buf[1 << 16];
    for (;;) {
        if (::poll(fds.data(), fds.size(), 1000) < 0) continue;
        // Accepts one connection per round. If more are waiting, the listener stays readable and
        // the next poll returns at once.
        if (fds[0].revents & POLLIN) {
            const int c = ::accept(listenFd, nullptr, nullptr);
            if (c >= 0) {
                const int one = 1;
                ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                // The new entry starts with revents at 0, so the loop below skips it until poll
                // has reported on it.
                fds.push_back({c, POLLIN, 0});
            }
        }
        for (size_t i = 1; i < fds.size(); ++i) {
            // Hang-ups and errors also go to recv, which returns 0 or less for them and so leads
            // to the one place that closes a connection.
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
            if (n <= 0) {
                ::close(fds[i].fd);
                // Only marked here. Erasing inside the loop would move later entries down and skip
                // one of them.
                fds[i].fd = -1;
                continue;
            }
            for (ssize_t off = 0; off < n;) {
                // send may take part of the data, so the loop goes on from off: if 600 of 1000
                // bytes are taken, the next call sends 400. MSG_NOSIGNAL turns a closed peer into
                // an error return instead of a signal that would end the server.
                const ssize_t w = ::send(fds[i].fd, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
                if (w <= 0) break;
                off += w;
            }
        }
        // Starts at the second element, which keeps the listening socket in slot 0.
        fds.erase(std::remove_if(fds.begin() + 1, fds.end(), [](const pollfd& p) { return p.fd < 0; }), fds.end());
    }
}

// Binds with port 0, so the kernel picks a free port. The socket already listens before the fork,
// so the parent can connect without waiting for the child to start. Call it while the process has
// one thread, as fork carries over just the calling thread.
bool StartEchoChild() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) return false;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    // Read back before the fork, because the parent needs the chosen port for its connections.
    g_port = ntohs(a.sin_port);
    g_child = ::fork();
    // ServeEcho doesn't return, so the lines below run in the parent alone, which closes its own
    // copy of the listening socket.
    if (g_child == 0) ServeEcho(fd);
    ::close(fd);
    return g_child > 0;
}

int ConnectTcp() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(g_port);
    ::inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// TCP may deliver fewer bytes than asked for, so this reads until n bytes are in. A closed
// connection or an error gives false.
bool ReadAll(int fd, char* buf, size_t n) {
    while (n > 0) {
        const ssize_t r = ::recv(fd, buf, n, 0);
        if (r <= 0) return false;
        buf += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

void SendAll(int fd, const char* buf, size_t n) {
    while (n > 0) {
        const ssize_t w = ::send(fd, buf, n, MSG_NOSIGNAL);
        if (w <= 0) return;
        buf += w;
        n -= static_cast<size_t>(w);
    }
}

// ---------------------------------------------------------------- media sessions

std::atomic<uint64_t> g_received{0};
void OnPacket(uint32_t, int, int, const uint8_t*, int) {
    g_received.fetch_add(1, std::memory_order_release);
}

constexpr uint32_t kSession = 4242;
constexpr int kWindow = 64;

// Opens the media type once: 1 channel for Video, 4 for Audio.
bool OpenMedia(int mediaType) {
    static bool open[2] = {false, false};
    // mediaType indexes a two-element array, so it must be 0 or 1. Later benchmarks reuse the open
    // session through this check.
    if (open[mediaType]) return true;
    if (DREM_MediaCreateSocket(kSession, mediaType, mediaType == 1 ? 4 : 1) != 0) return false;
    DREM_MediaSetChannelBufSize(kSession, mediaType, 1024000);
    // Registered before the channels are created, so a callback is in place before the first echo
    // can come back.
    DREM_MediaRegisterRecvCallback(kSession, mediaType, &OnPacket);
    if (DREM_MediaCreateChannel(kSession, mediaType, "127.0.0.2", g_port, "") != 0) return false;
    // Set after all steps have succeeded, so a failed attempt is tried again by the next
    // benchmark.
    open[mediaType] = true;
    return true;
}

void WaitReceived(uint64_t target) {
    while (g_received.load(std::memory_order_acquire) < target) std::this_thread::yield();
}

// Packet type 2 is carried as it is (no reordering), so throughput is the
// transport's alone.
void BM_MediaEcho(benchmark::State& state) {
    const int mediaType = static_cast<int>(state.range(0));
    const int size = static_cast<int>(state.range(1));
    if (!OpenMedia(mediaType)) {
        state.SkipWithError("media channels not connected");
        return;
    }
    std::vector<uint8_t> payload(static_cast<size_t>(size), 0x5A);
    // Warm up: rings and every connection in use.
    uint64_t target = g_received.load() + kWindow;
    for (int i = 0; i < kWindow; ++i) DREM_MediaSend(kSession, 2, mediaType, payload.data(), size, 1);
    WaitReceived(target);
    const uint64_t allocsBefore = g_allocs.load();
    uint64_t packets = 0;
    for (auto _ : state) {
        target = g_received.load() + kWindow;
        for (int i = 0; i < kWindow; ++i) {
            while (DREM_MediaSend(kSession, 2, mediaType, payload.data(), size, 1) != 0) std::this_thread::yield();
        }
        WaitReceived(target);
        packets += kWindow;
    }
    state.SetItemsProcessed(static_cast<int64_t>(packets));
    state.SetBytesProcessed(static_cast<int64_t>(packets) * size);
    state.counters["allocs_per_pkt"] =
        packets ? static_cast<double>(g_allocs.load() - allocsBefore) / static_cast<double>(packets) : 0;
}
BENCHMARK(BM_MediaEcho)->ArgNames({"audio", "size"})->ArgsProduct({{0, 1}, {160, 1200, 2032}})->UseRealTime();

void BM_TcpEcho(benchmark::State& state) {
    // Adds the head length, so plain TCP carries as many bytes per packet as a media frame. The
    // byte rate below still counts the payload alone.
    const size_t size = static_cast<size_t>(state.range(0)) + media::kHeadSize;
    const int fd = ConnectTcp();
    if (fd < 0) {
        state.SkipWithError("no echo server");
        return;
    }
    std::vector<char> out(size * kWindow, 0x5A);
    std::vector<char> in(size * kWindow);
    uint64_t packets = 0;
    for (auto _ : state) {
        // One send per packet instead of one for the window, so the plain side also pays a system
        // call for each packet.
        for (int i = 0; i < kWindow; ++i) SendAll(fd, out.data() + static_cast<size_t>(i) * size, size);
        // TCP keeps no packet borders, so the echoes of the window are read as one run of bytes.
        ReadAll(fd, in.data(), in.size());
        packets += kWindow;
    }
    ::close(fd);
    state.SetItemsProcessed(static_cast<int64_t>(packets));
    state.SetBytesProcessed(static_cast<int64_t>(packets) * state.range(0));
}
BENCHMARK(BM_TcpEcho)->ArgName("size")->Arg(160)->Arg(1200)->Arg(2032)->UseRealTime();

// Four connections, the window's packets sent round robin over them, the
// echoes read as they come.
void BM_TcpEcho4(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0)) + media::kHeadSize;
    constexpr int kConns = 4;
    int fds[kConns];
    for (int& fd : fds) {
        fd = ConnectTcp();
        if (fd < 0) {
            state.SkipWithError("no echo server");
            return;
        }
    }
    std::vector<char> out(size, 0x5A);
    std::vector<char> in(1 << 16);
    const size_t perConn = size * kWindow / kConns;
    uint64_t packets = 0;
    for (auto _ : state) {
        for (int i = 0; i < kWindow; ++i) SendAll(fds[i % kConns], out.data(), size);
        size_t left[kConns];
        for (size_t& l : left) l = perConn;
        size_t open = kConns;
        while (open > 0) {
            pollfd p[kConns];
            for (int c = 0; c < kConns; ++c) p[c] = {left[c] > 0 ? fds[c] : -1, POLLIN, 0};
            if (::poll(p, kConns, 1000) <= 0) break;
            for (int c = 0; c < kConns; ++c) {
                if (!(p[c].revents & POLLIN)) continue;
                const ssize_t r = ::recv(fds[c], in.data(), std::min(in.size(), left[c]), 0);
                if (r <= 0) continue;
                left[c] -= static_cast<size_t>(r);
                if (left[c] == 0) --open;
            }
        }
        packets += kWindow;
    }
    for (int fd : fds) ::close(fd);
    state.SetItemsProcessed(static_cast<int64_t>(packets));
    state.SetBytesProcessed(static_cast<int64_t>(packets) * state.range(0));
}
BENCHMARK(BM_TcpEcho4)->ArgName("size")->Arg(160)->Arg(1200)->Arg(2032)->UseRealTime();

// Sorts the caller's samples in place and picks by position: of 1000 samples, p50 is index 500 and
// p99 index 990. With no samples, no counters are set.
void ReportLatency(benchmark::State& state, std::vector<double>& us) {
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

void BM_MediaRoundTrip(benchmark::State& state) {
    if (!OpenMedia(0)) {
        state.SkipWithError("media channels not connected");
        return;
    }
    const int size = static_cast<int>(state.range(0));
    std::vector<uint8_t> payload(static_cast<size_t>(size), 1);
    std::vector<double> us;
    // Reserved up front, and the loop stops recording at capacity, so the vector never reallocates
    // during the measurement. A longer run reports on its first samples only.
    us.reserve(1 << 20);
    for (auto _ : state) {
        // Must be read before the send. If the echo were counted first, the target would be one
        // too high and the wait would not end.
        const uint64_t target = g_received.load() + 1;
        const auto t0 = std::chrono::steady_clock::now();
        DREM_MediaSend(kSession, 2, 0, payload.data(), size, 1);
        WaitReceived(target);
        if (us.size() < us.capacity())
            us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    ReportLatency(state, us);
}
BENCHMARK(BM_MediaRoundTrip)->ArgName("size")->Arg(160)->Arg(1200)->UseRealTime();

void BM_TcpRoundTrip(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0)) + media::kHeadSize;
    const int fd = ConnectTcp();
    if (fd < 0) {
        state.SkipWithError("no echo server");
        return;
    }
    std::vector<char> buf(size, 1);
    std::vector<double> us;
    us.reserve(1 << 20);
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        SendAll(fd, buf.data(), size);
        ReadAll(fd, buf.data(), size);
        if (us.size() < us.capacity())
            us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    ::close(fd);
    ReportLatency(state, us);
}
BENCHMARK(BM_TcpRoundTrip)->ArgName("size")->Arg(160)->Arg(1200)->UseRealTime();

// ---------------------------------------------------------------- per-packet work

constexpr int kBatch = 16;

// Builds count frames back to back, each a head followed by size payload bytes. The frame's index
// goes into the head and fills the payload, cut to 8 bits.
std::vector<uint8_t> Frames(int size, int count) {
    std::vector<uint8_t> out;
    for (int i = 0; i < count; ++i) {
        uint8_t head[media::kHeadSize];
        media::WritePrivateHead(head, 2, 0, 1, static_cast<uint32_t>(i), size);
        out.insert(out.end(), head, head + media::kHeadSize);
        out.insert(out.end(), static_cast<size_t>(size), static_cast<uint8_t>(i));
    }
    return out;
}

// Does nothing, so the receive path is measured without the cost of a consumer.
void NoPacket(uint32_t, int, int, const uint8_t*, int) {}

void BM_PutRecvBuffer(benchmark::State& state) {
    const int size = static_cast<int>(state.range(0));
    MediaSocket ms(99);
    ms.MediaCreateSocket(0, 1);
    ms.MediaRegisterRecvCallback(0, &NoPacket);
    // PutRecvBuffer takes a descriptor as its first argument, so it gets the one held for the
    // socket just created. The frames are handed over directly and no channel is connected here.
    const int fd = ms.GetSocketInfoByType(0)->sockMgr[0].fd.load();
    const auto frames = Frames(size, kBatch);
    // An untimed first call, so allocations made on first use are not counted per packet.
    ms.PutRecvBuffer(fd, frames.data(), static_cast<int>(frames.size()));
    const uint64_t allocsBefore = g_allocs.load();
    for (auto _ : state) ms.PutRecvBuffer(fd, frames.data(), static_cast<int>(frames.size()));
    // A call delivers 16 frames, so 100 iterations count as 1600 packets.
    const auto packets = static_cast<int64_t>(state.iterations()) * kBatch;
    state.SetItemsProcessed(packets);
    state.SetBytesProcessed(packets * size);
    state.counters["allocs_per_pkt"] =
        static_cast<double>(g_allocs.load() - allocsBefore) / static_cast<double>(std::max<int64_t>(packets, 1));
    ms.MediaCloseSocket(0);
}
BENCHMARK(BM_PutRecvBuffer)->ArgName("size")->Arg(160)->Arg(1200)->Arg(2032);

void BM_RingWriteReadPacket(benchmark::State& state) {
    const int size = static_cast<int>(state.range(0));
    RingBuffer ring(1 << 20);
    const auto frame = Frames(size, 1);
    std::vector<uint8_t> out(media::kMaxPacketLen);
    for (auto _ : state) {
        ring.Write(frame.data(), static_cast<int>(frame.size()));
        benchmark::DoNotOptimize(ring.ReadOnePkt(out.data(), static_cast<int>(out.size())));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}
BENCHMARK(BM_RingWriteReadPacket)->ArgName("size")->Arg(160)->Arg(1200)->Arg(2032);

// The same bytes copied in and out with memcpy: the floor of the two above.
void BM_MemcpyInOut(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0)) + media::kHeadSize;
    std::vector<uint8_t> src(size, 1);
    std::vector<uint8_t> mid(1 << 20);
    std::vector<uint8_t> dst(size);
    size_t at = 0;
    for (auto _ : state) {
        std::memcpy(mid.data() + at, src.data(), size);
        std::memcpy(dst.data(), mid.data() + at, size);
        // Makes the compiler assume the copied bytes are read, so it can't drop the copies.
        benchmark::ClobberMemory();
        // Moves through the large buffer so that the copies don't hit the same cache lines each
        // time. The remainder is below mid.size() - size, so at + size stays inside the buffer.
        at = (at + size) % (mid.size() - size);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_MemcpyInOut)->ArgName("size")->Arg(160)->Arg(1200)->Arg(2032);

}  // namespace

int main(int argc, char** argv) {
    // Has to come first: the fork needs a process without other threads, and g_port must be set
    // before a benchmark connects.
    if (!StartEchoChild()) return 1;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The sessions are closed while the echo server still runs. Then the child is stopped and
    // waited for, so it doesn't remain as a zombie.
    for (int m = 0; m < 4; ++m) DREM_MediaCloseSocket(kSession, m);
    ::kill(g_child, SIGTERM);
    ::waitpid(g_child, nullptr, 0);
    return 0;
}
