/*
 * Probes a UDP port by sending STUN Binding Requests and polling the socket for an answer that
 * carries a kept transaction ID. start_threads() picks one of two thread bodies: one resends until
 * its time is up and reports a status, the other sends a single request and also measures the
 * delay. Both read through answered(), which fills the same m_buf that stun_request_send() builds
 * in, so a request is gone once an answer arrives. The IDs are therefore kept apart in
 * m_trans_ids, and is_stun_response() compares against those.
 */
#include "commonlib/nettools/portdetect/port_detect_udp.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "commonlib/commlib_trace.h"
#include "platform/os_adapter/drem_os.h"
#include "platform/vardex/vardex.h"
#include "zel/crypto_random.h"

// One counter shared by the UDP probes of the process; the TCP probe has its own, so the two do
// not move each other's start port.
std::atomic<uint16_t> PortDetectUDP::s_start_port{PORT_DETECT_FIRST_PORT};

PortDetectUDP::PortDetectUDP(uint32_t ip, uint16_t port, uint8_t transport) : PortDetectBase(ip, port, transport) {}

PortDetectUDP::~PortDetectUDP() {
    ZEL_TRACE(2, "PortDetectUDP::~PortDetectUDP", "[udp_detect]leave_[%s:%d]", m_peer_str.c_str(), m_peer_port);
    std::memset(m_trans_ids, 0, sizeof m_trans_ids);
}

void PortDetectUDP::start_threads(uint32_t net_mode, const PortDetectSocket& sock) {
    // The lambda takes a shared pointer along with the socket handle, so the probe outlives its
    // thread body even if its owner lets go. This needs a probe that is already held by a
    // shared_ptr.
    auto self = std::static_pointer_cast<PortDetectUDP>(shared_from_this());
    if (net_mode != 0) {
        spawn("zel_net_udp", [self, sock] { self->net_detect_recv_thread(sock); });
    } else {
        spawn("zel_udp_detect", [self, sock] { self->detect_recv_thread(sock); });
    }
}

int PortDetectUDP::stun_request_send() {
    // The index is wrapped here rather than after the increment: after the tenth send it stands at
    // 10, and the eleventh turns it to 0 and overwrites the oldest ID.
    m_trans_index %= kIdCount;
    uint8_t* id = m_trans_ids[m_trans_index];
    ZEL_CPYPT_RealRandom(id, kIdLen);
    m_trans_used[m_trans_index] = true;
    m_buf[0] = 0x00;
    m_buf[1] = 0x01;  // Binding Request
    m_buf[2] = 0x00;
    m_buf[3] = 0x00;  // no attributes
    // Written high byte first, giving 21 12 A4 42, the same four bytes that is_stun_response()
    // expects back.
    m_buf[4] = static_cast<uint8_t>(kMagicCookie >> 24);
    m_buf[5] = static_cast<uint8_t>(kMagicCookie >> 16);
    m_buf[6] = static_cast<uint8_t>(kMagicCookie >> 8);
    m_buf[7] = static_cast<uint8_t>(kMagicCookie);
    if (memcpy_s(m_buf + 8, kBufSize - 8, id, kIdLen) != 0) {
        ZEL_TRACE(0, "PortDetectUDP::stun_request_send", "secure function return error");
    }
    const PortDetectSocket sock = current_socket();
    // Stamped before the send, so an answer cannot be read with the stamp of an earlier request.
    m_send_time.store(get_runtime_win());
    // Without a socket the result is -1, but the new ID still takes up its slot.
    const int ret = sock ? DREM_Send(*sock, m_buf, static_cast<int>(kRequestLen), 0) : -1;
    ++m_trans_index;
    return ret;
}

int PortDetectUDP::is_stun_response(int n) {
    static const char* const kFunc = "PortDetectUDP::is_stun_response";
    // Bytes beyond n are left over from earlier use of m_buf. After a send, a two-byte datagram 01
    // 01 could otherwise pass the checks below on the request's own cookie and ID.
    if (n < static_cast<int>(kRequestLen)) return 0;
    if (m_buf[0] != 0x01 || m_buf[1] != 0x01) {
        int16_t type = 0;
        std::memcpy(&type, m_buf, sizeof type);
        ZEL_TRACE(0, kFunc, "[udp_detect] BindResponse failed:%X!=%X", static_cast<int>(type), 0x101);
        return 0;
    }
    static const uint8_t kCookie[4] = {0x21, 0x12, 0xA4, 0x42};
    if (std::memcmp(m_buf + 4, kCookie, sizeof kCookie) != 0) {
        uint32_t got = 0;
        uint32_t want = 0;
        std::memcpy(&got, m_buf + 4, sizeof got);
        std::memcpy(&want, kCookie, sizeof want);
        ZEL_TRACE(0, kFunc, "[udp_detect] Cookie failed:%X!=%X", got, want);
        return 0;
    }
    // All kept IDs are tried, so a late answer to the first request still counts after the third
    // was sent. A match does not clear its slot, so a duplicate answer matches again.
    for (uint32_t i = 0; i < kIdCount; ++i) {
        if (m_trans_used[i] && std::memcmp(m_buf + 8, m_trans_ids[i], kIdLen) == 0) return 1;
    }
    ZEL_TRACE(0, kFunc, "[udp_detect] TransactionID failed");
    return 0;
}

bool PortDetectUDP::answered(int fd) {
    const int n = DREM_Recv(fd, m_buf, static_cast<int>(kBufSize), 0);
    // An error, an empty datagram and a foreign one all mean "not yet": the caller sleeps and
    // polls again. One datagram is taken per call.
    return n > 0 && is_stun_response(n) == 1;
}

