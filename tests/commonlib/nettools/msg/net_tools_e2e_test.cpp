// The runtime end to end on loopback: detection sockets made by the factory,
// registered through the bus, datagrams from a real peer reaching recv_pkt
// on the module thread, and a stream socket tunnelled through a real
// tinyproxy.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commonlib/nettools/httptunnel/http_tunnel_runtime.h"
#include "commonlib/nettools/net_tools_keepalive.h"
#include "commonlib/nettools/net_tools_msg.h"
#include "commonlib/nettools/socket/socket_factory.h"
#include "platform/os_adapter/drem_os.h"
#include "platform/os_adapter/drem_os_seam.h"
#include "support/proxy_fixtures.h"
#include "support/trace_capture.h"
#include "test_detector.h"
#include "zel/http_proxy_data.h"

namespace {

using namespace std::chrono_literals;

// Drives the message module with real sockets and checks what a recording detector receives. A
// test makes a DetectSocket, posts a create message and waits until detect_count shows that the
// module thread has handled it. From then on datagrams, or the result of a tunnel, flow back to
// the detector until the registration is taken away. Posting is asynchronous, so the checks go
// through WaitFor or the detector's own waits. The module and the proxy settings are shared by the
// whole process, which is why the fixture resets them around each test.
constexpr uint32_t kLoopback = 0x7F000001;  // host order

// A plain UDP socket on 127.0.0.1 that plays the remote peer.
class UdpPeer {
public:
    // Binding with port 0 lets the kernel pick a free port, so tests never compete for a fixed
    // one; getsockname then reads back which port it was.
    UdpPeer() {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~UdpPeer() { close(fd_); }
    // The destructor closes the descriptor, so a copy would close it a second time.
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;
    uint16_t port() const { return port_; }
    // A failing assertion here records the failure but returns only from this method; the calling
    // test goes on and fails later at its own waits.
    void send_to(uint16_t port, const std::string& data) const {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        ASSERT_EQ(static_cast<ssize_t>(data.size()),
                  sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a));
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// Gives the port a socket is bound to, in host order. The tests use it to address datagrams to a
// detection socket, whose own port they did not choose.
uint16_t LocalPort(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// Polls about once a millisecond. The condition is tested before the clock, so one that already
// holds returns true at once, and one that comes true during the last sleep still counts even if
// the deadline has just passed.
template <typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds timeout = 5s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

class NetToolsE2eTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Holds left behind by an earlier test would spoil the checks on shared_obj_count, so the
        // registry is emptied before the module starts to handle messages.
        clear_shared_objs();
        ASSERT_EQ(0, NetToolsMsg::instance().init());
    }
    void TearDown() override {
        // The workers go first: a tunnel that is cut short still reports its result to the module,
        // which has to be running to take it.
        http_tunnel_stop_workers();
        NetToolsMsg::instance().finish();
        HttpProxyData::get_instance()->clear_proxy_config();
    }

    // A UDP detection socket to the peer, registered for det through message 0x00.
    std::shared_ptr<DetectSocket> Register(const std::shared_ptr<RecordingDetector>& det, const UdpPeer& peer,
                                           size_t expected_count) {
        std::shared_ptr<DetectSocket> sock = SocketFactory<DetectSocket>::get_socket("udp");
        EXPECT_TRUE(sock);
        if (!sock) return nullptr;
        sock->set_peer_addr(kLoopback, peer.port());
        EXPECT_TRUE(sock->create());
        EXPECT_EQ(0u, det->send_sock_create_msg(NET_TOOLS_MSG_SOCK_CREATE, sock, kLoopback, peer.port()));
        EXPECT_TRUE(WaitFor([&] { return NetToolsMsg::instance().detect_count() == expected_count; }));
        return sock;
    }
    static void Unregister(const std::shared_ptr<RecordingDetector>& det, const std::vector<int32_t>& fds) {
        EXPECT_EQ(0u, det->send_detect_msg(NET_TOOLS_MSG_SOCK_DESTROY, static_cast<uint32_t>(fds.size()), 0, fds.data(),
                                           static_cast<uint32_t>(fds.size() * sizeof(int32_t))));
    }
};

TEST_F(NetToolsE2eTest, DatagramsReachRecvPktOnTheModuleThreadUntilUnregistered) {
    auto det = std::make_shared<RecordingDetector>(NET_TOOLS_PKT_CONNECTIVITY);
    UdpPeer peer;
    auto sock = Register(det, peer, 1);
    ASSERT_TRUE(sock);
    EXPECT_EQ(0u, shared_obj_count());  // the message's holds are spent
    const int fd = *sock->get_sock_handle();
    const uint16_t port = LocalPort(fd);

    // The explicit length keeps the zero byte in the middle: 5 + 1 + 5 = 11. Built from the
    // literal alone, the string would end after "hello".
    const std::string first("hello\0world", 11);
    peer.send_to(port, first);
    const std::string full(1500, 'F');
    peer.send_to(port, full);
    peer.send_to(port, "");  // not delivered
    peer.send_to(port, "after");
    ASSERT_TRUE(det->wait_packets(3));
    // Three packets have arrived, but a wrongly delivered empty datagram might still be on its
    // way. The pause gives it time to show up before the exact count is checked.
    std::this_thread::sleep_for(50ms);
    auto got = det->packets();
    ASSERT_EQ(3u, got.size());
    EXPECT_EQ(first, got[0].data);
    EXPECT_EQ(full, got[1].data);
    EXPECT_EQ("after", got[2].data);  // no byte of the longer datagram behind it
    for (const auto& p : got) {
        EXPECT_TRUE(p.on_module_thread);
        EXPECT_EQ(sock.get(), p.sock);
    }

    Unregister(det, {fd});
    ASSERT_TRUE(WaitFor([] { return NetToolsMsg::instance().detect_count() == 0; }));
    peer.send_to(port, "late");
    // That nothing arrives cannot be waited for, so the test allows a fixed time in which a
    // delivery would have happened.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(3u, det->packet_count());
    EXPECT_TRUE(WaitFor([&] { return det.use_count() == 1; }));  // the map let go of it
}

TEST_F(NetToolsE2eTest, HundredQueuedDatagramsInOneCycleAndTheRestInTheNext) {
    TraceCapture trace;
    auto det = std::make_shared<RecordingDetector>(NET_TOOLS_PKT_SIMPLE_QOS);
    UdpPeer peer;
    std::shared_ptr<DetectSocket> sock = SocketFactory<DetectSocket>::get_socket("udp");
    sock->set_peer_addr(kLoopback, peer.port());
    ASSERT_TRUE(sock->create());
    const int fd = *sock->get_sock_handle();
    constexpr int kCount = 150;
    // All 150 datagrams are queued in the kernel before the socket is registered. The first cycle
    // therefore finds more than it may take, and the split between cycles does not depend on how
    // fast the peer sends.
    for (int i = 0; i < kCount; ++i) peer.send_to(LocalPort(fd), "d" + std::to_string(i));
    ASSERT_EQ(0u, det->send_sock_create_msg(NET_TOOLS_MSG_SOCK_CREATE, sock, kLoopback, peer.port()));
    ASSERT_TRUE(det->wait_packets(kCount));
    auto got = det->packets();
    // The order is checked as well as the number, so stopping after 100 must neither drop nor
    // reorder what is still queued.
    for (int i = 0; i < kCount; ++i) EXPECT_EQ("d" + std::to_string(i), got[i].data);
    // The attempt numbers of the deliveries: 1..100 in the first cycle, then 1..50.
    // (Plain string search: std::regex trips a false -Wmaybe-uninitialized
    // of g++ 12 in sanitizer builds.)
    const std::string tail = "fd(" + std::to_string(fd) + ")i(";
    std::vector<int> seq;
    for (const std::string& line : trace.lines()) {
        if (line.find("recvid(66)len(") == std::string::npos) continue;
        const size_t at = line.find(tail);
        if (at != std::string::npos) seq.push_back(std::atoi(line.c_str() + at + tail.size()));
    }
    std::vector<int> expected;
    for (int i = 1; i <= 100; ++i) expected.push_back(i);
    for (int i = 1; i <= 50; ++i) expected.push_back(i);
    EXPECT_EQ(expected, seq);
}

TEST_F(NetToolsE2eTest, ADetectorWithThirtyTwoSocketsStillReceives) {
    auto det = std::make_shared<RecordingDetector>(NET_TOOLS_PKT_NEARBY);
    UdpPeer peer;
    std::vector<std::shared_ptr<DetectSocket>> socks;
    for (size_t i = 0; i < 32; ++i) {
        socks.push_back(Register(det, peer, i + 1));
        ASSERT_TRUE(socks.back());
    }
    // Each registration keeps its own reference to the detector, which with the local pointer
    // makes at least 33.
    EXPECT_GT(det.use_count(), 32);
    for (size_t i = 0; i < socks.size(); ++i) {
        // Every socket has a port of its own, so 32 packets arrive only if none of the
        // registrations was left out of the receiving.
        peer.send_to(LocalPort(*socks[i]->get_sock_handle()), "s" + std::to_string(i));
    }
    ASSERT_TRUE(det->wait_packets(32));
    std::vector<int32_t> fds;
    for (auto& s : socks) fds.push_back(*s->get_sock_handle());
    Unregister(det, fds);
    ASSERT_TRUE(WaitFor([] { return NetToolsMsg::instance().detect_count() == 0; }));
}

// A detector's timer thread resends probes, reading the socket's peer and
// proxy, while the module thread registers the socket with the same values.
TEST_F(NetToolsE2eTest, RegistrationLeavesThePeerOfASocketInUseAlone) {
    auto det = std::make_shared<RecordingDetector>(NET_TOOLS_PKT_CONNECTIVITY);
    UdpPeer peer;
    constexpr uint32_t kProxy = 0x7F000002;
    constexpr uint16_t kProxyPort = 3128;
    for (int round = 0; round < 20; ++round) {
        std::shared_ptr<DetectSocket> sock = SocketFactory<DetectSocket>::get_socket("udp");
        sock->set_peer_addr(kLoopback, peer.port());
        sock->set_proxy(kProxy, kProxyPort);
        ASSERT_TRUE(sock->create());
        std::atomic<bool> stop{false};
        std::atomic<size_t> reads{0};
        std::thread prober([&] {
            do {
                const size_t seen = sock->get_peer_addr() + sock->get_peer_port() + sock->get_peer_str().size() +
                                    sock->get_proxy_addr() + sock->get_proxy_port();
                if (seen != 0) reads.fetch_add(1);
            } while (!stop.load());
        });
        EXPECT_TRUE(WaitFor([&] { return reads.load() > 0; }));  // probing before the registration
        EXPECT_EQ(
            0u, det->send_sock_create_msg(NET_TOOLS_MSG_SOCK_CREATE, sock, kLoopback, peer.port(), kProxy, kProxyPort));
        EXPECT_TRUE(WaitFor([] { return NetToolsMsg::instance().detect_count() == 1; }));
        stop = true;
        prober.join();
        EXPECT_GT(reads.load(), 0u);
        EXPECT_EQ(kLoopback, sock->get_peer_addr());
        EXPECT_EQ("127.0.0.1", sock->get_peer_str());
        EXPECT_EQ(kProxy, sock->get_proxy_addr());
        const int32_t fd = *sock->get_sock_handle();
        Unregister(det, {fd});
        ASSERT_TRUE(WaitFor([] { return NetToolsMsg::instance().detect_count() == 0; }));
    }
}

// A registration message that names another peer than the socket has still
// sets it.
TEST_F(NetToolsE2eTest, RegistrationSetsAPeerThatDiffers) {
    auto det = std::make_shared<RecordingDetector>(NET_TOOLS_PKT_CONNECTIVITY);
    UdpPeer peer;
    std::shared_ptr<DetectSocket> sock = SocketFactory<DetectSocket>::get_socket("udp");
    sock->set_peer_addr(kLoopback, peer.port());
    ASSERT_TRUE(sock->create());
    ASSERT_EQ(0u, det->send_sock_create_msg(NET_TOOLS_MSG_SOCK_CREATE, sock, 0x7F000003, 4000, 0x7F000004, 8080));
    ASSERT_TRUE(WaitFor([] { return NetToolsMsg::instance().detect_count() == 1; }));
    EXPECT_EQ(0x7F000003u, sock->get_peer_addr());
    EXPECT_EQ(4000, sock->get_peer_port());
    EXPECT_EQ("127.0.0.3", sock->get_peer_str());
    EXPECT_EQ(0x7F000004u, sock->get_proxy_addr());
    EXPECT_EQ(8080, sock->get_proxy_port());
    Unregister(det, {*sock->get_sock_handle()});
    ASSERT_TRUE(WaitFor([] { return NetToolsMsg::instance().detect_count() == 0; }));
}

TEST_F(NetToolsE2eTest, ADetectorThatSetNoPacketIdGetsNothing) {
    TraceCapture trace;
    auto det = std::make_shared<RecordingDetector>(0);  // registers, but would be read as a registration
    UdpPeer peer;
    auto sock = Register(det, peer, 1);
    ASSERT_TRUE(sock);
    peer.send_to(LocalPort(*sock->get_sock_handle()), "x");
    // Waiting for the logged refusal proves that the datagram was noticed. Without it, a packet
    // count of zero could just mean that the module had not got to it yet.
    ASSERT_TRUE(WaitFor([&] { return trace.count("invalid detect id(0x0)") > 0; }));
    EXPECT_EQ(0u, det->packet_count());
    EXPECT_EQ(1u, NetToolsMsg::instance().detect_count());
    EXPECT_EQ(0u, trace.count("detect_sock or detect pointer is null"));
}

TEST_F(NetToolsE2eTest, AStreamSocketReportsItsConnect) {
    const int server = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(server, reinterpret_cast<sockaddr*>(&a), sizeof a));
    // Nothing ever accepts: the kernel completes the handshake for connections in the backlog,
    // which is enough for the client's connect to succeed.
    ASSERT_EQ(0, listen(server, 4));
    auto det = std::make_shared<RecordingDetector>(NET_TOOLS_PKT_CONNECTIVITY);
    std::shared_ptr<DetectSocket> sock = SocketFactory<DetectSocket>::get_socket("tcp");
    sock->set_peer_addr(kLoopback, LocalPort(server));
    ASSERT_TRUE(sock->create());
    sock->connect();
    ASSERT_EQ(0u, det->send_sock_create_msg(NET_TOOLS_MSG_SOCK_CREATE, sock, kLoopback, LocalPort(server)));
    ASSERT_TRUE(det->wait_packets(2));  // reported again every cycle while registered
    // A connect is reported through the same path as received data, and the empty data is what
    // marks these reports as carrying no payload.
    for (const auto& p : det->packets()) EXPECT_TRUE(p.data.empty());
    Unregister(det, {*sock->get_sock_handle()});
    ASSERT_TRUE(WaitFor([] { return NetToolsMsg::instance().detect_count() == 0; }));
    close(server);
}

// Counts the polls that include one descriptor, and those of them that
// returned it with an error event; the polls themselves are real. The
// counts are shared with the hook, which may still be running on the
// receive thread when the watch goes.
class PollWatch {
public:
    explicit PollWatch(int fd) : counts_(std::make_shared<Counts>()) {
        drem_seam::SetPollHook(
            [counts = counts_, fd](DREM_PollFd* fds, unsigned count, int timeout, int* result, int* err) {
                thread_local bool inside = false;
                if (inside) return false;  // the real poll below
                inside = true;
                *result = DREM_Poll(fds, count, timeout);
                *err = DREM_GetLastSocketErr();
                inside = false;
                for (unsigned i = 0; i < count; ++i) {
                    if (fds[i].fd != fd) continue;
                    std::lock_guard<std::mutex> lock(counts->mutex);
                    ++counts->polls;
                    if ((fds[i].revents & DREM_POLLERR) != 0) ++counts->errors;
                    if (counts->errors == 0) counts->polls = 0;  // counted from the first error on
                }
                return true;
            });
    }
    ~PollWatch() { drem_seam::ClearSocketHooks(); }
    PollWatch(const PollWatch&) = delete;
    PollWatch& operator=(const PollWatch&) = delete;
    size_t polls() {
        std::lock_guard<std::mutex> lock(counts_->mutex);
        return counts_->polls;
    }
    size_t errors() {
        std::lock_guard<std::mutex> lock(counts_->mutex);
        return counts_->errors;
    }

private:
    struct Counts {
        std::mutex mutex;
        size_t polls = 0;
        size_t errors = 0;
    };
    std::shared_ptr<Counts> counts_;
};

// A probe to a closed port leaves an ICMP error on the connected socket,
// which poll reports without POLLIN until a read takes it: the thread reads
// it once and then waits as before, and the socket is still served.
TEST_F(NetToolsE2eTest, AProbeToAClosedPortDoesNotKeepThePollBusy) {
    auto det = std::make_shared<RecordingDetector>(NET_TOOLS_PKT_CONNECTIVITY);
    uint16_t closed_port = 0;
    {
        UdpPeer gone;
        closed_port = gone.port();
    }
    std::shared_ptr<DetectSocket> sock = SocketFactory<DetectSocket>::get_socket("udp");
    sock->set_peer_addr(kLoopback, closed_port);
    ASSERT_TRUE(sock->create());
    const int fd = *sock->get_sock_handle();
    ASSERT_EQ(5, DREM_Send(fd, "probe", 5, 0));
    pollfd pending{fd, POLLIN, 0};
    ASSERT_EQ(1, poll(&pending, 1, 5000));
    ASSERT_EQ(POLLERR, pending.revents);  // the error alone, no datagram

    PollWatch watch(fd);
    ASSERT_EQ(0u, det->send_sock_create_msg(NET_TOOLS_MSG_SOCK_CREATE, sock, kLoopback, closed_port));
    // Each later poll either times out or finds something new; spinning on
    // the error would count every one of them.
    ASSERT_TRUE(WaitFor([&] { return watch.polls() >= 20; }));
    EXPECT_EQ(1u, watch.errors());
    EXPECT_EQ(0u, det->packet_count());

    // The peer comes up on that port: its datagram still arrives.
    const int peer = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(closed_port);
    ASSERT_EQ(0, bind(peer, reinterpret_cast<sockaddr*>(&a), sizeof a));
    a.sin_port = htons(LocalPort(fd));
    ASSERT_EQ(4, sendto(peer, "pong", 4, 0, reinterpret_cast<sockaddr*>(&a), sizeof a));
    EXPECT_TRUE(det->wait_packets(1));
    close(peer);
    EXPECT_EQ(1u, NetToolsMsg::instance().detect_count());
    Unregister(det, {fd});
    ASSERT_TRUE(WaitFor([] { return NetToolsMsg::instance().detect_count() == 0; }));
}

// Stream sockets registered through message 0x04 and tunnelled through a
// real tinyproxy with Basic authentication to an echo server on 127.0.0.2.
class TunnelE2eTest : public NetToolsE2eTest {
protected:
    // Registers a TCP detection socket to the echo server with the given
    // proxy password and waits for the tunnel's result.
    void TunnelWithPassword(const char* pwd) {
        // Assertions in this helper leave only the helper, not the test that called it. The tests
        // therefore check the number of results themselves before they index into them.
        ASSERT_TRUE(echo_.ok());
        ASSERT_TRUE(proxy_.ok()) << proxy_.error();
        HttpProxyData* settings = HttpProxyData::get_instance();
        settings->set_proxy_addr("127.0.0.1");
        settings->set_proxy_port(proxy_.port());
        settings->set_proxy_name("alice");
        settings->set_proxy_pwd(pwd);
        sock_ = SocketFactory<DetectSocket>::get_socket("tcp");
        sock_->set_peer_addr(0x7F000002, echo_.port());
        ASSERT_TRUE(sock_->create());
        // The message carries both ends: the echo server as the peer to be reached and the proxy
        // as the address to connect to first.
        ASSERT_EQ(0u, det_->send_sock_create_msg(NET_TOOLS_MSG_SOCK_CREATE_PROXY, sock_, 0x7F000002, echo_.port(),
                                                 kLoopback, proxy_.port()));
        ASSERT_TRUE(det_->wait([&] { return det_->tunnels_locked() >= 1; }, 15s));
        // The tunnel's callback unregistered the socket.
        ASSERT_TRUE(WaitFor([] { return NetToolsMsg::instance().detect_count() == 0; }));
    }

