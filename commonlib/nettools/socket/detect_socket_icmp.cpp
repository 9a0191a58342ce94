// The ICMP detection socket: echo requests over a raw socket, replies matched
// by identifier and sequence.
#include <arpa/inet.h>

#include <cstring>

#include "commonlib/nettools/socket/detect_socket.h"
#include "platform/os_adapter/drem_os.h"
#include "zel/crypto_random.h"

namespace {
constexpr uint8_t kEchoRequest = 8;
constexpr uint8_t kEchoReply = 0;
constexpr uint32_t kFillerStart = 12;  // the byte at offset k holds '0' + k
constexpr int kReplyMinPastIpHeader = 12;
}  // namespace

uint16_t detect_icmp_checksum(const uint8_t* data, uint32_t len) {
    uint32_t sum = 0;
    uint32_t i = 0;
    for (; i + 1 < len; i += 2) sum += static_cast<uint32_t>((data[i] << 8) | data[i + 1]);
    if (i < len) sum += static_cast<uint32_t>(data[i] << 8);
    while ((sum >> 16) != 0) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

void detect_icmp_build_echo(uint8_t* out, uint16_t id, uint16_t seq, uint32_t stamp) {
    std::memset(out, 0, DETECT_ICMP_REQ_LEN);
    out[0] = kEchoRequest;
    out[1] = 0;
    const uint16_t id_be = htons(id);
    const uint16_t seq_be = htons(seq);
    const uint32_t stamp_be = htonl(stamp);
    std::memcpy(out + 4, &id_be, 2);
    std::memcpy(out + 6, &seq_be, 2);
    std::memcpy(out + 8, &stamp_be, 4);
    for (uint32_t k = kFillerStart; k < DETECT_ICMP_REQ_LEN; ++k) out[k] = static_cast<uint8_t>('0' + k);
    const uint16_t sum = htons(detect_icmp_checksum(out, DETECT_ICMP_REQ_LEN));
    std::memcpy(out + 2, &sum, 2);
}

DetectSocketICMP::DetectSocketICMP() {
    init_icmp();
}

DetectSocketICMP::DetectSocketICMP(uint32_t local_ip, uint32_t peer_ip, uint16_t peer_port)
    : DetectSocket(local_ip, peer_ip, peer_port) {
    init_icmp();
}

void DetectSocketICMP::init_icmp() {
    m_sock_type = DREM_SOCK_RAW;
    m_protocol = DREM_IPPROTO_ICMP;
    // Raw sockets see every echo reply of the host: an identifier of its own
    // keeps another socket's replies from matching.
    ZEL_CPYPT_RealRandom(&m_req_id, sizeof m_req_id);
}

int DetectSocketICMP::send_pkt(uint32_t seq) {
    if (seq != 0) return send_icmp(seq);
    return send_icmp(m_seq.fetch_add(1));
}

int DetectSocketICMP::send_icmp(uint32_t seq) {
    const int fd = sock_fd("DetectSocketICMP::send_icmp");
    if (fd == -1) return -1;
    uint8_t* p = m_pkt_buf;
    detect_icmp_build_echo(p, m_req_id, static_cast<uint16_t>(m_base_seq + seq),
                           static_cast<uint32_t>(get_runtime_current()));

    sockaddr_in addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = DREM_AF_INET;
    addr.sin_port = 0;
    addr.sin_addr.s_addr = htonl(m_peer_addr);
    return DREM_Sendto(fd, p, static_cast<int>(DETECT_ICMP_REQ_LEN), 0, reinterpret_cast<const sockaddr*>(&addr),
                       sizeof addr);
}

uint32_t DetectSocketICMP::is_icmp_response(const uint8_t* pkt, int len) {
    static const char* const kFunc = "DetectSocketICMP::is_icmp_response";
    if (pkt == nullptr || len < 1) {
        ZEL_TRACE(0, kFunc, "[icmp_detect] pkt_len is small(%d)", len);
        return 0;
    }
    const int h = (pkt[0] & 0x0F) * 4;
    if (len < h + kReplyMinPastIpHeader) {
        ZEL_TRACE(0, kFunc, "[icmp_detect] pkt_len is small(%d)", len);
        return 0;
    }
    const uint8_t* icmp = pkt + h;
    if (icmp[0] != kEchoReply) {
        ZEL_TRACE(0, kFunc, "[icmp_detect] pkt_type is invalid(%u)", icmp[0]);
        return 0;
    }
    const uint16_t id = static_cast<uint16_t>((icmp[4] << 8) | icmp[5]);
    if (id != m_req_id) {
        ZEL_TRACE(0, kFunc, "[icmp_detect] req_id is invalid(%u!=%u)", id, m_req_id);
        return 0;
    }
    const uint16_t s = static_cast<uint16_t>((icmp[6] << 8) | icmp[7]);
    if (s < m_base_seq) {
        ZEL_TRACE(0, kFunc, "[icmp_detect] seq_no is invalid(%u!=%u)", s, m_base_seq);
        return 0;
    }
    ZEL_TRACE(2, kFunc, "[icmp_detect] icmp success (reqid=%u, seq=%u)", id, s);
    return static_cast<uint32_t>(s - m_base_seq);
}
