// The socket layer against real loopback sockets: Winsock numbers in and out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "tests/platform/os_adapter/loopback.h"

using drem_test::BoundSocket;
using drem_test::ConnectedPair;
using drem_test::Loopback;
using drem_test::Sa;
using drem_test::Sock;

namespace {

// Waits for events on one handle, bounded by timeoutMs; the returned events.
short PollOne(int fd, short events, int timeoutMs) {
    // The third member is the result field and starts at 0, so nothing stale can be read back as
    // an event.
    DREM_PollFd p{fd, events, 0};
    const int r = DREM_Poll(&p, 1, timeoutMs);
    // A time-out (0) and a failed call (-1) both come back as 0 events, so callers can't tell the
    // two apart here.
    return r > 0 ? p.revents : 0;
}

// Linger switched on with a time of 0 makes the close drop the connection with a reset instead of
// the usual orderly end. The option has to be set before reset(), which closes the handle. A
// failing ASSERT returns from this helper only, and the calling test goes on.
void CloseWithReset(Sock& s) {
    const uint16_t onoffAndZero[2] = {1, 0};
    ASSERT_EQ(DREM_SetSockOpt(s.get(), DREM_SOL_SOCKET, DREM_SO_LINGER, onoffAndZero, sizeof onoffAndZero), 0);
    s.reset();
}

TEST(DremOsSocket, ReadableUdpSocketReportsRdNorm) {
    uint16_t rxPort = 0;
    uint16_t txPort = 0;
    Sock rx = BoundSocket(DREM_SOCK_DGRAM, &rxPort);
    Sock tx = BoundSocket(DREM_SOCK_DGRAM, &txPort);
    ASSERT_GE(rx.get(), 0);

    // Nothing has been sent yet and the time-out is 0, so the call has to return at once with no
    // ready entries.
    DREM_PollFd idle{rx.get(), DREM_POLLIN, 0};
    EXPECT_EQ(DREM_Poll(&idle, 1, 0), 0);

    const sockaddr_in to = Loopback(rxPort);
    ASSERT_EQ(DREM_Sendto(tx.get(), "ping", 4, 0, Sa(to), sizeof to), 4);
    DREM_PollFd p{rx.get(), DREM_POLLIN, 0};
    ASSERT_EQ(DREM_Poll(&p, 1, 2000), 1);
    // The test asks for DREM_POLLIN but expects exactly DREM_POLLRDNORM: only the bits that apply
    // to ordinary data may come back, not the whole requested mask.
    EXPECT_EQ(p.revents, DREM_POLLRDNORM);

    char buf[16];
    sockaddr_in from{};
    // The length goes in as the room available and comes out as the size of the address written,
    // 16 bytes for an IPv4 sockaddr_in.
    int fromLen = sizeof from;
    ASSERT_EQ(DREM_Recvfrom(rx.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen), 4);
    // The sender was bound before it sent, so its port is known and can be compared. sin_port is
    // in network byte order, hence ntohs.
    EXPECT_EQ(ntohs(from.sin_port), txPort);
    EXPECT_EQ(fromLen, 16);
}

TEST(DremOsSocket, ConnectedTcpSocketReportsWrNorm) {
    drem_test::TcpPair pair = ConnectedPair();
    ASSERT_GE(pair.server.get(), 0);
    // A new connection has an empty send buffer, so it is writable without any traffic from the
    // peer.
    EXPECT_EQ(PollOne(pair.client.get(), DREM_POLLWRNORM, 2000), DREM_POLLWRNORM);
    // Not readable until the peer sends.
    EXPECT_EQ(PollOne(pair.client.get(), DREM_POLLIN, 0), 0);
    ASSERT_EQ(DREM_Send(pair.server.get(), "x", 1, 0), 1);
    EXPECT_EQ(PollOne(pair.client.get(), DREM_POLLIN | DREM_POLLWRNORM, 2000), DREM_POLLRDNORM | DREM_POLLWRNORM);
}

// An orderly close by the peer has to wake a poll for input, and the read that follows reports the
// end of the stream as 0 bytes, not as an error.
TEST(DremOsSocket, PeerCloseIsSeen) {
    drem_test::TcpPair pair = ConnectedPair();
    ASSERT_GE(pair.server.get(), 0);
    pair.server.reset();
    const short ev = PollOne(pair.client.get(), DREM_POLLIN, 2000);
    // The close may show as readable, as a hang-up or as both; any of these is enough to make a
    // caller go and read.
    EXPECT_NE(ev & (DREM_POLLRDNORM | DREM_POLLHUP), 0) << ev;
    char buf[8];
    EXPECT_EQ(DREM_Recv(pair.client.get(), buf, sizeof buf, 0), 0);
}

// Counterpart of PeerCloseIsSeen: after a reset the read fails with -1 and a code, where an
// orderly close gives 0.
TEST(DremOsSocket, PeerResetGivesConnReset) {
    drem_test::TcpPair pair = ConnectedPair();
    ASSERT_GE(pair.server.get(), 0);
    CloseWithReset(pair.server);
    const short ev = PollOne(pair.client.get(), DREM_POLLIN, 2000);
    EXPECT_NE(ev & (DREM_POLLRDNORM | DREM_POLLHUP | DREM_POLLERR), 0) << ev;
    char buf[8];
    EXPECT_EQ(DREM_Recv(pair.client.get(), buf, sizeof buf, 0), -1);
    // The error is read straight after the failing call, before another socket call on this thread
    // can replace it.
    EXPECT_EQ(DREM_GetLastSocketErr(), DREM_WSAECONNRESET);
}

TEST(DremOsSocket, NonBlockingConnectToClosedPortIsRefused) {
    // A bound socket that does not listen holds the port, so nothing else
    // can start listening on it while the test runs.
    uint16_t port = 0;
    Sock holder = BoundSocket(DREM_SOCK_STREAM, &port);
    ASSERT_GE(holder.get(), 0);

    Sock s(DREM_Socket(DREM_AF_INET, DREM_SOCK_STREAM, DREM_IPPROTO_TCP));
    unsigned long on = 1;
    // The socket must be non-blocking before the connect, otherwise DREM_Connect would wait for
    // the outcome itself and the would-block result could not appear.
    ASSERT_EQ(DREM_IoctlSocket(s.get(), DREM_FIONBIO, &on), 0);
    const sockaddr_in a = Loopback(port);
    ASSERT_EQ(DREM_Connect(s.get(), Sa(a), sizeof a), -1);
    // POSIX calls a connect in progress EINPROGRESS; Winsock callers look for WSAEWOULDBLOCK, so
    // that is the code the layer has to give.
    EXPECT_EQ(DREM_GetLastSocketErr(), DREM_WSAEWOULDBLOCK);

    // The callers' way: select for writability with a zero time-out, then
    // read the pending error.
    int ready = 0;
    // Up to 200 rounds with a 10 ms sleep give the refusal about 2 seconds to arrive. The set is
    // built anew in each round because select overwrites it with its result.
    for (int i = 0; i < 200 && ready <= 0; ++i) {
        DREM_FdSet w;
        DREM_FD_ZERO(&w);
        DREM_FD_SET(s.get(), &w);
        const DREM_TimeVal zero{0, 0};
        ready = DREM_Select(s.get() + 1, nullptr, &w, nullptr, &zero);
        if (ready <= 0) DREM_SleepMs(10);
    }
    ASSERT_EQ(ready, 1);
    // Writable only means that the connect has finished. Whether it worked is in SO_ERROR, which
    // has to come back as a Winsock number too, in a 4-byte int.
    int err = 0;
    int len = sizeof err;
    ASSERT_EQ(DREM_GetSockOpt(s.get(), DREM_SOL_SOCKET, DREM_SO_ERROR, &err, &len), 0);
    EXPECT_EQ(err, DREM_WSAECONNREFUSED);
    EXPECT_EQ(len, 4);
}

// Written from a signal handler, so it is an atomic and the handler does nothing but add to it.
std::atomic<int> g_sigpipes{0};

void CountSigpipe(int) {
    g_sigpipes.fetch_add(1);
}

TEST(DremOsSocket, SendToClosedPeerRaisesNoSignal) {
    // The default action of SIGPIPE ends the process. With a counting handler in place, a signal
    // that slips through shows up as a failed check at the end instead.
    struct sigaction counting {};
    counting.sa_handler = CountSigpipe;
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGPIPE, &counting, &previous), 0);

    drem_test::TcpPair pair = ConnectedPair();
    ASSERT_GE(pair.server.get(), 0);
    pair.server.reset();
    // The first send may still be accepted; the peer answers it with a
    // reset, after which sending fails.
    int r = 0;
    // At most 100 sends with 5 ms between them, so about half a second for the reset to come back.
    for (int i = 0; i < 100; ++i) {
        r = DREM_Send(pair.client.get(), "data", 4, 0);
        if (r < 0) break;
        DREM_SleepMs(5);
    }
    // The handler is put back before the checks below, because a failing ASSERT leaves the test at
    // once and would skip it.
    const int err = DREM_GetLastSocketErr();
    ::sigaction(SIGPIPE, &previous, nullptr);
    ASSERT_EQ(r, -1);
    EXPECT_TRUE(err == DREM_WSAECONNRESET || err == DREM_WSAENOTCONN) << err;
    EXPECT_EQ(g_sigpipes.load(), 0);
}

