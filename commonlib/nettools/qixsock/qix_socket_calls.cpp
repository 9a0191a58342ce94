// The tunnel exports that pass straight through to the socket layer, and the
// operations on the Winsock-layout descriptor set.
#include <sys/time.h>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "commonlib/nettools/qixsock/qix_boundary.h"
#include "platform/os_adapter/drem_os.h"
#include "zel/qix.h"

// The host's set and the socket layer's set are the same record, so a set
// moves between them as one block.
static_assert(QIX_FD_SETSIZE == DREM_FD_SETSIZE);
// LayerSet copies sizeof bytes in both directions, so size, offsets and element width must all
// agree.
static_assert(sizeof(qix_fdset) == sizeof(DREM_FdSet));
static_assert(offsetof(qix_fdset, fd_count) == offsetof(DREM_FdSet, count));
static_assert(offsetof(qix_fdset, fd_array) == offsetof(DREM_FdSet, fds));
static_assert(sizeof(qix_fdset::fd_array[0]) == sizeof(DREM_FdSet::fds[0]));
static_assert(QIX_FIONBIO == DREM_FIONBIO && QIX_FIONREAD == DREM_FIONREAD);
// Levels and option names go to the layer untranslated, which works only while these values are
// equal.
static_assert(QIX_SOL_SOCKET == DREM_SOL_SOCKET && QIX_SO_ERROR == DREM_SO_ERROR);
static_assert(QIX_WSAEWOULDBLOCK == DREM_WSAEWOULDBLOCK && QIX_WSAEHOSTUNREACH == DREM_WSAEHOSTUNREACH);

namespace {

// A copy of a host's set for one socket-layer call; written back on demand.
class LayerSet {
public:
    explicit LayerSet(qix_fdset* host) : m_host(host) {
        if (host != nullptr) {
            std::memcpy(&m_set, host, sizeof m_set);
        }
    }
    DREM_FdSet* get() { return m_host != nullptr ? &m_set : nullptr; }
    void store() const {
        if (m_host != nullptr) {
            std::memcpy(m_host, &m_set, sizeof m_set);
        }
    }

private:
    qix_fdset* m_host;
    DREM_FdSet m_set{};
};

// Winsock commands are 32-bit: a host may hand them over sign-extended.
long layer_command(long command) {
    switch (static_cast<uint32_t>(command)) {
        case static_cast<uint32_t>(QIX_FIONBIO):
            return DREM_FIONBIO;
        case static_cast<uint32_t>(QIX_FIONREAD):
            return DREM_FIONREAD;
        default:
            return command;
    }
}

}  // namespace

int qix_socket(int family, int type, int protocol) {
    return qixsock::pass_through("qix_socket", [&] { return DREM_Socket(family, type, protocol); });
}

int qix_bind(int s, const struct sockaddr* addr, int length) {
    return qixsock::pass_through("qix_bind", [&] { return DREM_Bind(s, addr, length); });
}

int qix_close_socket(int s) {
    return qixsock::pass_through("qix_close_socket", [&] { return DREM_CloseSocket(s); });
}

int qix_ioctl(int s, long command, uint32_t* argument) {
    return qixsock::pass_through("qix_ioctl", [&] {
        unsigned long value = argument != nullptr ? *argument : 0;
        const int r = DREM_IoctlSocket(s, layer_command(command), argument != nullptr ? &value : nullptr);
        if (r == 0 && argument != nullptr) {
            *argument = static_cast<uint32_t>(value);
        }
        return r;
    });
}

int qix_get_sock_opt(int s, int level, int name, char* value, int* length) {
    return qixsock::pass_through("qix_get_sock_opt", [&] { return DREM_GetSockOpt(s, level, name, value, length); });
}

int qix_set_sock_opt(int s, int level, int name, const void* value, int length) {
    return qixsock::pass_through("qix_set_sock_opt", [&] { return DREM_SetSockOpt(s, level, name, value, length); });
}

int qix_select(int count, qix_fdset* read_set, qix_fdset* write_set, qix_fdset* error_set,
               const struct timeval* timeout) {
    return qixsock::pass_through("qix_select", [&] {
        LayerSet reads(read_set);
        LayerSet writes(write_set);
        LayerSet errors(error_set);
        DREM_TimeVal wait{};
        if (timeout != nullptr) {
            wait.sec = timeout->tv_sec;
            wait.usec = timeout->tv_usec;
        }
        const int ready =
            DREM_Select(count, reads.get(), writes.get(), errors.get(), timeout != nullptr ? &wait : nullptr);
        if (ready >= 0) {
            reads.store();
            writes.store();
            errors.store();
        }
        return ready;
    });
}

void qix_fd_zero(qix_fdset* set) {
    if (set != nullptr) {
        set->fd_count = 0;
    }
}

void qix_fd_set(int s, qix_fdset* set) {
    LayerSet layer(set);
    DREM_FD_SET(s, layer.get());
    layer.store();
}

int qix_fd_isset(int s, qix_fdset* set) {
    LayerSet layer(set);
    return DREM_FD_ISSET(s, layer.get());
}
