// Base of every detector and detection socket: the shared socket handle, the
// probe-packet buffer with its big-endian accessors (normal and STUN
// layout), a state word with restricted transitions, a running flag, a
// millisecond clock of its own, and the slots through which the runtime
// delivers packets, tunnel results, DNS answers and timer expiries.
//
// Detectors are owned by shared pointers: the runtime's services keep weak
// references (weak_from_this) and never call a detector that is gone.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "commonlib/commlib_trace.h"
#include "zel/nettools_proxy.h"

class DetectSocket;

// The cell holding a socket descriptor; the socket closes when its last
// holder lets go.
using DetectSockHandle = std::shared_ptr<int>;
// A cell for fd; empty (fd closed) when it cannot be had. detect_socket
// selects the detection socket's log line for the close.
DetectSockHandle make_detect_sock_handle(int fd, bool detect_socket);

inline constexpr uint32_t DETECT_PKT_BUF_LEN = 1400;
inline constexpr uint32_t DETECT_PKT_HEAD_LEN = 224;
inline constexpr uint32_t DETECT_PKT_MAGIC = 0x2112A442;
inline constexpr uint8_t DETECT_PKT_VERSION = 16;
inline constexpr uint32_t DETECT_PKT_HIS_MAX = 8;
inline constexpr uint32_t DETECT_PKT_TOKEN_LEN = 64;
inline constexpr uint32_t DETECT_PKT_PARA_LEN = 128;
inline constexpr uint16_t DETECT_PKT_TYPE_RESULT = 0x0102;  // the only type whose result field counts
inline constexpr uint32_t DETECT_PKT_NO_RESULT = 3;
inline constexpr uint32_t DETECT_STUN_ID_STEP = 236;  // STUN mode: test id + 236 stands at 12
inline constexpr uint32_t DETECT_SOCK_BUF_SIZE = 629145;

inline constexpr uint32_t DETECT_MAX_SITES = 10;
inline constexpr int DETECT_ERR_SITES = 29;
inline constexpr int DETECT_ERR_TOKEN = 30;

class DetectBase : public std::enable_shared_from_this<DetectBase> {
public:
    DetectBase();
    virtual ~DetectBase();
    DetectBase(const DetectBase&) = delete;
    DetectBase& operator=(const DetectBase&) = delete;

    // ---- slots, in slot order
    // The message id under which this detector's packets are delivered
    // (0x12, 0x32, 0x42); 0 for detectors that register no sockets.
    virtual uint32_t get_detect_id();
    virtual void recv_pkt(uint8_t* data, int length, std::shared_ptr<DetectSocket> sock,
                          std::shared_ptr<DetectBase> detect);
    virtual void recv_http_over_proxy_resp(std::shared_ptr<DetectSocket> sock, std::shared_ptr<DetectBase> detect,
                                           tagNET_TOOLS_E_ERROR result);
    virtual void recv_dns(const char* host, uint32_t ip);
    virtual void recv_timeout(uint32_t timer);
    virtual int recv_pkt_is_valid(const uint8_t* pkt, uint32_t len);
    virtual int bind_port(int fd);

    // ---- clock and pacing
    // Milliseconds since construction, kept to 32 bits: after 2^31 ms the
    // reading goes negative and after 2^32 ms it starts over, so two
    // readings are compared only through their 32-bit difference.
    int32_t get_runtime_current() const;
    static uint32_t time_diff(uint32_t a, uint32_t b) { return b - a; }
    // Sleeps ms - 1 from 2 ms up (ms below 2 as given), at most 40 ms.
    static void precision_sleep(int ms);
    // 0 when current lies in the window [start, end] (which may wrap), else 1.
    static uint32_t time_is_out_range(uint32_t start, uint32_t end, uint32_t current);

    // ---- state
    // 0 accepted, 1 refused (see the transition table in the source).
    uint32_t set_state(uint32_t state);
    int32_t get_state() const { return m_state.load(); }
    int32_t is_running() const { return m_running.load(); }
    // Exchanges the running flag; the previous value.
    int32_t set_running(int32_t value) { return m_running.exchange(value); }
    int32_t is_initialised() const { return m_initialised.load(); }
    void set_stun_mode(int32_t value) { m_stun_mode.store(value); }
    int32_t get_stun_mode() const { return m_stun_mode.load(); }

    // ---- sockets and messages
    // A non-blocking IPv4 UDP socket passed through bind_port; empty on failure.
    DetectSockHandle create_socket();
    // create_socket, then a connect to the server (not waited for).
    DetectSockHandle init_socket(const char* srv_addr, uint16_t srv_port, uint16_t local_port);
    DetectSockHandle get_sock_handle() const { return m_sock; }
    // The socket-factory name of a transport code: 1 "tcp", 2 "udp", else "icmp".
    static std::string get_protocol_str(uint8_t transport);
    // Posts a message to the message module. For a registration message the
    // keep-alive holds named in the body are released again when the bus
    // refuses it. The bus's result (0 sent).
    uint32_t send_detect_msg(uint32_t msg_id, uint32_t param1, uint32_t param2, const void* body, uint32_t body_len,
                             uint32_t ignored = 0);
    // Registers sock with the message module through msg_id (0x00, 0x04 or a
    // detector group's base id): holds the socket and this detector for the
    // message and posts it. Peer and proxy addresses in host byte order.
    uint32_t send_sock_create_msg(uint32_t msg_id, const std::shared_ptr<DetectSocket>& sock, uint32_t peer_ip,
                                  uint16_t peer_port, uint32_t proxy_ip = 0, uint16_t proxy_port = 0);