// The system's fd_set covers descriptors below FD_SETSIZE, 1024 on Linux. DREM_FdSet must not
// share that bound, so the test puts a connected socket at descriptor 1500.
TEST(DremOsSocket, SelectWorksAboveDescriptor1024) {
    constexpr int kHigh = 1500;
    rlimit lim{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
    // dup2 refuses a target at or above the soft limit, so the limit must be greater than 1500. It
    // is raised to 1600, or to the hard limit if that is lower, and stays raised for the rest of
    // the process.
    if (lim.rlim_cur <= kHigh) {
        lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, kHigh + 100);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
    }
    // dup2 silently closes a target that is already open, so the number must be free. F_GETFD
    // fails on a descriptor that isn't open.
    ASSERT_LT(::fcntl(kHigh, F_GETFD), 0) << "descriptor in use";

    drem_test::TcpPair pair = ConnectedPair();
    ASSERT_GE(pair.server.get(), 0);
    // Both descriptors now refer to the same connection. pair.client still owns the original and
    // high owns the copy, so each is closed once.
    ASSERT_EQ(::dup2(pair.client.get(), kHigh), kHigh);
    Sock high(kHigh);

    DREM_FdSet r;
    DREM_FdSet w;
    DREM_FD_ZERO(&r);
    DREM_FD_ZERO(&w);
    DREM_FD_SET(kHigh, &r);
    DREM_FD_SET(kHigh, &w);
    const DREM_TimeVal zero{0, 0};
    // The handle is in both sets, but only writing is possible, so the count is 1 and the handle
    // must be gone from the read set afterwards.
    EXPECT_EQ(DREM_Select(kHigh + 1, &r, &w, nullptr, &zero), 1);
    EXPECT_EQ(DREM_FD_ISSET(kHigh, &w), 1);
    EXPECT_EQ(DREM_FD_ISSET(kHigh, &r), 0);

    ASSERT_EQ(DREM_Send(pair.server.get(), "x", 1, 0), 1);
    // The previous call took the handle out of r, so it is added again. The write set is left out
    // this time: the socket is writable, and the call would return for that reason alone.
    DREM_FD_ZERO(&r);
    DREM_FD_SET(kHigh, &r);
    const DREM_TimeVal twoSeconds{2, 0};
    EXPECT_EQ(DREM_Select(kHigh + 1, &r, nullptr, nullptr, &twoSeconds), 1);
    EXPECT_EQ(DREM_FD_ISSET(kHigh, &r), 1);
}

