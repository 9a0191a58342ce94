// Socket options and ioctls by their Winsock numbers.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <cerrno>
#include <cstring>

#include "platform/os_adapter/drem_internal.h"
#include "platform/os_adapter/drem_os.h"

using drem_detail::FailSock;

namespace {

// How a Winsock option value differs from the Linux one.
enum class Kind {
    Int,        // int (a BOOL for the flags)
    // A write passes the value on as given. If 8192 is set and lies within the system's limits,
    // Linux reports 16384 and the read returns 8192.
    BufSize,    // int; Linux reports twice the value set
    TimeoutMs,  // int milliseconds; Linux takes a timeval
    Linger,     // two u16 fields; Linux takes two ints
    Error,      // read only; value as a Winsock code
};

// One row ties a Winsock level and name to the Linux pair, and kind selects the value conversion
// in both directions.
struct OptionMap {
    int level;
    int name;
    int osLevel;
    int osName;
    Kind kind;
};

// Options missing from this table are refused with ENOPROTOOPT. A new row needs no other code if
// its value fits an existing Kind.
constexpr OptionMap kOptions[] = {
    {DREM_SOL_SOCKET, DREM_SO_REUSEADDR, SOL_SOCKET, SO_REUSEADDR, Kind::Int},
    {DREM_SOL_SOCKET, DREM_SO_KEEPALIVE, SOL_SOCKET, SO_KEEPALIVE, Kind::Int},
    {DREM_SOL_SOCKET, DREM_SO_BROADCAST, SOL_SOCKET, SO_BROADCAST, Kind::Int},
    {DREM_SOL_SOCKET, DREM_SO_LINGER, SOL_SOCKET, SO_LINGER, Kind::Linger},
    {DREM_SOL_SOCKET, DREM_SO_SNDBUF, SOL_SOCKET, SO_SNDBUF, Kind::BufSize},
    {DREM_SOL_SOCKET, DREM_SO_RCVBUF, SOL_SOCKET, SO_RCVBUF, Kind::BufSize},
    {DREM_SOL_SOCKET, DREM_SO_SNDTIMEO, SOL_SOCKET, SO_SNDTIMEO, Kind::TimeoutMs},
    {DREM_SOL_SOCKET, DREM_SO_RCVTIMEO, SOL_SOCKET, SO_RCVTIMEO, Kind::TimeoutMs},
    {DREM_SOL_SOCKET, DREM_SO_ERROR, SOL_SOCKET, SO_ERROR, Kind::Error},
    {DREM_IPPROTO_TCP, DREM_TCP_NODELAY, IPPROTO_TCP, TCP_NODELAY, Kind::Int},
    {DREM_IPPROTO_IP, DREM_IP_TOS, IPPROTO_IP, IP_TOS, Kind::Int},
    {DREM_IPPROTO_IP, DREM_IP_TTL, IPPROTO_IP, IP_TTL, Kind::Int},
};

// Copied to and from the caller's bytes as a block, so the field order and 16-bit widths must stay
// as they are.
struct WinsockLinger {
    uint16_t onoff;
    uint16_t seconds;
};

// Both numbers must match, because option names are unique only within a level.
const OptionMap* FindOption(int level, int name) {
    for (const OptionMap& o : kOptions) {
        if (o.level == level && o.name == name) return &o;
    }
    return nullptr;
}

// Winsock takes a one-byte BOOL for the flag options as well.
bool ReadIntValue(const void* val, int len, int* out) {
    // The value is copied with memcpy since the caller's pointer may not be aligned for an int.
    // Bytes beyond the first four are ignored.
    if (len >= static_cast<int>(sizeof(int))) {
        std::memcpy(out, val, sizeof(int));
        return true;
    }
    // Lengths of 1 to 3 use just the first byte, so the result lies between 0 and 255.
    if (len >= 1) {
        *out = *static_cast<const unsigned char*>(val);
        return true;
    }
    return false;
}

int SetOs(DREM_SOCKET fd, const OptionMap& o, const void* v, socklen_t n) {
    return ::setsockopt(fd, o.osLevel, o.osName, v, n) == 0 ? 0 : FailSock(errno);
}

}  // namespace

