// Tunnel datagrams over loopback UDP: what qix_sendto puts on the wire, what
// qix_recvfrom makes of what arrives, and the two together.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "qix_test_sockets.h"
#include "support/trace_capture.h"

namespace {

constexpr uint16_t kAskedPort = 6000;  // 0x1770: its bytes show the order

Bytes bytes(std::initializer_list<uint8_t> list) {
    return Bytes(list);
}

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

Bytes pattern(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        b[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    return b;
}

// Two fixed bytes, then port 6000 in network order. The port is written out here, so it has to
// change together with kAskedPort.
const Bytes kShortHeader = {0xFF, 0x01, 0x17, 0x70};
// The short header followed by the four-byte marker that a nonzero flag adds.
const Bytes kLongHeader = {0xFF, 0x01, 0x17, 0x70, 0xFF, 0x02, 0xEC, 0xEC};

// One send: the flag in force, the payload size and the header expected on the wire.
struct SendCase {
    int ssrc_flag;
    size_t payload;
    Bytes header;
};

// The datagram goes to the tunnel's port at the caller's address, from the
// sending socket, with the header naming the port the caller asked for.
TEST(QixSendTest, PutsTheHeaderInFrontAndSendsToTheTunnelPort) {
    const SendCase cases[] = {
        {0, 10, kShortHeader}, {1, 10, kLongHeader}, {0, 0, kShortHeader}, {1, 0, kLongHeader}, {7, 1, kLongHeader},
    };
    PlainUdp tunnel;
    QixUdp sender;
    ASSERT_GE(tunnel.fd(), 0);
    ASSERT_GE(sender.fd(), 0);
    for (const SendCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "flag " << c.ssrc_flag << " payload " << c.payload);
        TunnelSettings settings(tunnel.port(), c.ssrc_flag);
        const Bytes payload = pattern(c.payload);
        sockaddr_in to = loopback(kAskedPort);
        const sockaddr_in before = to;
        const int sent =
            qix_sendto(sender.fd(), reinterpret_cast<const char*>(payload.data()), static_cast<int>(payload.size()), 0,
                       reinterpret_cast<const sockaddr*>(&to), sizeof to);
        EXPECT_EQ(sent, static_cast<int>(c.header.size() + c.payload));
        EXPECT_EQ(std::memcmp(&to, &before, sizeof to), 0);
        uint16_t from_port = 0;
        const auto got = tunnel.receive(&from_port);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, concat(c.header, payload));
        EXPECT_EQ(from_port, sender.port());
    }
}

// A socket address longer than IPv4's (as a host's sockaddr_storage) is
// fine: only its first 16 bytes are an IPv4 address.
TEST(QixSendTest, TakesALongerAddressBuffer) {
    PlainUdp tunnel;
    QixUdp sender;
    TunnelSettings settings(tunnel.port(), 0);
    sockaddr_storage to{};
    const sockaddr_in v4 = loopback(kAskedPort);
    std::memcpy(&to, &v4, sizeof v4);
    const char payload[] = "abc";
    EXPECT_EQ(qix_sendto(sender.fd(), payload, 3, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to), 7);
    const auto got = tunnel.receive();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, concat(kShortHeader, text("abc")));
}

// One refused call. The null_ fields replace a pointer by null, and err is the errno expected.
struct RefusedSend {
    const char* what;
    bool null_to;
    int to_length;
    bool null_data;
    int length;
    int err;
};

TEST(QixSendTest, RefusesBadAddressesAndLengthsAndSendsNothing) {
    const RefusedSend cases[] = {
        {"no address", true, 16, false, 3, EFAULT},
        {"short address", false, 15, false, 3, EFAULT},
        {"negative address length", false, -1, false, 3, EFAULT},
        {"negative length", false, 16, false, -1, EINVAL},
        {"length that overflows with the header", false, 16, false, INT_MAX - 3, EMSGSIZE},
        {"no data", false, 16, true, 3, EINVAL},
    };
    PlainUdp tunnel;
    QixUdp sender;
    for (int flag : {0, 1}) {
        TunnelSettings settings(tunnel.port(), flag);
        for (const RefusedSend& c : cases) {
            SCOPED_TRACE(testing::Message() << c.what << ", flag " << flag);
            const sockaddr_in to = loopback(kAskedPort);
            const char payload[] = "abc";
            errno = 0;
            EXPECT_EQ(qix_sendto(sender.fd(), c.null_data ? nullptr : payload, c.length, 0,
                                 c.null_to ? nullptr : reinterpret_cast<const sockaddr*>(&to), c.to_length),
                      QIX_SOCKET_ERROR);
            EXPECT_EQ(errno, c.err);
        }
    }
    EXPECT_TRUE(tunnel.quiet());
}