TEST(DremOsSocket, SelectTimesOutOnIdleSocket) {
    uint16_t port = 0;
    Sock s = BoundSocket(DREM_SOCK_DGRAM, &port);
    DREM_FdSet r;
    DREM_FD_ZERO(&r);
    DREM_FD_SET(s.get(), &r);
    // The second field is in microseconds: 20000 is 20 ms.
    const DREM_TimeVal t{0, 20000};
    const uint64_t start = DREM_GetSysRunTimeEx();
    // The first argument is 0 although the set holds a handle. Winsock ignores that argument, and
    // callers written for it may pass anything.
    EXPECT_EQ(DREM_Select(0, &r, nullptr, nullptr, &t), 0);
    // The bound is 19, which leaves 1 ms of slack under the 20 ms asked for.
    EXPECT_GE(DREM_GetSysRunTimeEx() - start, 19U);
    // A time-out has to leave the set empty, so that a caller who tests membership without looking
    // at the result sees nothing ready.
    EXPECT_EQ(r.count, 0U);
}

TEST(DremOsSocket, PollSkipsFreeEntriesAndFlagsClosedHandles) {
    // A negative handle marks a free entry. With all three free the call simply waits out its 10
    // ms and returns 0.
    DREM_PollFd free[3] = {{-1, DREM_POLLIN, 0}, {-1, DREM_POLLIN, 0}, {-1, DREM_POLLOUT, 0}};
    EXPECT_EQ(DREM_Poll(free, 3, 10), 0);

    int closedFd = 0;
    {
        // The inner scope closes the socket and leaves only its number. Nothing may open a
        // descriptor before the poll below, or the number could be in use again.
        uint16_t port = 0;
        Sock s = BoundSocket(DREM_SOCK_DGRAM, &port);
        closedFd = s.get();
    }
    ASSERT_LT(::fcntl(closedFd, F_GETFD), 0);
    DREM_PollFd p{closedFd, DREM_POLLIN, 0};
    // A closed handle counts as a ready entry with DREM_POLLNVAL set; the call as a whole does not
    // fail.
    EXPECT_EQ(DREM_Poll(&p, 1, 0), 1);
    EXPECT_EQ(p.revents, DREM_POLLNVAL);
}