    // Members are initialised in the order of their declaration, and the proxy's options take the
    // echo server's port, so echo_ has to stay above proxy_.
    EchoServer echo_{"127.0.0.2"};
    Tinyproxy proxy_{TinyproxyOptions{"alice", "s3cret", {echo_.port()}}};
    std::shared_ptr<RecordingDetector> det_ = std::make_shared<RecordingDetector>(NET_TOOLS_PKT_CONNECTIVITY);
    std::shared_ptr<DetectSocket> sock_;
};

TEST_F(TunnelE2eTest, StreamSocketTunnelledThroughTinyproxy) {
    TunnelWithPassword("s3cret");
    auto t = det_->tunnels();
    ASSERT_EQ(1u, t.size());
    EXPECT_EQ(NET_TOOLS_E_SUCCESS, t[0].result);
    EXPECT_EQ(sock_.get(), t[0].sock);
    // The callback must not run inside the send call on the test's own thread.
    EXPECT_NE(std::this_thread::get_id(), t[0].thread);
    EXPECT_EQ(0u, det_->packet_count());  // the receive thread left the tunnelled socket alone

    const int fd = *sock_->get_sock_handle();
    const std::string probe = "through the tunnel";
    // The test writes to the detection socket's own descriptor, which now leads through the proxy
    // to the echo server. It is still open although the registration is gone, because sock_ keeps
    // the socket alive.
    ASSERT_EQ(static_cast<ssize_t>(probe.size()), send(fd, probe.data(), probe.size(), 0));
    EXPECT_EQ(probe, read_for(fd, probe.size(), 3000));
}

TEST_F(TunnelE2eTest, ATunnelRefusedByTheProxyReportsItsCode) {
    TunnelWithPassword("wrong");
    ASSERT_EQ(1u, det_->tunnels().size());
    // Only the failure is pinned down, not which code stands for a refused login.
    EXPECT_NE(NET_TOOLS_E_SUCCESS, det_->tunnels()[0].result);
}

// The detector unregisters its socket while the proxy has not answered the
// CONNECT yet: the tunnel's result, when the tunnel ends, is not handed to it.
TEST_F(NetToolsE2eTest, ATunnelResultAfterUnregistrationReachesNoDetector) {
    ScriptedProxy silent([](const std::string&, size_t) { return std::vector<std::string>{}; });
    ASSERT_TRUE(silent.ok());
    HttpProxyData* settings = HttpProxyData::get_instance();
    settings->set_proxy_addr("127.0.0.1");
    settings->set_proxy_port(silent.port());
    settings->set_proxy_name("user");
    settings->set_proxy_pwd("pass");
    auto det = std::make_shared<RecordingDetector>(NET_TOOLS_PKT_CONNECTIVITY);
    std::shared_ptr<DetectSocket> sock = SocketFactory<DetectSocket>::get_socket("tcp");
    sock->set_peer_addr(0x7F000002, 443);
    ASSERT_TRUE(sock->create());
    ASSERT_EQ(0u, det->send_sock_create_msg(NET_TOOLS_MSG_SOCK_CREATE_PROXY, sock, 0x7F000002, 443, kLoopback,
                                            silent.port()));
    ASSERT_TRUE(WaitFor([&] { return !silent.requests().empty(); }));  // the CONNECT is out
    Unregister(det, {*sock->get_sock_handle()});
    // The removal has to be handled before the tunnel is ended; otherwise its result could still
    // find the detector registered.
    ASSERT_TRUE(WaitFor([] { return NetToolsMsg::instance().detect_count() == 0; }));
    // Capturing starts only here, so the line waited for below comes from the end of this tunnel
    // and not from anything earlier.
    TraceCapture trace;
    http_tunnel_stop_workers();  // ends the tunnel, which reports its time-out
    EXPECT_TRUE(WaitFor([&] { return trace.count("No detect found for") > 0; }));
    EXPECT_TRUE(det->tunnels().empty());
    EXPECT_TRUE(WaitFor([&] { return det.use_count() == 1; }));  // nothing holds the detector any more
}

}  // namespace
