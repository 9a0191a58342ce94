// Socket calls with BSD results and Winsock error codes.
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <cerrno>

#include "platform/os_adapter/drem_internal.h"
#include "platform/os_adapter/drem_os.h"

using drem_detail::FailSock;

namespace {

// Wraps the POSIX socket calls, converting families, flags and int lengths on the way in and errno
// values to Winsock codes on the way out. Failures detected here and those from the kernel both
// set the thread's last socket error. Connect, send and receive first offer the call to a scripted
// hook, while the datagram forms go straight to the system. Lengths are checked before they are
// cast to unsigned types.
constexpr int kWinsockMsgWaitAll = 0x8;

// MSG_OOB, MSG_PEEK and MSG_DONTROUTE share their values; MSG_WAITALL does
// not. Sending never raises SIGPIPE.
int ToOsFlags(int flags) {
    // Flags outside this mask are dropped without an error, apart from the one mapped below.
    int os = flags & (MSG_OOB | MSG_PEEK | MSG_DONTROUTE);
    if (flags & kWinsockMsgWaitAll) os |= MSG_WAITALL;
    return os;
}

// Call it directly on the system call's result, before anything else can change errno. The
// narrowing is harmless, as the count does not exceed the int length that was passed in.
int Result(ssize_t r) {
    if (r < 0) return FailSock(errno);
    return static_cast<int>(r);
}

// True means the length was rejected and the error is already set. Without this check, -1 would
// become a huge size_t.
bool BadLength(int len) {
    if (len >= 0) return false;
    DREM_SetLastSocketErr(DREM_WSAEINVAL);
    return true;
}

// socklen_t in/out through a Winsock int length.
bool LoadLen(const int* len, socklen_t* out) {
    // Winsock reports an unusable address length as a bad address, hence WSAEFAULT here and not
    // the WSAEINVAL of BadLength.
    if (len == nullptr || *len < 0) {
        DREM_SetLastSocketErr(DREM_WSAEFAULT);
        return false;
    }
    *out = static_cast<socklen_t>(*len);
    return true;
}

}  // namespace

DREM_SOCKET DREM_Socket(int family, int type, int protocol) {
    const int osFamily = drem_detail::ToOsFamily(family);
    if (osFamily < 0) return FailSock(EAFNOSUPPORT);
    // Comparing whole values also keeps out Linux flag bits such as SOCK_NONBLOCK, which could
    // otherwise ride along in type.
    if (type != DREM_SOCK_STREAM && type != DREM_SOCK_DGRAM && type != DREM_SOCK_RAW) return FailSock(ESOCKTNOSUPPORT);
    // Close-on-exec is set in the same call, so a program started by another thread at that moment
    // cannot inherit the socket.
    const int fd = ::socket(osFamily, type | SOCK_CLOEXEC, protocol);
    if (fd < 0) return FailSock(errno);
    return fd;
}

int DREM_Bind(DREM_SOCKET fd, const struct sockaddr* addr, int len) {
    if (BadLength(len)) return -1;
    return ::bind(fd, addr, static_cast<socklen_t>(len)) == 0 ? 0 : FailSock(errno);
}

int DREM_Listen(DREM_SOCKET fd, int backlog) {
    return ::listen(fd, backlog) == 0 ? 0 : FailSock(errno);
}

DREM_SOCKET DREM_Accept(DREM_SOCKET fd, struct sockaddr* addr, int* len) {
    socklen_t osLen = 0;
    // len matters only when an address is wanted; with a null addr it is ignored and may be null.
    if (addr != nullptr && !LoadLen(len, &osLen)) return -1;
    // The new descriptor does not inherit close-on-exec from the listening one, so it is asked for
    // again.
    const int c = ::accept4(fd, addr, addr != nullptr ? &osLen : nullptr, SOCK_CLOEXEC);
    if (c < 0) return FailSock(errno);
    // The kernel stores the full address size, which can be larger than the buffer when the
    // address was cut short.
    if (addr != nullptr) *len = static_cast<int>(osLen);
    return c;
}

int DREM_Connect(DREM_SOCKET fd, const struct sockaddr* addr, int len) {
    if (drem_detail::g_socketHooksSet.load(std::memory_order_relaxed)) {
        int r = 0;
        // The hook runs before the length check and receives only the descriptor, not the address.
        if (drem_detail::RunConnectHook(fd, &r)) return r;
    }
    if (BadLength(len)) return -1;
    return ::connect(fd, addr, static_cast<socklen_t>(len)) == 0 ? 0 : FailSock(errno);
}

