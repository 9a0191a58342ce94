// errno to Winsock code translation and the thread's last socket error.
#include <cerrno>

#include "platform/os_adapter/drem_internal.h"
#include "platform/os_adapter/drem_os.h"

namespace {
thread_local int t_lastSocketErr = 0;
}

int DREM_ErrnoToWsa(int err) {
    switch (err) {
        case 0:
            return 0;
        case EINTR:
            return DREM_WSAEINTR;
        case EBADF:
            return DREM_WSAEBADF;
        case EACCES:
        case EPERM:
            return DREM_WSAEACCES;
        case EFAULT:
            return DREM_WSAEFAULT;
        case EINVAL:
            return DREM_WSAEINVAL;
        case EMFILE:
        case ENFILE:
            return DREM_WSAEMFILE;
        case EAGAIN:  // also EWOULDBLOCK
        case EINPROGRESS:
            return DREM_WSAEWOULDBLOCK;
        case EALREADY:
            return DREM_WSAEALREADY;
        case ENOTSOCK:
            return DREM_WSAENOTSOCK;
        case EMSGSIZE:
            return DREM_WSAEMSGSIZE;
        case EPROTOTYPE:
            return DREM_WSAEPROTOTYPE;
        case ENOPROTOOPT:
            return DREM_WSAENOPROTOOPT;
        case EPROTONOSUPPORT:
            return DREM_WSAEPROTONOSUPPORT;
        case EOPNOTSUPP:
            return DREM_WSAEOPNOTSUPP;
        case EAFNOSUPPORT:
            return DREM_WSAEAFNOSUPPORT;
        case EADDRINUSE:
            return DREM_WSAEADDRINUSE;
        case EADDRNOTAVAIL:
            return DREM_WSAEADDRNOTAVAIL;
        case ENETDOWN:
            return DREM_WSAENETDOWN;
        case ENETUNREACH:
            return DREM_WSAENETUNREACH;
        case ECONNABORTED:
            return DREM_WSAECONNABORTED;
        case ECONNRESET:
            return DREM_WSAECONNRESET;
        case ENOBUFS:
        case ENOMEM:
            return DREM_WSAENOBUFS;
        case EISCONN:
            return DREM_WSAEISCONN;
        // Linux reports a write to a connection the peer has gone from as a
        // broken pipe; callers treat that like a socket that is no longer
        // connected, which is what it is.
        case EPIPE:
        case ENOTCONN:
            return DREM_WSAENOTCONN;
        case ESHUTDOWN:
            return DREM_WSAESHUTDOWN;
        case ETIMEDOUT:
            return DREM_WSAETIMEDOUT;
        case ECONNREFUSED:
            return DREM_WSAECONNREFUSED;
        case EHOSTUNREACH:
        case EHOSTDOWN:
            return DREM_WSAEHOSTUNREACH;
        // Kept as it is, so that a log line still names the real cause.
        default:
            return err;
    }
}

int DREM_GetLastSocketErr() {
    return t_lastSocketErr;
}

void DREM_SetLastSocketErr(int wsaErr) {
    t_lastSocketErr = wsaErr;
}

void drem_detail::SetSockErrFromErrno(int err) {
    t_lastSocketErr = DREM_ErrnoToWsa(err);
}
