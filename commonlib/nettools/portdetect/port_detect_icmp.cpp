#include "commonlib/nettools/portdetect/port_detect_icmp.h"

#include <arpa/inet.h>

#include <cstring>

#include "commonlib/commlib_trace.h"
#include "commonlib/nettools/socket/detect_socket.h"
#include "platform/os_adapter/drem_os.h"
#include "zel/crypto_random.h"

namespace {
constexpr uint8_t kEchoReply = 0;
constexpr int kReplyMinPastIpHeader = 12;
}  // namespace

PortDetectICMP::PortDetectICMP(uint32_t ip, uint16_t port, uint8_t transport) : PortDetectBase(ip, port, transport) {
    // Slot 0 stays empty because the probe itself takes the result of echo 0; result_target relies
    // on this split.
    for (uint32_t i = 1; i < kEchoes; ++i) m_children[i] = std::make_shared<PortDetectBase>();
    m_sock_type = DREM_SOCK_RAW;
    m_protocol = DREM_IPPROTO_ICMP;
    // A raw ICMP socket also gets replies meant for other programs on the host, so a random
    // identifier and base sequence tell this probe's echoes from theirs.
    ZEL_CPYPT_RealRandom(&m_icmp_id, sizeof m_icmp_id);
    ZEL_CPYPT_RealRandom(&m_icmp_seq, sizeof m_icmp_seq);
}

PortDetectICMP::~PortDetectICMP() {
    ZEL_TRACE(2, "PortDetectICMP::~PortDetectICMP", "[icmp_detect]leave_[%s:%d]", m_peer_str.c_str(), m_peer_port);
    // The threads go first: they write the holders.
    m_destroying.store(true);
    stop_and_join();
    for (auto& child : m_children) child.reset();
}

std::shared_ptr<PortDetectBase> PortDetectICMP::get_child(uint32_t index) const {
    if (index == 0 || index >= kEchoes) return nullptr;
    return m_children[index];
}

PortDetectBase* PortDetectICMP::result_target(uint32_t index) {
    if (index == 0) return this;
    if (index < kEchoes) return m_children[index].get();
    return nullptr;
}

void PortDetectICMP::start_threads(uint32_t /*net_mode*/, const PortDetectSocket& sock) {
    // shared_from_this needs a probe already owned by a shared_ptr; on any other object it throws
    // std::bad_weak_ptr.
    auto self = std::static_pointer_cast<PortDetectICMP>(shared_from_this());
    spawn("zel_icmp_recv", [self, sock] { self->net_detect_recv_thread(sock); });
    spawn("zel_icmp_send", [self, sock] { self->net_detect_send_thread(sock); });
}

void PortDetectICMP::icmp_request_send(uint32_t index) {
    // The local copy of the holder keeps the descriptor open for the whole send, even if the
    // probe's socket is replaced meanwhile.
    const PortDetectSocket sock = current_socket();
    if (sock) send_echo(*sock, index);
}

void PortDetectICMP::send_echo(int fd, uint32_t index) {
    static_assert(kRequestLen == DETECT_ICMP_REQ_LEN, "one echo request layout for every probe");
    uint8_t req[kRequestLen];
    // The sequence wraps at 16 bits: base 65534 and index 3 give 1. The receiver subtracts the
    // base, again in 16 bits, and gets 3 back.
    detect_icmp_build_echo(req, m_icmp_id, static_cast<uint16_t>(m_icmp_seq + index), get_runtime_win());

    sockaddr_in to;
    std::memset(&to, 0, sizeof to);
    to.sin_family = DREM_AF_INET;
    to.sin_port = 0;
    to.sin_addr.s_addr = m_peer_ip;
    // The result isn't looked at: an echo that could not be sent shows up like a lost one, as a
    // missing reply.
    DREM_Sendto(fd, req, static_cast<int>(kRequestLen), 0, reinterpret_cast<const sockaddr*>(&to),
                static_cast<int>(sizeof to));
}

void PortDetectICMP::net_detect_send_thread(PortDetectSocket sock) {
    for (uint32_t index = 0; index < kEchoes; ++index) {
        // Stored before the echo leaves: a fast reply must find its send time.
        m_send_times[index].store(get_runtime_win());
        send_echo(*sock, index);
        if (index + 1 == kEchoes) break;
        DREM_SleepMs(30);
        // Looks at m_destroying alone, so stop() by itself doesn't cut the sending short; the five
        // pauses last about 150 ms in all.
        if (m_destroying.load()) break;
    }
    ZEL_TRACE(2, "PortDetectICMP::net_detect_send_thread", "[net_icmp]leave_thread");
}