TEST(QixSendTest, NoDataWithLengthZeroSendsTheHeaderAlone) {
    PlainUdp tunnel;
    QixUdp sender;
    TunnelSettings settings(tunnel.port(), 0);
    const sockaddr_in to = loopback(kAskedPort);
    EXPECT_EQ(qix_sendto(sender.fd(), nullptr, 0, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to), 4);
    const auto got = tunnel.receive();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, kShortHeader);
}

TEST(QixSendTest, AFailedSendGivesTheSystemError) {
    PlainUdp tunnel;
    TunnelSettings settings(tunnel.port(), 0);
    const sockaddr_in to = loopback(kAskedPort);
    errno = 0;
    EXPECT_EQ(qix_sendto(-1, "abc", 3, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to), QIX_SOCKET_ERROR);
    EXPECT_EQ(errno, EBADF);
}

// One delivery: the flag in force, the bytes that arrive, and the result and payload the caller
// should see.
struct ReceiveCase {
    const char* what;
    int ssrc_flag;
    Bytes datagram;
    int result;
    Bytes data;
};

// A plain sender plays the tunnel service delivering datagrams.
TEST(QixReceiveTest, TakesTheHeaderOffAndReportsItsPort) {
    const ReceiveCase cases[] = {
        {"payload", 0, concat(kShortHeader, text("0123456789")), 10, text("0123456789")},
        {"empty payload", 0, kShortHeader, 0, {}},
        // Without the flag the marker is payload, as the sender side without
        // the flag never writes it.
        {"marker without the flag", 0, concat(kLongHeader, text("abc")), 7,
         concat(bytes({0xFF, 0x02, 0xEC, 0xEC}), text("abc"))},
        {"long header", 1, concat(kLongHeader, text("abc")), 3, text("abc")},
        {"long header, empty payload", 1, kLongHeader, 0, {}},
        {"short header with the flag", 1, concat(kShortHeader, text("abc")), 3, text("abc")},
        {"marker cut short", 1, concat(kShortHeader, bytes({0xFF, 0x02, 0xEC})), 3, bytes({0xFF, 0x02, 0xEC})},
        {"other bytes after the short header", 1, concat(kShortHeader, bytes({0xFF, 0x02, 0xEC, 0xED})), 4,
         bytes({0xFF, 0x02, 0xEC, 0xED})},
    };
    PlainUdp tunnel;
    QixUdp receiver;
    for (const ReceiveCase& c : cases) {
        SCOPED_TRACE(c.what);
        TunnelSettings settings(tunnel.port(), c.ssrc_flag);
        ASSERT_TRUE(tunnel.send_to(receiver.port(), c.datagram));
        const QixUdp::Received got = receiver.receive(64);
        EXPECT_EQ(got.result, c.result);
        EXPECT_EQ(got.data, c.data);
        EXPECT_EQ(ntohs(got.from.sin_port), kAskedPort);
        EXPECT_EQ(got.from.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    }
}

// A datagram that is not the tunnel's, and text that its log line must contain.
struct ForeignCase {
    const char* what;
    Bytes datagram;
    const char* log;
};

// Each foreign datagram is consumed: the tunnel datagram behind it is the
// next one read.
TEST(QixReceiveTest, DropsForeignDatagrams) {
    const ForeignCase cases[] = {
        {"empty", {}, "recv is not qix"},
        {"one byte", bytes({0xFF}), "recv is not qix"},
        {"three bytes of a header", bytes({0xFF, 0x01, 0x17}), "recv is not qix"},
        {"wrong first byte", concat(bytes({0x00, 0x01, 0x17, 0x70}), text("payload")), "recv is not qix len=7"},
        {"wrong second byte", concat(bytes({0xFF, 0x02, 0x17, 0x70}), text("payload")), "recv is not qix len=7"},
        {"four foreign bytes", bytes({0x01, 0xFF, 0x17, 0x70}), "recv is not qix len=0"},
    };
    TraceCapture trace;
    ASSERT_TRUE(trace.started());
    PlainUdp tunnel;
    QixUdp receiver;
    for (int flag : {0, 1}) {
        TunnelSettings settings(tunnel.port(), flag);
        for (const ForeignCase& c : cases) {
            SCOPED_TRACE(testing::Message() << c.what << ", flag " << flag);
            ASSERT_TRUE(tunnel.send_to(receiver.port(), c.datagram));
            ASSERT_TRUE(tunnel.send_to(receiver.port(), concat(kShortHeader, text("next"))));
            EXPECT_EQ(receiver.receive(64).result, QIX_E_NOT_TUNNEL);
            const QixUdp::Received next = receiver.receive(64);
            EXPECT_EQ(next.result, 4);
            EXPECT_EQ(next.data, text("next"));
        }
    }
    zel_commlib_log_stop();
    for (const ForeignCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_GE(trace.count(std::string(c.log)), 1U);
    }
    EXPECT_EQ(trace.count("recv is not qix"), 12U);
}

// A payload larger than the buffer is cut to it; its rest does not linger.
TEST(QixReceiveTest, CutsAPayloadToTheBuffer) {
    PlainUdp tunnel;
    QixUdp receiver;
    for (int flag : {0, 1}) {
        SCOPED_TRACE(testing::Message() << "flag " << flag);
        TunnelSettings settings(tunnel.port(), flag);
        const Bytes payload = pattern(100);
        ASSERT_TRUE(tunnel.send_to(receiver.port(), concat(flag != 0 ? kLongHeader : kShortHeader, payload)));
        ASSERT_TRUE(tunnel.send_to(receiver.port(), concat(kShortHeader, text("next"))));
        const QixUdp::Received got = receiver.receive(10);
        EXPECT_EQ(got.result, 10);
        EXPECT_EQ(got.data, Bytes(payload.begin(), payload.begin() + 10));
        EXPECT_EQ(receiver.receive(64).data, text("next"));
    }
}

// With the flag set the receive buffer also has room for a short header's
// sender: what it sends beyond the buffer is cut, never written past it.
TEST(QixReceiveTest, AShortHeaderWithTheFlagStaysInTheBuffer) {
    PlainUdp tunnel;
    QixUdp receiver;
    TunnelSettings settings(tunnel.port(), 1);
    const Bytes payload = pattern(20);
    ASSERT_TRUE(tunnel.send_to(receiver.port(), concat(kShortHeader, payload)));
    const QixUdp::Received got = receiver.receive(16);
    EXPECT_EQ(got.result, 16);
    EXPECT_EQ(got.data, Bytes(payload.begin(), payload.begin() + 16));
}

TEST(QixReceiveTest, NoFromLeavesTheAddressOut) {
    PlainUdp tunnel;
    QixUdp receiver;
    TunnelSettings settings(tunnel.port(), 0);
    ASSERT_TRUE(tunnel.send_to(receiver.port(), concat(kShortHeader, text("abc"))));
    char data[8] = {};
    EXPECT_EQ(qix_recvfrom(receiver.fd(), data, sizeof data, 0, nullptr, nullptr), 3);
    EXPECT_EQ(std::string(data, 3), "abc");
}

// An address buffer too small for a port is filled as far as the system
// fills it, and the header's port is not written past it.
TEST(QixReceiveTest, AShortFromBufferGetsNoPort) {
    PlainUdp tunnel;
    QixUdp receiver;
    TunnelSettings settings(tunnel.port(), 0);
    ASSERT_TRUE(tunnel.send_to(receiver.port(), concat(kShortHeader, text("abc"))));
    unsigned char from[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    int from_len = 2;
    char data[8] = {};
    EXPECT_EQ(qix_recvfrom(receiver.fd(), data, sizeof data, 0, reinterpret_cast<sockaddr*>(from), &from_len), 3);
    EXPECT_EQ(from[2], 0xAA);
    EXPECT_EQ(from[3], 0xAA);
}

// One refused receive. The null_ fields replace a pointer by null, and err is the errno expected.
struct RefusedReceive {
    const char* what;
    bool null_data;
    int length;
    bool null_from_length;
    int err;
};

// A refused call leaves the waiting datagram for the next one.
TEST(QixReceiveTest, RefusesBadLengthsAndBuffersAndConsumesNothing) {
    const RefusedReceive cases[] = {
        {"negative length", false, -1, false, EINVAL},
        {"length too large for the header", false, INT_MAX - 4, false, EMSGSIZE},
        {"no data", true, 8, false, EINVAL},
        {"from without its length", false, 8, true, EFAULT},
    };
    PlainUdp tunnel;
    QixUdp receiver;
    TunnelSettings settings(tunnel.port(), 0);
    ASSERT_TRUE(tunnel.send_to(receiver.port(), concat(kShortHeader, text("kept"))));
    ASSERT_TRUE(readable(receiver.fd(), 2000));
    for (const RefusedReceive& c : cases) {
        SCOPED_TRACE(c.what);
        char data[8] = {};
        sockaddr_in from{};
        int from_len = sizeof from;
        errno = 0;
        EXPECT_EQ(qix_recvfrom(receiver.fd(), c.null_data ? nullptr : data, c.length, 0,
                               reinterpret_cast<sockaddr*>(&from), c.null_from_length ? nullptr : &from_len),
                  QIX_SOCKET_ERROR);
        EXPECT_EQ(errno, c.err);
    }
    EXPECT_EQ(receiver.receive(8).data, text("kept"));
}

TEST(QixReceiveTest, AFailedReceiveGivesTheSystemErrorAndLogsIt) {
    TraceCapture trace;
    ASSERT_TRUE(trace.started());
    QixUdp receiver;
    uint32_t on = 1;
    ASSERT_EQ(qix_ioctl(receiver.fd(), QIX_FIONBIO, &on), 0);
    char data[8];
    errno = 0;
    EXPECT_EQ(qix_recvfrom(receiver.fd(), data, sizeof data, 0, nullptr, nullptr), QIX_SOCKET_ERROR);
    EXPECT_EQ(errno, EAGAIN);
    zel_commlib_log_stop();
    EXPECT_EQ(trace.count("recvfrom error, ret=-1, errno=-1"), 1U);
}

struct RoundTrip {
    int ssrc_flag;
    size_t payload;
};

// One qix socket sends, another receives as the tunnel; the receiver's buffer
// is exactly the payload's size, so the whole payload must arrive in it.
TEST(QixRoundTripTest, CarriesThePayloadAndTheAskedPort) {
    constexpr size_t kLargestUdpPayload = 65507;
    const RoundTrip cases[] = {
        {0, 10},
        {1, 10},
        {0, 0},
        {1, 0},
        {0, 1400},
        {1, 1400},
        {0, kLargestUdpPayload - 4},
        {1, kLargestUdpPayload - 8},
    };
    QixUdp sender;
    QixUdp receiver;
    const int buffer = 1 << 20;
    ASSERT_EQ(qix_set_sock_opt(receiver.fd(), QIX_SOL_SOCKET, QIX_SO_RCVBUF, &buffer, sizeof buffer), 0);
    for (const RoundTrip& c : cases) {
        SCOPED_TRACE(testing::Message() << "flag " << c.ssrc_flag << " payload " << c.payload);
        TunnelSettings settings(receiver.port(), c.ssrc_flag);
        const Bytes payload = pattern(c.payload);
        const int header = c.ssrc_flag != 0 ? QIX_HEADER_LONG : QIX_HEADER_SHORT;
        EXPECT_EQ(sender.send(payload, kAskedPort), static_cast<int>(c.payload) + header);
        const QixUdp::Received got = receiver.receive(static_cast<int>(c.payload));
        EXPECT_EQ(got.result, static_cast<int>(c.payload));
        EXPECT_TRUE(got.data == payload);
        EXPECT_EQ(ntohs(got.from.sin_port), kAskedPort);
        EXPECT_EQ(got.from.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    }
}

TEST(QixRoundTripTest, EachDatagramKeepsItsOwnPort) {
    QixUdp sender;
    QixUdp receiver;
    TunnelSettings settings(receiver.port(), 0);
    const uint16_t ports[] = {1, 80, 6000, 0x8001, 65535};
    for (uint16_t port : ports) {
        ASSERT_EQ(sender.send(text("p"), port), 5);
    }
    for (uint16_t port : ports) {
        const QixUdp::Received got = receiver.receive(8);
        EXPECT_EQ(got.result, 1);
        EXPECT_EQ(ntohs(got.from.sin_port), port);
    }
}

TEST(QixSettingsTest, KeepsThePortAndTheFlag) {
    EXPECT_EQ(qix_get_port(), 0);
    EXPECT_EQ(qix_get_ssrc_flag(), 0);
    {
        TunnelSettings settings(65535, -2);
        EXPECT_EQ(qix_get_port(), 65535);
        EXPECT_EQ(qix_get_ssrc_flag(), -2);
    }
    EXPECT_EQ(qix_get_port(), 0);
    EXPECT_EQ(qix_get_last_error(), 0);
    EXPECT_EQ(qix_get_tunnel_bufsize(), 0);
}

}  // namespace
