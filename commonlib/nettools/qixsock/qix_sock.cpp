// Tunnel datagrams: the header goes on in qix_sendto and comes off in
// qix_recvfrom; the tunnel port and the SSRC flag they use.
#include <netinet/in.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>

#include "commonlib/commlib_trace.h"
#include "commonlib/nettools/qixsock/qix_boundary.h"
#include "commonlib/nettools/qixsock/qix_datagram.h"
#include "platform/os_adapter/drem_os.h"
#include "platform/vardex/vardex.h"
#include "zel/qix.h"

using qixsock::ErrnoKeeper;

namespace {

// Set once by the host before its sockets run; read on every datagram.
std::atomic<uint16_t> g_tunnel_port{0};
std::atomic<int> g_ssrc_flag{0};

const char* const kSecureError = "secure function return error";

// A datagram's bytes in tagged memory; received ones are wiped before they
// go back.
class DatagramBlock {
public:
    DatagramBlock(int size, bool wipe)
        : m_data(static_cast<uint8_t*>(DREM_MALLOC(static_cast<size_t>(size)))), m_size(size), m_wipe(wipe) {}
    ~DatagramBlock() {
        if (m_data == nullptr) {
            return;
        }
        if (m_wipe) {
            memset_s(m_data, static_cast<rsize_t>(m_size), 0, static_cast<rsize_t>(m_size));
        }
        DREM_FREE(m_data);
    }
    DatagramBlock(const DatagramBlock&) = delete;
    DatagramBlock& operator=(const DatagramBlock&) = delete;

    uint8_t* data() const { return m_data; }
    int size() const { return m_size; }

private:
    uint8_t* m_data;
    int m_size;
    bool m_wipe;
};

int refuse(int err) {
    errno = err;
    return QIX_SOCKET_ERROR;
}

int send_datagram(int s, const char* data, int length, int flags, const sockaddr* to, int to_length) {
    static const char* const kFunc = "qix_sendto";
    if (to == nullptr || to_length < static_cast<int>(sizeof(sockaddr_in))) {
        ZEL_TRACE(0, kFunc, "invalid dest addr, addr=%p, len=%d", static_cast<const void*>(to), to_length);
        return refuse(EFAULT);
    }
    const bool long_header = g_ssrc_flag.load(std::memory_order_relaxed) != 0;
    const int header = qixsock::header_size(long_header);
    if (length < 0 || length > INT_MAX - header || (data == nullptr && length > 0)) {
        ZEL_TRACE(0, kFunc, "invalid data, data=%p, len=%d", static_cast<const void*>(data), length);
        return refuse(length < 0 || data == nullptr ? EINVAL : EMSGSIZE);
    }

    // The caller's address stays as it is: the datagram goes to the tunnel
    // at that address, and the port it named travels in the header.
    sockaddr_in dest{};
    std::memcpy(&dest, to, sizeof dest);
    const uint16_t wanted_port = dest.sin_port;
    dest.sin_port = htons(g_tunnel_port.load(std::memory_order_relaxed));

    DatagramBlock block(length + header, false);
    if (block.data() == nullptr) {
        ZEL_TRACE(0, kFunc, "malloc failed size=%d", block.size());
        return 0;
    }
    qixsock::write_header(block.data(), wanted_port, long_header);
    if (length > 0 &&
        memcpy_s(block.data() + header, static_cast<rsize_t>(length), data, static_cast<rsize_t>(length)) != 0) {
        ZEL_TRACE(0, kFunc, "%s", kSecureError);
    }
    return qixsock::call_os([&] {
        return DREM_Sendto(s, block.data(), block.size(), flags, reinterpret_cast<const sockaddr*>(&dest),
                           static_cast<int>(sizeof dest));
    });
}

// Puts the header's port where a socket address keeps its port, when the
// caller's buffer reaches that far.
void report_port(sockaddr* from, int from_room, uint16_t port_net) {
    constexpr int kPortEnd = static_cast<int>(offsetof(sockaddr_in, sin_port) + sizeof(in_port_t));
    if (from != nullptr && from_room >= kPortEnd) {
        std::memcpy(reinterpret_cast<char*>(from) + offsetof(sockaddr_in, sin_port), &port_net, sizeof port_net);
    }
}

int receive_datagram(int s, char* data, int length, int flags, sockaddr* from, int* from_length) {
    static const char* const kFunc = "qix_recvfrom";
    if (length < 0 || length > INT_MAX - qixsock::kLongHeader || (data == nullptr && length > 0)) {
        ZEL_TRACE(0, kFunc, "invalid data, data=%p, len=%d", static_cast<void*>(data), length);
        return refuse(length < 0 || data == nullptr ? EINVAL : EMSGSIZE);
    }
    if (from != nullptr && from_length == nullptr) {
        ZEL_TRACE(0, kFunc, "invalid from len");
        return refuse(EFAULT);
    }

    // Room for the header the sender side writes, so that a payload of
    // length bytes arrives whole.
    const bool long_header = g_ssrc_flag.load(std::memory_order_relaxed) != 0;
    DatagramBlock block(length + qixsock::header_size(long_header), true);
    if (block.data() == nullptr) {
        ZEL_TRACE(0, kFunc, "malloc failed size=%d", block.size());
        return refuse(ENOMEM);
    }
    const int from_room = from != nullptr ? *from_length : 0;
    const int n =
        qixsock::call_os([&] { return DREM_Recvfrom(s, block.data(), block.size(), flags, from, from_length); });
    if (n < 0) {
        ErrnoKeeper keep;
        ZEL_TRACE(0, kFunc, "recvfrom error, ret=%d, errno=%d", n, -1);
        return n;
    }

    const qixsock::ParsedHeader head = qixsock::parse_header(block.data(), n, long_header);
    if (head.size == 0) {
        if (n < qixsock::kShortHeader) {
            ZEL_TRACE(0, kFunc, "recv is not qix");
        } else {
            ZEL_TRACE(0, kFunc, "recv is not qix len=%d", n - qixsock::kShortHeader);
        }
        return QIX_E_NOT_TUNNEL;
    }
    // A datagram larger than the caller's buffer is cut, as the system cuts
    // one on a plain receive.
    const int copied = std::min(n - head.size, length);
    if (copied > 0 &&
        memcpy_s(data, static_cast<rsize_t>(length), block.data() + head.size, static_cast<rsize_t>(copied)) != 0) {
        ZEL_TRACE(0, kFunc, "%s", kSecureError);
    }
    report_port(from, from_room, head.port_net);
    return copied;
}

}  // namespace

int qix_sendto(int s, const char* data, int length, int flags, const struct sockaddr* to, int to_length) {
    return qixsock::guarded("qix_sendto", [&] { return send_datagram(s, data, length, flags, to, to_length); });
}

int qix_recvfrom(int s, char* data, int length, int flags, struct sockaddr* from, int* from_length) {
    return qixsock::guarded("qix_recvfrom",
                            [&] { return receive_datagram(s, data, length, flags, from, from_length); });
}

void qix_set_port(uint16_t port) {
    g_tunnel_port.store(port, std::memory_order_relaxed);
}

uint16_t qix_get_port(void) {
    return g_tunnel_port.load(std::memory_order_relaxed);
}

void qix_set_ssrc_flag(int flag) {
    g_ssrc_flag.store(flag, std::memory_order_relaxed);
}

int qix_get_ssrc_flag(void) {
    return g_ssrc_flag.load(std::memory_order_relaxed);
}

// The host reads socket errors from errno; the tunnel keeps none of its own.
int qix_get_last_error(void) {
    return 0;
}

int qix_get_tunnel_bufsize(void) {
    return 0;
}