void PortDetectUDP::detect_recv_thread(PortDetectSocket sock) {
    static const char* const kFunc = "PortDetectUDP::detect_recv_thread";
    const uint32_t resend = m_resend_ms;
    const uint32_t sleep = m_sleep_ms;
    const uint32_t time_out = m_time_out;
    // Both values are divisors below, so a zero has to end the probe here.
    if (resend == 0 || sleep == 0) {
        set_status(PORT_DETECT_FAILED);
        ZEL_TRACE(0, kFunc, "[tcp_detect]resend_ms(%d) or sleep_ms(%d) is 0", resend, sleep);
        return;
    }
    // With time_out 3000, resend 1000 and sleep 100 this gives 3 sends and 10 polls after each,
    // unless kMaxRounds is lower. A time_out below resend gives no send at all and ends in
    // NO_ANSWER.
    const uint32_t sends = time_out / resend;
    const uint32_t rounds = std::min(resend / sleep, kMaxRounds);
    const char* peer = m_peer_str.c_str();
    set_status(PORT_DETECT_RUNNING);
    ZEL_TRACE(2, kFunc, "[udp_detect] [%s:%d][%x:%d] resend=%d(ms) time_out=%d(ms) sleep=%d(ms)", peer, m_peer_port,
              masked_local_ip(), get_local_port(), resend, time_out, sleep);
    const uint32_t start = get_runtime_win();
    for (uint32_t send = 1; send <= sends; ++send) {
        stun_request_send();
        ZEL_TRACE(2, kFunc, "[udp_detect] port=%d send times=%d...", m_peer_port, send);
        for (uint32_t r = 0; r < rounds; ++r) {
            DREM_SleepMs(m_sleep_ms);
            const uint32_t span = get_runtime_win() - start;
            // The loop counts only bound the planned time, and sleeps can run long. This caps the
            // real time: a time_out of 3000 ends the thread once more than 6000 ms have passed.
            // The unsigned subtraction stays right when the counter wraps.
            if (span > 2 * time_out) {
                set_status(PORT_DETECT_NO_ANSWER);
                ZEL_TRACE(0, kFunc, "[udp_detect]leave_thread[%s:%d] timeout span_time=%d", peer, m_peer_port, span);
                return;
            }
            // Tested after each sleep and before the read, so a stop request takes effect within
            // about one sleep and wins over an answer already waiting.
            if (stopping()) {
                set_status(PORT_DETECT_NO_ANSWER);
                ZEL_TRACE(2, kFunc, "[udp_detect] port=%d to be finished result=%d", m_peer_port, get_status());
                return;
            }
            if (answered(*sock)) {
                ZEL_TRACE(2, kFunc, "[udp_detect] port=%d success", m_peer_port);
                set_status(PORT_DETECT_REACHED);
                return;
            }
        }
    }
    ZEL_TRACE(2, kFunc, "[udp_detect] port=%d timeout", m_peer_port);
    set_status(PORT_DETECT_NO_ANSWER);
}

void PortDetectUDP::net_detect_recv_thread(PortDetectSocket sock) {
    static const char* const kFunc = "PortDetectUDP::net_detect_recv_thread";
    const char* peer = m_peer_str.c_str();
    const uint32_t start = get_runtime_win();
    const uint32_t sleep = m_sleep_ms;
    ZEL_TRACE(2, kFunc, "[net_udp] start_time [%s:%d][%x:%d] time_out=%d(ms) sleep=%d(ms)", peer, m_peer_port,
              masked_local_ip(), get_local_port(), kNetWindowMs, sleep);
    if (sleep == 0) {
        ZEL_TRACE(0, kFunc, "[net_udp]sleep_ms is 0");
        return;
    }
    stun_request_send();
    // The single request above has the whole window to be answered. A sleep longer than the window
    // gives zero rounds, so the probe ends without reading.
    const uint32_t rounds = kNetWindowMs / sleep;
    if (rounds < 1) {
        set_status(PORT_DETECT_NO_ANSWER);
        ZEL_TRACE(2, kFunc, "[net_udp]leave_thread[%s:%d] timeout", peer, m_peer_port);
        return;
    }
    for (uint32_t r = 0; r < rounds; ++r) {
        DREM_SleepMs(sleep);
        const uint32_t span = get_runtime_win() - start;
        if (span > kNetLimitMs) {
            set_status(PORT_DETECT_NO_ANSWER);
            ZEL_TRACE(0, kFunc, "[net_udp]leave_thread[%s:%d] timeout span_time=%d", peer, m_peer_port, span);
            return;
        }
        if (stopping()) {
            set_status(PORT_DETECT_NO_ANSWER);
            ZEL_TRACE(2, kFunc, "[net_udp]leave_thread[%s:%d] to be finished result=%d", peer, m_peer_port,
                      get_status());
            return;
        }
        if (answered(*sock)) {
            // From the send: the first draw of a transaction ID in a process
            // also starts the random generator.
            const uint32_t delay = delay_since(m_send_time.load());
            // Polling makes the delay coarse: with a 10 ms sleep, an answer that comes just after
            // a poll is measured up to about 10 ms late. It is stored before the status, so
            // REACHED is not announced ahead of its delay.
            set_delay(delay);
            set_status(PORT_DETECT_REACHED);
            ZEL_TRACE(2, kFunc, "[net_udp]leave_thread spend_time [%s:%d] delay=%d(ms) success", peer, m_peer_port,
                      delay);
            return;
        }
    }
    set_status(PORT_DETECT_NO_ANSWER);
    ZEL_TRACE(2, kFunc, "[net_udp]leave_thread[%s:%d] timeout", peer, m_peer_port);
}
