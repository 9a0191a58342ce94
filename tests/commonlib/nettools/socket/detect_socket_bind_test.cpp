// The bind walk of detection sockets over real, occupied ports. The ports
// are fixed, so this program holds a ctest lock.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "commonlib/nettools/socket/detect_socket.h"
#include "socket_test_util.h"
#include "support/trace_capture.h"

namespace {

TEST(DetectSocketBindTest, WalksOverOccupiedPorts) {
    const uint32_t local = htonl(kLoopback);
    // Three free ports in a row, the first two then taken by someone else.
    uint16_t base = 0;
    for (uint16_t p = 61000; p < 64000 && base == 0; p += 7) {
        Fd a(Bound(SOCK_STREAM, p)), b(Bound(SOCK_STREAM, p + 1)), c(Bound(SOCK_STREAM, p + 2));
        if (a.get() >= 0 && b.get() >= 0 && c.get() >= 0) base = p;
    }
    ASSERT_NE(0, base);
    Fd taken1(Bound(SOCK_STREAM, base));
    Fd taken2(Bound(SOCK_STREAM, base + 1));
    TraceCapture trace;
    // Stream sockets are not connected when created, so they can be bound.
    DetectSocketTCP s(local, htonl(kLoopback), 9);
    ASSERT_TRUE(s.create());
    s.set_start_port(base);
    ASSERT_EQ(0, s.bind());
    EXPECT_EQ(base + 2, s.get_bound_port());
    EXPECT_EQ(base + 2, PortOf(*s.get_sock_handle()));
    EXPECT_EQ(base + 3, s.get_start_port());
    EXPECT_EQ(2u, trace.count("[detect_start] bind_failed port="));
    // UDP sockets keep a next port of their own.
    DetectSocketUDP u(local, htonl(kLoopback), 9);
    EXPECT_EQ(60000, u.get_start_port());
}

TEST(DetectSocketBindTest, NextPortWrapsAt65000) {
    const uint32_t local = htonl(kLoopback);
    {
        Fd probe(Bound(SOCK_STREAM, 64999));
        ASSERT_GE(probe.get(), 0) << "port 64999 is taken";
    }
    DetectSocketTCP s(local, htonl(kLoopback), 9);
    ASSERT_TRUE(s.create());
    s.set_start_port(64999);
    ASSERT_EQ(0, s.bind());
    EXPECT_EQ(64999, s.get_bound_port());
    EXPECT_EQ(60000, s.get_start_port());
}

TEST(DetectSocketBindTest, SixteenRefusalsAndNoLocalAddress) {
    TraceCapture trace;
    DetectSocketUDP none;  // no local address
    none.set_peer_addr(kLoopback, 9);
    ASSERT_TRUE(none.create());
    EXPECT_EQ(-1, none.bind());
    EXPECT_EQ(1u, trace.count("localip is null"));
    // A datagram socket is connected to its peer when created, which binds
    // it already: all 16 tries fail, and the next port moves on past them.
    DetectSocketUDP udp(htonl(kLoopback), htonl(kLoopback), 9);
    ASSERT_TRUE(udp.create());
    udp.set_start_port(62000);
    EXPECT_EQ(-1, udp.bind());
    EXPECT_EQ(16u, trace.count("[detect_start] bind_failed port="));
    EXPECT_EQ(1u, trace.count("bind_failed port=62015 type=udp"));
    EXPECT_EQ(62016, udp.get_start_port());
}

}  // namespace
