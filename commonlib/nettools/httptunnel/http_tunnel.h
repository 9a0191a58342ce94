// HTTP/1.1 CONNECT over a socket already connected to the proxy, with Basic
// authentication when a proxy user name is stored, else NTLM as the current
// user; a proxy without authentication accepts the first CONNECT.
#pragma once

#include <atomic>
#include <cstdint>

#include "commonlib/nettools/httptunnel/http_answer_reader.h"
#include "commonlib/nettools/httptunnel/http_tunnel_state.h"
#include "zel/nettools_proxy.h"

class HttpTunnel {
public:
    static constexpr int kBufferSize = 1200;
    static constexpr int kHostSize = 256;
    // Passes of 10 ms before an exchange without a decisive answer ends.
    static constexpr int kMaxPasses = 1000;

    HttpTunnel();
    virtual ~HttpTunnel();
    HttpTunnel(const HttpTunnel&) = delete;
    HttpTunnel& operator=(const HttpTunnel&) = delete;

    virtual void send_first_connect() {}
    virtual void send_auth_resp(const char* /*challenge*/) {}
    virtual int process_auth_challenge() { return 0; }
    virtual void spec_init() {}
    virtual void spec_uninit() {}

    void init(int fd, uint32_t is_ntlm, const char* host, uint16_t port);
    // stop, when given, ends the exchange early with a time-out.
    tagNET_TOOLS_E_ERROR http_proxy_connect(HttpTunnelRecvFunc recv_fn, const std::atomic<bool>* stop = nullptr);
    int process_200_ok();
    void uninit_resource();

protected:
    int format_plain_connect();
    int format_basic_connect(const char* value);
    int format_ntlm_connect(const char* token);
    // Sends the first n bytes of the buffer (nothing when n < 1), then wipes
    // it: requests carry credentials.
    void send_request(int n);
    // The current answer's header.
    std::string_view answer() const;
    // Waits, in the exchange's passes, until the current answer's body has
    // been read; false when the passes ran out, the exchange was stopped or
    // the body is malformed.
    bool consume_answer_body();
    bool stop_requested() const;
    // Every change of m_state goes through here, so the trace shows the
    // whole exchange.
    void set_state(TunnelState next);

    int m_fd = -1;
    uint32_t m_is_ntlm = 0;
    char m_buffer[kBufferSize];
    char m_host[kHostSize];
    uint16_t m_port = 0;
    uint16_t m_local_port = 0;

private:
    TunnelState m_state = TunnelState::Initial;  // written only by set_state
    HttpAnswerReader* m_reader = nullptr;        // during http_proxy_connect only
    const std::atomic<bool>* m_stop = nullptr;
    int m_passes = 0;
};

class HttpTunnelBasic : public HttpTunnel {
public:
    HttpTunnelBasic(int fd, uint32_t is_ntlm, const char* host, uint16_t port);
    void send_first_connect() override;
};

// true for a host text that can stand in the request: not empty, shorter
// than the host field, no control characters.
bool http_tunnel_host_is_valid(const char* host);

tagNET_TOOLS_E_ERROR http_tunnel_proxy_connect(HttpTunnelRecvFunc recv_fn, uint32_t fd, const char* host,
                                               uint16_t port);
// The same, ended early with a time-out when *stop becomes true.
tagNET_TOOLS_E_ERROR http_tunnel_connect(HttpTunnelRecvFunc recv_fn, uint32_t fd, const char* host, uint16_t port,
                                         const std::atomic<bool>* stop);
