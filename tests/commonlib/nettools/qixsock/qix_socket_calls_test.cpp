// The pass-through exports with Winsock numbers: select over the
// Winsock-layout set, ioctl commands, socket options and their error codes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/time.h>
#include <chrono>
#include <functional>

#include "qix_test_sockets.h"

namespace {

qix_fdset set_of(std::initializer_list<int> fds) {
    qix_fdset set;
    qix_fd_zero(&set);
    for (int fd : fds) {
        qix_fd_set(fd, &set);
    }
    return set;
}

// Sends one datagram from a plain socket to port and waits until it is there.
void deliver(uint16_t port) {
    PlainUdp peer;
    ASSERT_TRUE(peer.send_to(port, {0xFF, 0x01, 0x00, 0x01}));
}

TEST(QixSelectTest, KeepsOnlyTheReadySocketsInEachSet) {
    QixUdp quiet;
    QixUdp busy;
    deliver(busy.port());
    qix_fdset reads = set_of({quiet.fd(), busy.fd()});
    qix_fdset writes = set_of({quiet.fd()});
    qix_fdset errors = set_of({quiet.fd(), busy.fd()});
    timeval wait{2, 0};
    EXPECT_EQ(qix_select(0, &reads, &writes, &errors, &wait), 2);
    EXPECT_EQ(reads.fd_count, 1U);
    EXPECT_EQ(qix_fd_isset(busy.fd(), &reads), 1);
    EXPECT_EQ(qix_fd_isset(quiet.fd(), &reads), 0);
    EXPECT_EQ(writes.fd_count, 1U);
    EXPECT_EQ(qix_fd_isset(quiet.fd(), &writes), 1);
    EXPECT_EQ(errors.fd_count, 0U);
}

TEST(QixSelectTest, NoTimeOutWaitsUntilASocketIsReady) {
    QixUdp busy;
    deliver(busy.port());
    qix_fdset reads = set_of({busy.fd()});
    EXPECT_EQ(qix_select(1, &reads, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(qix_fd_isset(busy.fd(), &reads), 1);
}

// The time-out is seconds and microseconds: 250 ms is neither cut to nothing
// nor stretched to seconds.
TEST(QixSelectTest, TimesOutWithEmptySets) {
    QixUdp quiet;
    qix_fdset reads = set_of({quiet.fd()});
    timeval wait{0, 250000};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(qix_select(0, &reads, nullptr, nullptr, &wait), 0);
    const auto spent = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(reads.fd_count, 0U);
    EXPECT_GE(spent, std::chrono::milliseconds(200));
    EXPECT_LT(spent, std::chrono::milliseconds(2000));
}

// The set holds descriptor numbers, not bits: one far past the C library's
// 1024 works the same.
TEST(QixSelectTest, TakesAnyDescriptorNumber) {
    QixUdp busy;
    const int high = fcntl(busy.fd(), F_DUPFD_CLOEXEC, 5000);
    ASSERT_GE(high, 5000);
    deliver(busy.port());
    qix_fdset reads = set_of({high});
    timeval wait{2, 0};
    EXPECT_EQ(qix_select(0, &reads, nullptr, nullptr, &wait), 1);
    EXPECT_EQ(qix_fd_isset(high, &reads), 1);
    EXPECT_EQ(qix_close_socket(high), 0);
}

TEST(QixSelectTest, FailsForAClosedHandleAndLeavesTheSets) {
    int closed = qix_socket(QIX_AF_INET, QIX_SOCK_DGRAM, 0);
    ASSERT_GE(closed, 0);
    ASSERT_EQ(qix_close_socket(closed), 0);
    qix_fdset reads = set_of({closed});
    timeval wait{0, 0};
    errno = 0;
    EXPECT_EQ(qix_select(0, &reads, nullptr, nullptr, &wait), QIX_SOCKET_ERROR);
    EXPECT_NE(errno, 0);
    EXPECT_EQ(qix_fd_isset(closed, &reads), 1);
}

TEST(QixSelectTest, RefusesANegativeTimeOut) {
    QixUdp quiet;
    qix_fdset reads = set_of({quiet.fd()});
    timeval wait{0, -1};
    errno = 0;
    EXPECT_EQ(qix_select(0, &reads, nullptr, nullptr, &wait), QIX_SOCKET_ERROR);
    EXPECT_EQ(errno, EINVAL);
}

bool non_blocking(int fd) {
    return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0;
}

// FIONBIO by its Winsock value, also as the sign-extended 32-bit long a
// ported host may pass.
TEST(QixIoctlTest, SwitchesNonBlockingModeBothWays) {
    const long commands[] = {QIX_FIONBIO, static_cast<long>(static_cast<int32_t>(0x8004667EU))};
    for (long command : commands) {
        SCOPED_TRACE(command);
        QixUdp s;
        uint32_t on = 1;
        ASSERT_EQ(qix_ioctl(s.fd(), command, &on), 0);
        EXPECT_TRUE(non_blocking(s.fd()));
        uint32_t off = 0;
        ASSERT_EQ(qix_ioctl(s.fd(), command, &off), 0);
        EXPECT_FALSE(non_blocking(s.fd()));
    }
}

// FIONREAD counts the waiting datagram with its header.
TEST(QixIoctlTest, ReportsTheBytesWaiting) {
    QixUdp s;
    uint32_t pending = 99;
    ASSERT_EQ(qix_ioctl(s.fd(), QIX_FIONREAD, &pending), 0);
    EXPECT_EQ(pending, 0U);
    deliver(s.port());
    ASSERT_TRUE(readable(s.fd(), 2000));
    ASSERT_EQ(qix_ioctl(s.fd(), QIX_FIONREAD, &pending), 0);
    EXPECT_EQ(pending, 4U);
}

// One row of the failure table. The call is stored rather than made at once, so that errno can be
// cleared right before it runs.
struct FailedCall {
    const char* what;
    std::function<int()> call;
    int err;
};

// Failures the socket layer finds itself as well as those of the system.
TEST(QixPassThroughTest, FailuresLeaveTheirCauseInErrno) {
    QixUdp s;
    uint32_t value = 1;
    int option = 0;
    int length = sizeof option;
    const sockaddr_in any = loopback(0);
    const auto* addr = reinterpret_cast<const sockaddr*>(&any);
    const FailedCall cases[] = {
        {"unknown family", [] { return qix_socket(99, QIX_SOCK_DGRAM, 0); }, EAFNOSUPPORT},
        {"unknown ioctl", [&] { return qix_ioctl(s.fd(), 0x1234, &value); }, EINVAL},
        {"ioctl without argument", [&] { return qix_ioctl(s.fd(), QIX_FIONBIO, nullptr); }, EFAULT},
        {"unknown option",
         [&] { return qix_get_sock_opt(s.fd(), QIX_SOL_SOCKET, 0x7777, reinterpret_cast<char*>(&option), &length); },
         ENOPROTOOPT},
        {"option without value", [&] { return qix_set_sock_opt(s.fd(), QIX_SOL_SOCKET, QIX_SO_RCVBUF, nullptr, 4); },
         EFAULT},
        {"bind twice", [&] { return qix_bind(s.fd(), addr, sizeof any); }, EINVAL},
        {"negative bind length", [&] { return qix_bind(s.fd(), addr, -1); }, EINVAL},
        {"close a closed handle", [] { return qix_close_socket(-1); }, EBADF},
    };
    for (const FailedCall& c : cases) {
        SCOPED_TRACE(c.what);
        errno = 0;
        EXPECT_EQ(c.call(), QIX_SOCKET_ERROR);
        EXPECT_EQ(errno, c.err);
    }
}

TEST(QixSockOptTest, SetsAndReadsOptionsByTheirWinsockNumbers) {
    QixUdp s;
    const int size = 65536;
    ASSERT_EQ(qix_set_sock_opt(s.fd(), QIX_SOL_SOCKET, QIX_SO_RCVBUF, &size, sizeof size), 0);
    int value = 0;
    int length = sizeof value;
    ASSERT_EQ(qix_get_sock_opt(s.fd(), QIX_SOL_SOCKET, QIX_SO_RCVBUF, reinterpret_cast<char*>(&value), &length), 0);
    EXPECT_EQ(value, size);
    EXPECT_EQ(length, static_cast<int>(sizeof value));
    const int tos = 0xB8;
    ASSERT_EQ(qix_set_sock_opt(s.fd(), QIX_IPPROTO_IP, QIX_IP_TOS, &tos, sizeof tos), 0);
    ASSERT_EQ(qix_get_sock_opt(s.fd(), QIX_IPPROTO_IP, QIX_IP_TOS, reinterpret_cast<char*>(&value), &length), 0);
    EXPECT_EQ(value, tos);
}

// A datagram refused by a closed port leaves the Winsock code of the refusal
// pending on the socket.
TEST(QixSockOptTest, ReportsAPendingErrorAsAWinsockCode) {
    uint16_t closed_port = 0;
    {
        PlainUdp gone;
        closed_port = gone.port();
    }
    QixUdp s;
    const sockaddr_in target = loopback(closed_port);
    ASSERT_EQ(connect(s.fd(), reinterpret_cast<const sockaddr*>(&target), sizeof target), 0);
    int pending = -1;
    int length = sizeof pending;
    ASSERT_EQ(qix_get_sock_opt(s.fd(), QIX_SOL_SOCKET, QIX_SO_ERROR, reinterpret_cast<char*>(&pending), &length), 0);
    EXPECT_EQ(pending, 0);
    TunnelSettings settings(closed_port, 0);
    ASSERT_EQ(s.send({'x'}, 6000), 5);
    ASSERT_TRUE(readable(s.fd(), 2000));
    ASSERT_EQ(qix_get_sock_opt(s.fd(), QIX_SOL_SOCKET, QIX_SO_ERROR, reinterpret_cast<char*>(&pending), &length), 0);
    EXPECT_EQ(pending, QIX_WSAECONNREFUSED);
}

}  // namespace