int PortDetectICMP::is_icmp_response(int n) {
    static const char* const kFunc = "PortDetectICMP::is_icmp_response";
    // The low four bits of the first byte give the IP header length in 32-bit words: 0x45 means 5
    // words, 20 bytes. A reply then needs at least 32 bytes, which keeps the reads of the ICMP
    // fields below inside the received data.
    const int h = n > 0 ? (m_buf[0] & 0x0F) * 4 : 0;
    if (n < h + kReplyMinPastIpHeader) {
        ZEL_TRACE(0, kFunc, "[icmp_detect] pkt_len is small(%d)", n);
        return 0;
    }
    const uint8_t* icmp = m_buf + h;
    if (icmp[0] != kEchoReply) {
        ZEL_TRACE(0, kFunc, "[icmp_detect] pkt_type is invalid(%d)", icmp[0]);
        return 0;
    }
    const uint16_t id = static_cast<uint16_t>((icmp[4] << 8) | icmp[5]);
    if (id != m_icmp_id) {
        ZEL_TRACE(0, kFunc, "[icmp_detect] req_id is invalid(%d!=%d)", id, m_icmp_id);
        return 0;
    }
    const uint16_t seq = static_cast<uint16_t>((icmp[6] << 8) | icmp[7]);
    // Compared as an offset from the base, so echoes whose sequence wrapped
    // past 65535 still match.
    const uint16_t offset = static_cast<uint16_t>(seq - m_icmp_seq);
    if (offset > kEchoes) {
        ZEL_TRACE(0, kFunc, "[icmp_detect] seq_no is invalid(%d!=%d)", seq, m_icmp_seq);
        return 0;
    }
    ZEL_TRACE(2, kFunc, "[icmp_detect] icmp success (reqid=%d, seq=%d)", id, seq);
    return 1;
}

void PortDetectICMP::net_detect_recv_thread(PortDetectSocket sock) {
    static const char* const kFunc = "PortDetectICMP::net_detect_recv_thread";
    const char* peer = m_peer_str.c_str();
    const uint32_t start = get_runtime_win();
    uint32_t received = 0;
    uint32_t round = 0;
    ZEL_TRACE(2, kFunc, "[net_icmp] start_time [%s] time_out=%d(ms) sleep=%d(ms)", peer, kNetWindowMs, 2);
    for (;;) {
        DREM_SleepMs(2);
        const uint32_t span = get_runtime_win() - start;
        if (span > kNetLimitMs) {
            set_status(PORT_DETECT_NO_ANSWER);
            ZEL_TRACE(0, kFunc, "[net_icmp]leave_thread[%s] timeout span_time=%d", peer, span);
            return;
        }
        if (stopping()) {
            set_status(PORT_DETECT_NO_ANSWER);
            ZEL_TRACE(2, kFunc, "[net_icmp]leave_thread[%s] to be finished result=%d", peer, get_status());
            return;
        }
        if (round > 250 && round % 8 == 0 && span > kNetWindowMs) {
            ZEL_TRACE(2, kFunc, "[net_icmp]leave_thread[%s] timeout", peer);
            return;
        }
        sockaddr_in from;
        std::memset(&from, 0, sizeof from);
        int from_len = static_cast<int>(sizeof from);
        const int n =
            DREM_Recvfrom(*sock, m_buf, static_cast<int>(kBufSize), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n > 0 && is_icmp_response(n) == 1) {
            const int h = (m_buf[0] & 0x0F) * 4;
            const uint16_t seq = static_cast<uint16_t>((m_buf[h + 6] << 8) | m_buf[h + 7]);
            const uint32_t index = static_cast<uint16_t>(seq - m_icmp_seq);
            const uint32_t now = get_runtime_win();
            const uint32_t t0 = index < kEchoes ? m_send_times[index].load() : now;
            uint32_t rtt = now - t0;
            if (rtt == 0) rtt = 1;
            if (PortDetectBase* target = result_target(index)) {
                target->set_delay(rtt);
                target->set_status(PORT_DETECT_REACHED);
            }
            ZEL_TRACE(2, kFunc, "[net_icmp]recv_sucess ip[%s] index[%d] time[%d]", peer, index, rtt);
            if (++received >= kEchoes) {
                ZEL_TRACE(2, kFunc, "[net_icmp]leave_thread spend_time [%s] delay=%d(ms) success", peer,
                          delay_since(start));
                return;
            }
        }
        if (++round >= 1000) {
            ZEL_TRACE(2, kFunc, "[net_icmp]leave_thread[%s] timeout", peer);
            return;
        }
    }
}