TEST(DremOsSocket, NonBlockingRecvWouldBlockAndFionreadCounts) {
    drem_test::TcpPair pair = ConnectedPair();
    ASSERT_GE(pair.server.get(), 0);
    unsigned long on = 1;
    // Without this the first DREM_Recv would block for good, as the server has sent nothing yet.
    ASSERT_EQ(DREM_IoctlSocket(pair.client.get(), DREM_FIONBIO, &on), 0);
    char buf[32];
    EXPECT_EQ(DREM_Recv(pair.client.get(), buf, sizeof buf, 0), -1);
    EXPECT_EQ(DREM_GetLastSocketErr(), DREM_WSAEWOULDBLOCK);

    ASSERT_EQ(DREM_Send(pair.server.get(), "hello", 5, 0), 5);
    // Waits until the bytes have arrived; asking for the count earlier could give 0.
    ASSERT_NE(PollOne(pair.client.get(), DREM_POLLIN, 2000), 0);
    unsigned long pending = 0;
    ASSERT_EQ(DREM_IoctlSocket(pair.client.get(), DREM_FIONREAD, &pending), 0);
    // The kernel's FIONREAD writes an int while this argument is an unsigned long, so the whole
    // wider value has to read as 5.
    EXPECT_EQ(pending, 5UL);

    unsigned long off = 0;
    ASSERT_EQ(DREM_IoctlSocket(pair.client.get(), DREM_FIONBIO, &off), 0);
    // Asks the kernel directly, so the check doesn't depend on the layer's own idea of the mode.
    EXPECT_EQ(::fcntl(pair.client.get(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(DREM_IoctlSocket(pair.client.get(), 0x1234, &off), -1);
    EXPECT_EQ(DREM_GetLastSocketErr(), DREM_WSAEINVAL);
}

// One row of the option table: level and option name in the layer's own numbers, and the value to
// set and read back.
struct IntOption {
    int level;
    int name;
    int value;
};

TEST(DremOsSocket, IntOptionsReadBackWhatWasSet) {
    const IntOption cases[] = {
        {DREM_SOL_SOCKET, DREM_SO_REUSEADDR, 1},
        {DREM_SOL_SOCKET, DREM_SO_KEEPALIVE, 1},
        {DREM_SOL_SOCKET, DREM_SO_SNDBUF, 65536},
        {DREM_SOL_SOCKET, DREM_SO_RCVBUF, 65536},
        {DREM_SOL_SOCKET, DREM_SO_SNDTIMEO, 1500},
        {DREM_SOL_SOCKET, DREM_SO_RCVTIMEO, 200},  // whole ticks of any kernel HZ
        {DREM_IPPROTO_TCP, DREM_TCP_NODELAY, 1},
        {DREM_IPPROTO_IP, DREM_IP_TOS, 0x28},
        {DREM_IPPROTO_IP, DREM_IP_TTL, 33},
    };
    // One socket serves all rows, so the options pile up on it and must not disturb each other.
    Sock s(DREM_Socket(DREM_AF_INET, DREM_SOCK_STREAM, DREM_IPPROTO_TCP));
    for (const IntOption& c : cases) {
        SCOPED_TRACE(testing::Message() << "level " << c.level << " option 0x" << std::hex << c.name);
        EXPECT_EQ(DREM_SetSockOpt(s.get(), c.level, c.name, &c.value, sizeof c.value), 0);
        int v = -1;
        int len = sizeof v;
        ASSERT_EQ(DREM_GetSockOpt(s.get(), c.level, c.name, &v, &len), 0);
        // Guards the table: a row with value 0 would prove little, since many options read 0
        // before they are set.
        EXPECT_NE(c.value, 0);
        // For on/off options only zero or non-zero has a meaning, so the exact number read back is
        // left open.
        if (c.name == DREM_SO_REUSEADDR || c.name == DREM_SO_KEEPALIVE || c.name == DREM_TCP_NODELAY) {
            EXPECT_NE(v, 0);
        } else {
            // The other values must return unchanged although Linux keeps them differently. It
            // doubles buffer sizes, so 65536 is reported as 131072 and has to be halved. It holds
            // time-outs as a timeval, so 1500 ms becomes 1 s and 500000 us and has to be put
            // together again.
            EXPECT_EQ(v, c.value);
        }
        EXPECT_EQ(len, 4);
    }
    // The pending error of a healthy socket is 0 and it cannot be set.
    int err = -1;
    int len = sizeof err;
    EXPECT_EQ(DREM_GetSockOpt(s.get(), DREM_SOL_SOCKET, DREM_SO_ERROR, &err, &len), 0);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(DREM_SetSockOpt(s.get(), DREM_SOL_SOCKET, DREM_SO_ERROR, &err, sizeof err), -1);
}

// Linux refuses TCP_NODELAY with less than a whole int, so the layer has to widen a single byte
// before passing it on.
TEST(DremOsSocket, OneByteBoolIsAcceptedForNoDelay) {
    Sock s(DREM_Socket(DREM_AF_INET, DREM_SOCK_STREAM, DREM_IPPROTO_TCP));
    const char on = 1;
    ASSERT_EQ(DREM_SetSockOpt(s.get(), DREM_IPPROTO_TCP, DREM_TCP_NODELAY, &on, 1), 0);
    int v = 0;
    int len = sizeof v;
    ASSERT_EQ(DREM_GetSockOpt(s.get(), DREM_IPPROTO_TCP, DREM_TCP_NODELAY, &v, &len), 0);
    EXPECT_NE(v, 0);
}

TEST(DremOsSocket, BadOptionCallsFailWithWinsockCodes) {
    Sock s(DREM_Socket(DREM_AF_INET, DREM_SOCK_STREAM, DREM_IPPROTO_TCP));
    int v = 1;
    int len = sizeof v;
    // Each failing call is followed at once by its error check, since the next failure replaces
    // the code.
    EXPECT_EQ(DREM_SetSockOpt(s.get(), DREM_SOL_SOCKET, 0x7777, &v, sizeof v), -1);
    EXPECT_EQ(DREM_GetLastSocketErr(), DREM_WSAENOPROTOOPT);
    EXPECT_EQ(DREM_GetSockOpt(s.get(), 99, DREM_SO_SNDBUF, &v, &len), -1);
    EXPECT_EQ(DREM_GetLastSocketErr(), DREM_WSAENOPROTOOPT);
    // Two bytes can't hold an int. Linux would cut the value short and succeed; here the call must
    // fail with DREM_WSAEFAULT.
    len = 2;
    EXPECT_EQ(DREM_GetSockOpt(s.get(), DREM_SOL_SOCKET, DREM_SO_SNDBUF, &v, &len), -1);
    EXPECT_EQ(DREM_GetLastSocketErr(), DREM_WSAEFAULT);
    EXPECT_EQ(DREM_SetSockOpt(-1, DREM_SOL_SOCKET, DREM_SO_SNDBUF, &v, sizeof v), -1);
    EXPECT_EQ(DREM_GetLastSocketErr(), DREM_WSAEBADF);
}

// Winsock's linger is two 16-bit fields, 4 bytes in all, where the POSIX struct has two ints. The
// layer has to convert in both directions, so {1, 7} must come back as 1 and 7.
TEST(DremOsSocket, LingerTakesWinsockLayout) {
    Sock s(DREM_Socket(DREM_AF_INET, DREM_SOCK_STREAM, DREM_IPPROTO_TCP));
    const uint16_t set[2] = {1, 7};
    ASSERT_EQ(DREM_SetSockOpt(s.get(), DREM_SOL_SOCKET, DREM_SO_LINGER, set, sizeof set), 0);
    uint16_t got[2] = {0, 0};
    int len = sizeof got;
    ASSERT_EQ(DREM_GetSockOpt(s.get(), DREM_SOL_SOCKET, DREM_SO_LINGER, got, &len), 0);
    EXPECT_EQ(got[0], 1);
    EXPECT_EQ(got[1], 7);
}

TEST(DremOsSocket, ErrorsAreWinsockCodesPerThread) {
    EXPECT_EQ(DREM_Socket(7, DREM_SOCK_STREAM, 0), -1);
    EXPECT_EQ(DREM_GetLastSocketErr(), DREM_WSAEAFNOSUPPORT);
    char buf[4];
    EXPECT_EQ(DREM_Recv(-1, buf, sizeof buf, 0), -1);
    EXPECT_EQ(DREM_GetLastSocketErr(), DREM_WSAEBADF);

    // A not-connected stream socket.
    Sock s(DREM_Socket(DREM_AF_INET, DREM_SOCK_STREAM, DREM_IPPROTO_TCP));
    // Linux answers this send with EPIPE, for which Winsock has no number, so it has to come out
    // as not connected.
    EXPECT_EQ(DREM_Send(s.get(), "x", 1, 0), -1);
    const int mine = DREM_GetLastSocketErr();
    EXPECT_EQ(mine, DREM_WSAENOTCONN);

    int other = -1;
    // The new thread has made no failing call, so it sees 0. The check after it shows that this
    // thread's own code is still there.
    std::thread([&] { other = DREM_GetLastSocketErr(); }).join();
    EXPECT_EQ(other, 0);
    EXPECT_EQ(DREM_GetLastSocketErr(), mine);
}

TEST(DremOsSocket, BoundAddressIsReported) {
    uint16_t port = 0;
    Sock s = BoundSocket(DREM_SOCK_DGRAM, &port);
    EXPECT_NE(port, 0);
    sockaddr_in a{};
    // In and out, as with DREM_Recvfrom: room available on the way in, 16 on return.
    int len = sizeof a;
    ASSERT_EQ(DREM_GetSockName(s.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
    EXPECT_EQ(a.sin_family, DREM_AF_INET);
    EXPECT_EQ(a.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(len, 16);

    uint16_t otherPort = 0;
    // This socket already has an address of its own, so a second bind fails for that reason and
    // not because the port is taken. Only the unbound socket further down runs into the port
    // conflict.
    Sock busy = BoundSocket(DREM_SOCK_DGRAM, &otherPort);
    const sockaddr_in same = Loopback(port);
    EXPECT_EQ(DREM_Bind(busy.get(), Sa(same), sizeof same), -1);
    EXPECT_EQ(DREM_GetLastSocketErr(), DREM_WSAEINVAL);  // already bound
    Sock fresh(DREM_Socket(DREM_AF_INET, DREM_SOCK_DGRAM, DREM_IPPROTO_UDP));
    EXPECT_EQ(DREM_Bind(fresh.get(), Sa(same), sizeof same), -1);
    EXPECT_EQ(DREM_GetLastSocketErr(), DREM_WSAEADDRINUSE);
}

// Raw sockets need root or the CAP_NET_RAW capability on Linux; without either this test fails and
// prints the code.
TEST(DremOsSocket, RawIcmpSocketOpensAsRoot) {
    Sock s(DREM_Socket(DREM_AF_INET, DREM_SOCK_RAW, DREM_IPPROTO_ICMP));
    EXPECT_GE(s.get(), 0) << DREM_GetLastSocketErr();
}

// Checks the close-on-exec flag itself and starts no child process.
TEST(DremOsSocket, SocketsAreNotInheritedByChildren) {
    Sock s(DREM_Socket(DREM_AF_INET, DREM_SOCK_DGRAM, DREM_IPPROTO_UDP));
    EXPECT_NE(::fcntl(s.get(), F_GETFD) & FD_CLOEXEC, 0);
}

}  // namespace

namespace {

// Reads n bytes from a blocking stream socket, bounded by 2 s per wait.
std::string ReadExactly(int fd, size_t n) {
    std::string out;
    char buf[4096];
    while (out.size() < n) {
        if (PollOne(fd, DREM_POLLIN, 2000) == 0) break;
        const int r = DREM_Recv(fd, buf, static_cast<int>(std::min(sizeof buf, n - out.size())), 0);
        if (r <= 0) break;
        out.append(buf, static_cast<size_t>(r));
    }
    return out;
}

}  // namespace

TEST(DremOsSocket, GatheredSendCarriesTheBuffersInOrder) {
    drem_test::TcpPair pair = ConnectedPair();
    ASSERT_GE(pair.server.get(), 0);
    const std::string a = "first|";
    const std::string b(3000, 'b');
    const std::string c = "|last";
    const DREM_IoVec iov[3] = {{a.data(), static_cast<int>(a.size())},
                               {b.data(), static_cast<int>(b.size())},
                               {c.data(), static_cast<int>(c.size())}};
    const int total = static_cast<int>(a.size() + b.size() + c.size());
    ASSERT_EQ(DREM_SendV(pair.client.get(), iov, 3, 0), total);
    EXPECT_EQ(ReadExactly(pair.server.get(), static_cast<size_t>(total)), a + b + c);
}

TEST(DremOsSocket, GatheredSendRefusesBadArgumentsAndRaisesNoSignal) {
    drem_test::TcpPair pair = ConnectedPair();
    ASSERT_GE(pair.server.get(), 0);
    const DREM_IoVec one{"x", 1};
    EXPECT_EQ(DREM_SendV(pair.client.get(), nullptr, 1, 0), -1);
    EXPECT_EQ(DREM_GetLastSocketErr(), DREM_WSAEINVAL);
    EXPECT_EQ(DREM_SendV(pair.client.get(), &one, 0, 0), -1);
    EXPECT_EQ(DREM_SendV(pair.client.get(), &one, DREM_IOV_MAX + 1, 0), -1);
    const DREM_IoVec negative{"x", -1};
    EXPECT_EQ(DREM_SendV(pair.client.get(), &negative, 1, 0), -1);
    EXPECT_EQ(DREM_GetLastSocketErr(), DREM_WSAEINVAL);

    // A peer that is gone: an error, not SIGPIPE.
    CloseWithReset(pair.server);
    PollOne(pair.client.get(), DREM_POLLIN, 2000);
    int r = 0;
    for (int i = 0; i < 3 && r >= 0; ++i) r = DREM_SendV(pair.client.get(), &one, 1, 0);
    EXPECT_EQ(r, -1);
}

TEST(DremOsSocket, WakeUpEndsAPollAndStaysReadableUntilCleared) {
    const int wake = DREM_WakeCreate();
    ASSERT_GE(wake, 0);
    EXPECT_EQ(PollOne(wake, DREM_POLLIN, 0), 0);
    DREM_WakeSignal(wake);
    DREM_WakeSignal(wake);
    EXPECT_NE(PollOne(wake, DREM_POLLIN, 0) & DREM_POLLRDNORM, 0);
    EXPECT_NE(PollOne(wake, DREM_POLLIN, 0) & DREM_POLLRDNORM, 0);
    DREM_WakeClear(wake);
    EXPECT_EQ(PollOne(wake, DREM_POLLIN, 0), 0);
    DREM_WakeClear(wake);  // nothing to clear: no block, no harm

    // A signal from another thread ends a long wait.
    std::thread signaller([wake] { DREM_WakeSignal(wake); });
    EXPECT_NE(PollOne(wake, DREM_POLLIN, 5000) & DREM_POLLRDNORM, 0);
    signaller.join();
    DREM_WakeClose(wake);
    DREM_WakeSignal(-1);
    DREM_WakeClear(-1);
    DREM_WakeClose(-1);
}
