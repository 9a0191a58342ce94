// DetectServer: the reflector that bandwidth clients measure against. Each
// UDP probe is rewritten in its own buffer and sent back to its source: an
// authentication packet is accepted, an end packet acknowledged, and a data
// packet carries, on its way back, when the server saw it plus when it saw
// the previous eight data packets of that client. One instance per process,
// served by one receive thread.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

#include "commonlib/nettools/bwdetect/detect_base.h"

inline constexpr uint32_t DETECT_SERVER_OK = 0;
inline constexpr uint32_t DETECT_SERVER_UNINIT = 20;
inline constexpr uint32_t DETECT_SERVER_RUNNING = 21;
inline constexpr uint32_t DETECT_SERVER_NO_SOCKET = 22;
inline constexpr uint32_t DETECT_SERVER_BAD_PORT = 26;

inline constexpr uint16_t DETECT_PKT_TYPE_DATA = 1;
inline constexpr uint16_t DETECT_PKT_TYPE_AUTH = 2;
inline constexpr uint16_t DETECT_PKT_TYPE_END = 3;
inline constexpr uint16_t DETECT_PKT_TYPE_DATA_ANSWER = 0x0101;
inline constexpr uint16_t DETECT_PKT_TYPE_AUTH_ANSWER = 0x0102;
inline constexpr uint16_t DETECT_PKT_TYPE_END_ANSWER = 0x0103;

class DetectServer : public DetectBase {
public:
    static DetectServer* get_instance();
    static void destroy_instance();

    ~DetectServer() override;

    // 0 started, 20 not initialised, 21 already running, 22 no socket (the
    // port could not be bound), 26 port 0 or above 65535. The socket binds
    // the port given, on the local address of the proxy settings (any when
    // none is set).
    uint32_t start_server(uint32_t server_port);
    // Stops and joins the receive thread, then closes the socket.
    void stop_server();

    int bind_port(int fd) override;
    int recv_pkt_is_valid(const uint8_t* pkt, uint32_t len) override;

    // Clients whose history is kept at most; the one heard from longest ago
    // makes room for a new one.
    static constexpr size_t kMaxClients = 1024;
    size_t client_count();

private:
    DetectServer();

    struct HisEntry {
        uint8_t used = 0;
        uint32_t seq = 0;
        uint32_t recv_time = 0;
    };
    // A client is its address, its port and its test.
    struct ClientKey {
        uint32_t ip;
        uint16_t port;
        uint32_t test_id;
        bool operator<(const ClientKey& o) const {
            if (ip != o.ip) return ip < o.ip;
            if (port != o.port) return port < o.port;
            return test_id < o.test_id;
        }
    };
    struct History {
        HisEntry entries[DETECT_PKT_HIS_MAX];
        uint32_t n = 0;  // data packets answered in this run of the server
        uint64_t last_use = 0;
    };

    void server_recv_thread(DetectSockHandle sock);
    // Answers one valid packet of len bytes in buf, in place.
    void answer(int fd, uint8_t* buf, int len, const ClientKey& key, const void* peer, uint32_t peer_len);
    History& history_of(const ClientKey& key);

    std::mutex m_life_mutex;  // start and stop
    std::thread m_thread;
    uint16_t m_server_port = 0;
    std::mutex m_history_mutex;
    std::map<ClientKey, History> m_history;
    uint64_t m_use_clock = 0;
};
