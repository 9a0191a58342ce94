// Detection sockets: one non-blocking IPv4 probe socket each, which knows how
// to send its probe and recognise an answer. Made by name ("udp", "tcp",
// "icmp") through SocketFactory<DetectSocket> (socket_factory.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "commonlib/nettools/bwdetect/detect_base.h"

// UDP probe kinds.
inline constexpr uint32_t DETECT_KIND_STUN = 0;
inline constexpr uint32_t DETECT_KIND_NPS = 1;
inline constexpr uint32_t DETECT_KIND_ICE = 2;

inline constexpr uint16_t DETECT_SOCK_FIRST_PORT = 60000;
inline constexpr uint16_t DETECT_SOCK_PORT_END = 65000;  // the next port wraps to 60000 here
inline constexpr int DETECT_SOCK_BIND_TRIES = 16;
inline constexpr uint32_t DETECT_NPS_SEND_LEN = 1200;
inline constexpr uint32_t DETECT_STUN_SEND_LEN = 20;
inline constexpr uint32_t DETECT_ICE_BUF_LEN = 288;
inline constexpr uint32_t DETECT_ICMP_REQ_LEN = 44;

// get_type values: the transport codes of the detection records.
inline constexpr uint32_t DETECT_TYPE_TCP = 1;
inline constexpr uint32_t DETECT_TYPE_UDP = 2;
inline constexpr uint32_t DETECT_TYPE_IP = 3;
inline constexpr uint32_t DETECT_TYPE_ICMP = 11;

class DetectSocket : public DetectBase {
public:
    DetectSocket() = default;
    // local_ip in network order (used by bind), peer_ip in network order.
    DetectSocket(uint32_t local_ip, uint32_t peer_ip, uint16_t peer_port);

    // ---- slots 7 to 14
    virtual int connect();
    virtual int send_pkt(uint32_t seq);
    // The sequence an answer carries, 0 for no match.
    virtual uint32_t check_response(const uint8_t* pkt, int len);
    virtual int send(const uint8_t* data, int len);
    virtual std::string get_type_str();
    virtual uint32_t get_type();
    virtual uint16_t get_start_port();
    virtual void set_start_port(uint16_t port);

    // A fresh non-blocking descriptor in m_sock (the old one closes with its
    // last holder); datagram and raw sockets are connected to the peer at
    // once. Empty when the peer is not set or the system refuses.
    DetectSockHandle create();
    // 0 bound (to the local address, the class-wide next port onwards), -1 not.
    int bind();

    // Address in host order; the dotted text is kept beside it.
    void set_peer_addr(uint32_t ip, uint16_t port);
    void set_proxy(uint32_t ip, uint16_t port) {
        m_proxy_addr = ip;
        m_proxy_port = port;
    }
    void set_packet_kind(uint32_t kind) { m_pkt_kind = kind; }
    uint32_t get_packet_kind() const { return m_pkt_kind; }
    uint32_t get_peer_addr() const { return m_peer_addr; }
    uint16_t get_peer_port() const { return m_peer_port; }
    const std::string& get_peer_str() const { return m_peer_str; }
    uint32_t get_proxy_addr() const { return m_proxy_addr; }
    uint16_t get_proxy_port() const { return m_proxy_port; }
    uint16_t get_bound_port() const { return m_bound_port; }
    uint32_t get_pkt_send_len() const { return m_pkt_len; }

    void build_nps_pkt();
    void build_stun_pkt();
    int send_nps_buf(uint32_t seq);
    int send_stun_buf(uint32_t seq);
    int send_ice_buf();

protected:
    // The descriptor, -1 without a handle ("sock is null" logged under func).
    int sock_fd(const char* func) const;

    uint32_t m_sock_type = 0;
    uint32_t m_protocol = 0;
    uint32_t m_pkt_kind = DETECT_KIND_STUN;
    uint32_t m_peer_addr = 0;
    std::string m_peer_str;
    uint16_t m_peer_port = 0;
    uint32_t m_proxy_addr = 0;
    uint16_t m_proxy_port = 0;
    uint32_t m_local_addr = 0;
    uint16_t m_bound_port = 0;
    uint32_t m_pkt_len = DETECT_NPS_SEND_LEN;
};

class DetectSocketUDP : public DetectSocket {
public:
    DetectSocketUDP();
    DetectSocketUDP(uint32_t local_ip, uint32_t peer_ip, uint16_t peer_port);
    int send_pkt(uint32_t seq) override;
    uint32_t check_response(const uint8_t* pkt, int len) override;
    std::string get_type_str() override { return "udp"; }
    uint32_t get_type() override { return DETECT_TYPE_UDP; }
    uint16_t get_start_port() override { return s_next_port.load(); }
    void set_start_port(uint16_t port) override { s_next_port.store(port); }

private:
    static std::atomic<uint16_t> s_next_port;
};

class DetectSocketTCP : public DetectSocket {
public:
    DetectSocketTCP();
    DetectSocketTCP(uint32_t local_ip, uint32_t peer_ip, uint16_t peer_port);
    // To the proxy when a proxy port is set.
    int connect() override;
    std::string get_type_str() override { return "tcp"; }
    uint32_t get_type() override { return DETECT_TYPE_TCP; }
    uint16_t get_start_port() override { return s_next_port.load(); }
    void set_start_port(uint16_t port) override { s_next_port.store(port); }

private:
    static std::atomic<uint16_t> s_next_port;
};

class DetectSocketICMP : public DetectSocket {
public:
    DetectSocketICMP();
    DetectSocketICMP(uint32_t local_ip, uint32_t peer_ip, uint16_t peer_port);
    // seq 0 sends the running sequence and counts it on; others go as given.
    int send_pkt(uint32_t seq) override;
    uint32_t check_response(const uint8_t* pkt, int len) override { return is_icmp_response(pkt, len); }
    std::string get_type_str() override { return "icmp"; }
    uint32_t get_type() override { return DETECT_TYPE_ICMP; }

    int send_icmp(uint32_t seq);
    // For an echo reply (with its IPv4 header) to this socket's requests: the
    // sequence it answers (relative to the base), else 0.
    uint32_t is_icmp_response(const uint8_t* pkt, int len);
    uint16_t get_request_id() const { return m_req_id; }

private:
    void init_icmp();

    uint16_t m_req_id = 0;
    uint16_t m_base_seq = 0;
    std::atomic<uint32_t> m_seq{0};
};

// RFC 1071 Internet checksum over len bytes.
uint16_t detect_icmp_checksum(const uint8_t* data, uint32_t len);
// Writes the DETECT_ICMP_REQ_LEN-byte echo request of the detection probes
// into out: type 8, code 0, checksum, identifier, sequence and time stamp
// big-endian, then the filler whose byte at offset k holds '0' + k.
void detect_icmp_build_echo(uint8_t* out, uint16_t id, uint16_t seq, uint32_t stamp);
