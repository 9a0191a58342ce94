// CONNECT with NTLM proxy authentication: negotiate token, the proxy's 407
// challenge, authenticate token, all on one keep-alive connection.
#pragma once

#include "commonlib/nettools/httptunnel/http_tunnel.h"
#include "commonlib/nettools/httptunnel/ntlm_sspi.h"

class HttpTunnelNTLM : public HttpTunnel {
public:
    HttpTunnelNTLM(int fd, uint32_t is_ntlm, const char* host, uint16_t port);
    ~HttpTunnelNTLM() override;

    void send_first_connect() override;
    void send_auth_resp(const char* challenge) override;
    int process_auth_challenge() override;
    void spec_init() override;
    void spec_uninit() override;

private:
    // Formats and sends the NTLM CONNECT with token, then releases the
    // token; the state becomes next_state, or failed_state when the request
    // did not fit.
    void send_token(char* token, uint32_t token_len, TunnelState next_state, TunnelState failed_state);

    SspiNtlmContext m_ctx;
};