int DREM_Send(DREM_SOCKET fd, const void* buf, int len, int flags) {
    if (drem_detail::g_socketHooksSet.load(std::memory_order_relaxed)) {
        int r = 0;
        if (drem_detail::RunSendHook(fd, buf, len, &r)) return r;
    }
    if (BadLength(len)) return -1;
    // With the signal suppressed, writing to a closed connection fails with EPIPE, which callers
    // see as DREM_WSAENOTCONN.
    return Result(::send(fd, buf, static_cast<size_t>(len), ToOsFlags(flags) | MSG_NOSIGNAL));
}

int DREM_SendV(DREM_SOCKET fd, const DREM_IoVec* iov, int count, int flags) {
    if (iov == nullptr || count <= 0 || count > DREM_IOV_MAX) {
        DREM_SetLastSocketErr(DREM_WSAEINVAL);
        return -1;
    }
    if (drem_detail::g_socketHooksSet.load(std::memory_order_relaxed)) {
        int r = 0;
        if (drem_detail::RunSendHook(fd, iov[0].base, iov[0].len, &r)) return r;
    }
    iovec os[DREM_IOV_MAX];
    for (int i = 0; i < count; ++i) {
        if (BadLength(iov[i].len)) return -1;
        os[i].iov_base = const_cast<void*>(iov[i].base);
        os[i].iov_len = static_cast<size_t>(iov[i].len);
    }
    msghdr msg{};
    msg.msg_iov = os;
    msg.msg_iovlen = static_cast<size_t>(count);
    return Result(::sendmsg(fd, &msg, ToOsFlags(flags) | MSG_NOSIGNAL));
}

int DREM_Recv(DREM_SOCKET fd, void* buf, int len, int flags) {
    if (drem_detail::g_socketHooksSet.load(std::memory_order_relaxed)) {
        int r = 0;
        if (drem_detail::RunRecvHook(fd, buf, len, &r)) return r;
    }
    if (BadLength(len)) return -1;
    // On a stream socket, 0 for a non-zero length means the peer has finished sending; it is not
    // an error.
    return Result(::recv(fd, buf, static_cast<size_t>(len), ToOsFlags(flags)));
}

int DREM_Sendto(DREM_SOCKET fd, const void* buf, int len, int flags, const struct sockaddr* to, int tolen) {
    // tolen must not be negative even when to is null, although it is then replaced by 0.
    if (BadLength(len) || BadLength(tolen)) return -1;
    return Result(::sendto(fd, buf, static_cast<size_t>(len), ToOsFlags(flags) | MSG_NOSIGNAL, to,
                           to != nullptr ? static_cast<socklen_t>(tolen) : 0));
}

int DREM_Recvfrom(DREM_SOCKET fd, void* buf, int len, int flags, struct sockaddr* from, int* fromlen) {
    if (BadLength(len)) return -1;
    socklen_t osLen = 0;
    if (from != nullptr && !LoadLen(fromlen, &osLen)) return -1;
    const ssize_t r =
        ::recvfrom(fd, buf, static_cast<size_t>(len), ToOsFlags(flags), from, from != nullptr ? &osLen : nullptr);
    if (r < 0) return FailSock(errno);
    if (from != nullptr) *fromlen = static_cast<int>(osLen);
    return static_cast<int>(r);
}

namespace {

// getsockname and getpeername share a signature, so one body handles the length conversion for
// both. Here len is required, unlike in DREM_Accept.
int AddressOf(int (*query)(int, sockaddr*, socklen_t*), DREM_SOCKET fd, struct sockaddr* addr, int* len) {
    socklen_t osLen = 0;
    if (!LoadLen(len, &osLen)) return -1;
    if (query(fd, addr, &osLen) != 0) return FailSock(errno);
    *len = static_cast<int>(osLen);
    return 0;
}

}  // namespace

int DREM_GetSockName(DREM_SOCKET fd, struct sockaddr* addr, int* len) {
    return AddressOf(::getsockname, fd, addr, len);
}

int DREM_GetPeerName(DREM_SOCKET fd, struct sockaddr* addr, int* len) {
    return AddressOf(::getpeername, fd, addr, len);
}

int DREM_Shutdown(DREM_SOCKET fd, int how) {
    // SD_RECEIVE, SD_SEND and SD_BOTH have the values of SHUT_RD, SHUT_WR and
    // SHUT_RDWR.
    if (how < DREM_SD_RECEIVE || how > DREM_SD_BOTH) return FailSock(EINVAL);
    // how goes through unchanged, since the range check has already limited it to the three shared
    // values.
    return ::shutdown(fd, how) == 0 ? 0 : FailSock(errno);
}

int DREM_CloseSocket(DREM_SOCKET fd) {
    // Linux releases the descriptor even when close reports EINTR, so
    // retrying could close a descriptor another thread just received.
    if (::close(fd) == 0 || errno == EINTR) return 0;
    return FailSock(errno);
}

int DREM_InitSocket() {
    // Nothing to start on POSIX. SIGPIPE is avoided per call (MSG_NOSIGNAL)
    // rather than by changing the host's signal disposition.
    return 0;
}