int DREM_SetSockOpt(DREM_SOCKET fd, int level, int name, const void* val, int len) {
    const OptionMap* o = FindOption(level, name);
    if (o == nullptr) return FailSock(ENOPROTOOPT);
    if (val == nullptr) return FailSock(EFAULT);
    switch (o->kind) {
        case Kind::Int:
        case Kind::BufSize: {
            int v = 0;
            if (!ReadIntValue(val, len, &v)) return FailSock(EFAULT);
            return SetOs(fd, *o, &v, sizeof v);
        }
        case Kind::TimeoutMs: {
            int ms = 0;
            if (!ReadIntValue(val, len, &ms) || len < static_cast<int>(sizeof(int))) return FailSock(EFAULT);
            if (ms < 0) ms = 0;
            const timeval tv{ms / 1000, static_cast<suseconds_t>((ms % 1000) * 1000)};
            return SetOs(fd, *o, &tv, sizeof tv);
        }
        case Kind::Linger: {
            if (len < static_cast<int>(sizeof(WinsockLinger))) return FailSock(EFAULT);
            WinsockLinger w{};
            std::memcpy(&w, val, sizeof w);
            const linger l{w.onoff != 0 ? 1 : 0, w.seconds};
            return SetOs(fd, *o, &l, sizeof l);
        }
        case Kind::Error:
            break;
    }
    return FailSock(ENOPROTOOPT);
}

// On success *len receives the number of bytes written; on failure neither val nor *len is
// changed.
int DREM_GetSockOpt(DREM_SOCKET fd, int level, int name, void* val, int* len) {
    const OptionMap* o = FindOption(level, name);
    if (o == nullptr) return FailSock(ENOPROTOOPT);
    if (val == nullptr || len == nullptr) return FailSock(EFAULT);
    if (o->kind == Kind::Linger) {
        // Linger is handled apart because its value is two 16-bit fields, not the single int that
        // the other kinds share.
        if (*len < static_cast<int>(sizeof(WinsockLinger))) return FailSock(EFAULT);
        linger l{};
        socklen_t n = sizeof l;
        if (::getsockopt(fd, o->osLevel, o->osName, &l, &n) != 0) return FailSock(errno);
        const WinsockLinger w{static_cast<uint16_t>(l.l_onoff != 0), static_cast<uint16_t>(l.l_linger)};
        std::memcpy(val, &w, sizeof w);
        *len = sizeof w;
        return 0;
    }
    // Reads need room for a whole int, even for flags that can be set with one byte.
    if (*len < static_cast<int>(sizeof(int))) return FailSock(EFAULT);
    int v = 0;
    if (o->kind == Kind::TimeoutMs) {
        timeval tv{};
        socklen_t n = sizeof tv;
        if (::getsockopt(fd, o->osLevel, o->osName, &tv, &n) != 0) return FailSock(errno);
        // The reverse of the write: 1 s and 500000 us give 1500. A socket without a time limit
        // gives 0.
        v = static_cast<int>(tv.tv_sec * 1000 + tv.tv_usec / 1000);
    } else {
        socklen_t n = sizeof v;
        if (::getsockopt(fd, o->osLevel, o->osName, &v, &n) != 0) return FailSock(errno);
        // Linux doubles a buffer size for its own bookkeeping and reports
        // the doubled figure; callers read back the usable size they set.
        if (o->kind == Kind::BufSize) v /= 2;
        // The option's value is itself an errno, so it is translated like a failed call's. Reading
        // it clears the pending error on the socket, so a second read normally gives 0.
        if (o->kind == Kind::Error) v = DREM_ErrnoToWsa(v);
    }
    std::memcpy(val, &v, sizeof v);
    *len = sizeof v;
    return 0;
}

int DREM_IoctlSocket(DREM_SOCKET fd, long cmd, unsigned long* arg) {
    if (arg == nullptr) return FailSock(EFAULT);
    if (cmd == DREM_FIONBIO) {
        // The current flags are read first because F_SETFL replaces the whole set; writing
        // O_NONBLOCK alone would clear flags such as O_APPEND.
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0) return FailSock(errno);
        const int wanted = *arg != 0 ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
        // The second system call is skipped when the socket is already in the wanted mode.
        if (wanted != flags && ::fcntl(fd, F_SETFL, wanted) != 0) return FailSock(errno);
        return 0;
    }
    if (cmd == DREM_FIONREAD) {
        // Linux writes an int here, while the caller's unsigned long is wider on 64-bit systems.
        // Passing arg directly would leave part of it unset.
        int pending = 0;
        if (::ioctl(fd, FIONREAD, &pending) != 0) return FailSock(errno);
        *arg = static_cast<unsigned long>(pending);
        return 0;
    }
    return FailSock(EINVAL);
}
