/*
 * Checks SocketDscp on real AF_INET sockets, reading IP_TOS back from the kernel and counting
 * trace messages to tell success from failure. Socket holds the descriptor for one case, so no
 * marking carries over to the next. A TraceCapture has to be running before the calls whose
 * messages are counted.
 */
#include "commonlib/nettools/dscp/socket_dscp.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/trace_capture.h"

namespace {

class Socket {
public:
    explicit Socket(int type) : fd_(socket(AF_INET, type, 0)) {}
    ~Socket() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    int fd() const { return fd_; }
    // Gives -1 when getsockopt fails, which no marking can equal, as a TOS byte is 0 to 255.
    int tos() const {
        int value = -1;
        socklen_t len = sizeof(value);
        return getsockopt(fd_, IPPROTO_IP, IP_TOS, &value, &len) == 0 ? value : -1;
    }

private:
    int fd_;
};

struct TypeCase {
    int type;
    int tos;
};

// The TOS byte each traffic type leaves on the socket, for TCP and UDP.
TEST(SocketDscpTest, MarksEachTrafficTypeWithItsTos) {
    // The DSCP is the upper six bits of the TOS byte: 0xB8 is 46 shifted left by two, 0x88 is 34,
    // 0xE0 is 56. Types 0 to 2 must write a real 0.
    const TypeCase cases[] = {{0, 0x00}, {1, 0x00}, {2, 0x00}, {3, 0x88}, {4, 0xB8}, {5, 0xE0}};
    for (int sockType : {SOCK_STREAM, SOCK_DGRAM}) {
        for (const TypeCase& c : cases) {
            SCOPED_TRACE(testing::Message() << "socket type " << sockType << " traffic type " << c.type);
            Socket s(sockType);
            ASSERT_GE(s.fd(), 0);
            // Start from a value no type gives, so a silent no-op shows.
            const int start = 0x04;
            ASSERT_EQ(setsockopt(s.fd(), IPPROTO_IP, IP_TOS, &start, sizeof(start)), 0);
            SocketDscp::instance().set_socket_dscp(s.fd(), c.type, nullptr);
            EXPECT_EQ(s.tos(), c.tos);
        }
    }
}

TEST(SocketDscpTest, TosTableMatchesTheMarking) {
    EXPECT_EQ(SocketDscp::get_tos_by_type(3), 0x88U);
    EXPECT_EQ(SocketDscp::get_tos_by_type(4), 0xB8U);
    EXPECT_EQ(SocketDscp::get_tos_by_type(5), 0xE0U);
    EXPECT_EQ(SocketDscp::get_tos_by_type(2), 0U);
    // A type out of range gives 0 here, while set_socket_dscp logs a failure for one.
    EXPECT_EQ(SocketDscp::get_tos_by_type(-1), 0U);
}

TEST(SocketDscpTest, ServerWithoutPortOrAddressIsDroppedAndTheSocketStillMarked) {
    TraceCapture trace;
    ASSERT_TRUE(trace.started());
    sockaddr_in noPort{};
    noPort.sin_family = AF_INET;
    noPort.sin_addr.s_addr = htonl(0x7F000001);
    sockaddr_in noAddr{};
    noAddr.sin_family = AF_INET;
    noAddr.sin_port = htons(5000);
    for (const sockaddr_in* server : {&noPort, &noAddr}) {
        Socket s(SOCK_STREAM);
        SocketDscp::instance().set_socket_dscp(s.fd(), 4, server);
        EXPECT_EQ(s.tos(), 0xB8);
    }
    EXPECT_EQ(trace.count("srv_addr isn't nullptr, but addr is zero"), 2U);
    EXPECT_EQ(trace.count("QOSAddSocketToFlow success."), 2U);
}

TEST(SocketDscpTest, BadSocketOrTypeIsLoggedNotACrash) {
    TraceCapture trace;
    ASSERT_TRUE(trace.started());
    SocketDscp::instance().set_socket_dscp(-1, 3, nullptr);
    const int closed = socket(AF_INET, SOCK_STREAM, 0);
    close(closed);
    // Has to run before the next Socket is made: the kernel hands out the lowest free descriptor,
    // so that socket could get this very number and make it valid again.
    SocketDscp::instance().set_socket_dscp(closed, 4, nullptr);
    Socket s(SOCK_STREAM);
    SocketDscp::instance().set_socket_dscp(s.fd(), 6, nullptr);
    EXPECT_EQ(trace.count("QOSAddSocketToFlow failed. err("), 3U);
    // EBADF as its Winsock code.
    EXPECT_EQ(trace.count("QOSAddSocketToFlow failed. err(10009)"), 2U);
}

}  // namespace