    // ---- probe packet: getters take the bytes available and return 0 (the
    // result getter 3) when the packet is too short for the field. Setters
    // write into a buffer of at least DETECT_PKT_HEAD_LEN bytes.
    static uint16_t get_pkt_head(const uint8_t* pkt, uint32_t len);
    static void set_pkt_head(uint8_t* pkt);
    static uint16_t get_pkt_random(const uint8_t* pkt, uint32_t len);
    static void set_pkt_random(uint8_t* pkt);
    static uint16_t get_pkt_mark(const uint8_t* pkt, uint32_t len);
    static void set_pkt_mark(uint8_t* pkt);
    static void set_pkt_pad(uint8_t* pkt);
    static uint8_t get_pkt_version(const uint8_t* pkt, uint32_t len);
    static void set_pkt_version(uint8_t* pkt, uint8_t version);
    static bool test_pkt_flags(const uint8_t* pkt, uint32_t len, uint8_t bits);
    static void set_pkt_flags(uint8_t* pkt, uint8_t bits);
    static void clear_pkt_flags(uint8_t* pkt, uint8_t bits);
    uint16_t get_pkt_type(const uint8_t* pkt, uint32_t len) const;
    void set_pkt_type(uint8_t* pkt, uint16_t type) const;
    uint32_t get_pkt_magic(const uint8_t* pkt, uint32_t len) const;
    void set_pkt_magic(uint8_t* pkt, uint32_t magic) const;
    static uint32_t get_pkt_seq(const uint8_t* pkt, uint32_t len);
    static void set_pkt_seq(uint8_t* pkt, uint32_t seq);
    uint32_t get_pkt_test_id(const uint8_t* pkt, uint32_t len) const;
    void set_pkt_test_id(uint8_t* pkt, uint32_t id) const;
    uint32_t get_pkt_time(const uint8_t* pkt, uint32_t len) const;
    static void set_pkt_time(uint8_t* pkt, uint32_t time);
    uint8_t get_pkt_level(const uint8_t* pkt, uint32_t len) const;
    static void set_pkt_level(uint8_t* pkt, uint8_t level);
    static uint8_t get_pkt_his_num(const uint8_t* pkt, uint32_t len);
    static void set_pkt_his_num(uint8_t* pkt, uint8_t num);
    uint16_t get_pkt_len(const uint8_t* pkt, uint32_t len) const;
    void set_pkt_len(uint8_t* pkt, uint16_t length) const;
    uint32_t get_pkt_result(const uint8_t* pkt, uint32_t len) const;
    static void set_pkt_result(uint8_t* pkt, uint32_t result);
    // History pair i, i below DETECT_PKT_HIS_MAX (other indexes read 0 and write nothing).
    static uint32_t get_pkt_his_seq(const uint8_t* pkt, uint32_t len, uint32_t i);
    static void set_pkt_his_seq(uint8_t* pkt, uint32_t i, uint32_t seq);
    static uint32_t get_pkt_his_time(const uint8_t* pkt, uint32_t len, uint32_t i);
    static void set_pkt_his_time(uint8_t* pkt, uint32_t i, uint32_t time);
    static uint32_t get_pkt_status(const uint8_t* pkt, uint32_t len);
    static void set_pkt_status(uint8_t* pkt, uint32_t status);
    // The text's bytes, the rest of the field filled with 0xFF.
    static void set_pkt_auth_token(uint8_t* pkt, const char* token);
    static void set_pkt_auth_para(uint8_t* pkt, const char* para);

    // Version 16, the magic at this object's offset, and a sequence that is
    // not negative as a signed value and below limit.
    bool check_pkt_head(const uint8_t* pkt, uint32_t len, uint32_t limit) const;

    // 0, DETECT_ERR_SITES (more than 10 sites) or DETECT_ERR_TOKEN (a token
    // outside 1..64 or a parameter outside 1..128 bytes).
    template <typename Site>
    static int check_token(const std::vector<Site>& sites);

    uint8_t* pkt_buf() { return m_pkt_buf; }

protected:
    DetectSockHandle m_sock;
    uint8_t m_pkt_buf[DETECT_PKT_BUF_LEN];
    std::atomic<int32_t> m_state{0};
    std::atomic<int32_t> m_running{0};
    std::atomic<int32_t> m_initialised{1};
    int64_t m_start_time = 0;
    int64_t m_freq_time = 0;
    uint16_t m_local_port = 0;
    std::atomic<int32_t> m_stun_mode{0};

private:
    static void log_token_error(int count, bool too_many, bool para, size_t size);
};

template <typename Site>
int DetectBase::check_token(const std::vector<Site>& sites) {
    if (sites.size() > DETECT_MAX_SITES) {
        log_token_error(static_cast<int>(sites.size()), true, false, 0);
        return DETECT_ERR_SITES;
    }
    for (const Site& s : sites) {
        if (s.auth_token.size() < 1 || s.auth_token.size() > DETECT_PKT_TOKEN_LEN) {
            log_token_error(0, false, false, s.auth_token.size());
            return DETECT_ERR_TOKEN;
        }
        if (s.auth_para.size() < 1 || s.auth_para.size() > DETECT_PKT_PARA_LEN) {
            log_token_error(0, false, true, s.auth_para.size());
            return DETECT_ERR_TOKEN;
        }
    }
    return 0;
}
