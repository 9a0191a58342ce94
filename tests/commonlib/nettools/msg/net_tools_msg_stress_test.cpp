// Several detectors at once registering sockets, receiving datagrams and
// unregistering, on their own threads, while the receive thread and the
// module thread serve them; and the module going down in the middle of it.
// Meant for the thread-sanitizer build as much as for the plain one.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "commonlib/nettools/net_tools_keepalive.h"
#include "commonlib/nettools/net_tools_msg.h"
#include "commonlib/nettools/socket/socket_factory.h"
#include "support/thread_count.h"
#include "test_detector.h"

namespace {

using namespace std::chrono_literals;

constexpr uint32_t kLoopback = 0x7F000001;

uint16_t LocalPort(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// A UDP socket on 127.0.0.1 that plays the peer: the detection sockets are
// connected to it and take datagrams from it alone.
int BoundPeer() {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
}

void SendTo(int from, uint16_t port, const std::string& data) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    sendto(from, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

// One detector's life on its own thread: rounds of register, receive, unregister.
void DetectorRounds(int index, int rounds, std::atomic<int>& failures) {
    const int peer = BoundPeer();
    const uint16_t peer_port = LocalPort(peer);
    auto det = std::make_shared<RecordingDetector>(index % 2 == 0 ? NET_TOOLS_PKT_CONNECTIVITY : NET_TOOLS_PKT_NEARBY);
    for (int r = 0; r < rounds; ++r) {
        std::vector<std::shared_ptr<DetectSocket>> socks;
        for (int k = 0; k < 3; ++k) {
            auto s = SocketFactory<DetectSocket>::get_socket("udp");
            s->set_peer_addr(kLoopback, peer_port);
            if (!s->create() || det->send_sock_create_msg(NET_TOOLS_MSG_SOCK_CREATE, s, kLoopback, peer_port) != 0) {
                ++failures;
                continue;
            }
            socks.push_back(s);
        }
        const size_t want = det->packet_count() + socks.size();
        // Registration is asynchronous: resend until each socket has delivered.
        bool ok = false;
        for (int tries = 0; tries < 500 && !ok; ++tries) {
            for (auto& s : socks) SendTo(peer, LocalPort(*s->get_sock_handle()), "r" + std::to_string(r));
            ok = det->wait_packets(want, 10ms);
        }
        if (!ok) ++failures;
        std::vector<int32_t> fds;
        for (auto& s : socks) fds.push_back(*s->get_sock_handle());
        det->send_detect_msg(NET_TOOLS_MSG_SOCK_DESTROY, static_cast<uint32_t>(fds.size()), 0, fds.data(),
                             static_cast<uint32_t>(fds.size() * sizeof(int32_t)));
    }
    close(peer);
}

TEST(NetToolsMsgStressTest, DetectorsRegisterReceiveAndUnregisterAtOnce) {
    ASSERT_EQ(0, NetToolsMsg::instance().init());
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back(DetectorRounds, i, 15, std::ref(failures));
    for (auto& t : threads) t.join();
    EXPECT_EQ(0, failures.load());
    for (int i = 0; i < 500 && NetToolsMsg::instance().detect_count() != 0; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(0u, NetToolsMsg::instance().detect_count());
    EXPECT_EQ(0u, shared_obj_count());
    EXPECT_EQ(0, NetToolsMsg::instance().finish());
}

TEST(NetToolsMsgStressTest, FinishWhileDatagramsPourIn) {
    for (int cycle = 0; cycle < 5; ++cycle) {
        ASSERT_EQ(0, NetToolsMsg::instance().init());
        const int peer = BoundPeer();
        auto det = std::make_shared<RecordingDetector>();
        std::vector<std::shared_ptr<DetectSocket>> socks;
        for (int k = 0; k < 4; ++k) {
            auto s = SocketFactory<DetectSocket>::get_socket("udp");
            s->set_peer_addr(kLoopback, LocalPort(peer));
            ASSERT_TRUE(s->create());
            ASSERT_EQ(0u, det->send_sock_create_msg(NET_TOOLS_MSG_SOCK_CREATE, s, kLoopback, LocalPort(peer)));
            socks.push_back(s);
        }
        std::atomic<bool> stop{false};
        std::thread sender([&] {
            while (!stop.load()) {
                for (auto& s : socks) SendTo(peer, LocalPort(*s->get_sock_handle()), "flood");
                std::this_thread::sleep_for(100us);
            }
        });
        EXPECT_TRUE(det->wait_packets(20));
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(0, NetToolsMsg::instance().finish());
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
        EXPECT_EQ(0, settle_threads_named("nettools_recv", 0));
        const size_t after = det->packet_count();
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(after, det->packet_count());  // nothing is delivered once finish returned
        stop = true;
        sender.join();
        close(peer);
        EXPECT_EQ(1, det.use_count());  // the module let go of it
    }
}

// A detector that brings the runtime down from inside its own delivery.
class FinishingDetector : public RecordingDetector {
public:
    void recv_pkt(uint8_t* data, int length, std::shared_ptr<DetectSocket> sock,
                  std::shared_ptr<DetectBase> detect) override {
        if (!m_done.exchange(true)) m_result = NetToolsMsg::instance().finish();
        RecordingDetector::recv_pkt(data, length, std::move(sock), std::move(detect));
    }
    std::atomic<bool> m_done{false};
    std::atomic<int> m_result{-5};
};

TEST(NetToolsMsgStressTest, FinishFromInsideADeliveryDoesNotDeadlock) {
    ASSERT_EQ(0, NetToolsMsg::instance().init());
    auto det = std::make_shared<FinishingDetector>();
    const int peer = BoundPeer();
    auto s = SocketFactory<DetectSocket>::get_socket("udp");
    s->set_peer_addr(kLoopback, LocalPort(peer));
    ASSERT_TRUE(s->create());
    ASSERT_EQ(0u, det->send_sock_create_msg(NET_TOOLS_MSG_SOCK_CREATE, s, kLoopback, LocalPort(peer)));
    for (int i = 0; i < 500 && det->packet_count() == 0; ++i) {
        SendTo(peer, LocalPort(*s->get_sock_handle()), "bye");
        det->wait_packets(1, 10ms);
    }
    close(peer);
    ASSERT_EQ(1u, det->packet_count());
    EXPECT_EQ(0, det->m_result.load());
    EXPECT_EQ(DREM_MSG_STATUS_ABSENT, DREM_MSG_GetStatus(NET_TOOLS_MSG_MODULE));
    // The receive thread that waited for that delivery is joined by the next init.
    ASSERT_EQ(0, NetToolsMsg::instance().init());
    for (int i = 0; i < 200 && count_threads_named("nettools_recv") != 1; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(1, count_threads_named("nettools_recv"));
    EXPECT_EQ(0, NetToolsMsg::instance().finish());
    EXPECT_EQ(0, settle_threads_named("nettools_recv", 0));
}

}  // namespace
