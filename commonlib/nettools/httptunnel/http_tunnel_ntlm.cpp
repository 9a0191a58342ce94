#include "commonlib/nettools/httptunnel/http_tunnel_ntlm.h"

#include <cstring>

#include "commonlib/commlib_trace.h"
#include "commonlib/nettools/httptunnel/curl_sspi.h"
#include "platform/os_adapter/drem_os.h"
#include "platform/vardex/vardex.h"
#include "zel/http_proxy_data.h"

namespace {

constexpr char kSecureError[] = "secure function return error";
constexpr std::string_view kChallengeField = "Proxy-Authenticate: NTLM ";

void free_token(char* token, uint32_t token_len) {
    if (token != nullptr) {
        memset_s(token, token_len, 0, token_len);
        DREM_FREE(token);
    }
}

}  // namespace

HttpTunnelNTLM::HttpTunnelNTLM(int fd, uint32_t is_ntlm, const char* host, uint16_t port) : m_ctx{} {
    init(fd, is_ntlm, host, port);
}

HttpTunnelNTLM::~HttpTunnelNTLM() {
    sspi_auth_cleanup_ntlm(&m_ctx);
}

void HttpTunnelNTLM::spec_init() {
    if (memset_s(&m_ctx, sizeof(m_ctx), 0, sizeof(m_ctx)) != 0) {
        ZEL_TRACE(0, "HttpTunnelNTLM::spec_init", "%s", kSecureError);
    }
    sspi_global_init();
}

void HttpTunnelNTLM::spec_uninit() {
    sspi_auth_cleanup_ntlm(&m_ctx);
}

void HttpTunnelNTLM::send_token(char* token, uint32_t token_len, TunnelState next_state, TunnelState failed_state) {
    const int n = format_ntlm_connect(token);
    if (n < 1) {
        ZEL_TRACE(0, "HttpTunnelNTLM::send_token", "%s", kSecureError);
        set_state(failed_state);
    } else {
        send_request(n);
        set_state(next_state);
    }
    free_token(token, token_len);
}

void HttpTunnelNTLM::send_first_connect() {
    char proxy_host[HttpProxyData::kAddrTextSize];
    HttpProxyData::get_instance()->copy_proxy_domain(proxy_host, sizeof(proxy_host));
    char* token = nullptr;
    uint32_t token_len = 0;
    const int ret =
        sspi_auth_create_ntlm_type1_message(nullptr, nullptr, "HTTP", proxy_host, &m_ctx, &token, &token_len);
    if (ret != 0) {
        sspi_auth_cleanup_ntlm(&m_ctx);
        ZEL_TRACE(0, "HttpTunnelNTLM::send_first_connect", "type1_ret=%d", ret);
        return;
    }
    send_token(token, token_len, TunnelState::Type1Sent, TunnelState::Failed);
}

void HttpTunnelNTLM::send_auth_resp(const char* challenge) {
    if (challenge == nullptr) {
        set_state(TunnelState::Failed);
        return;
    }
    const int ret = sspi_auth_decode_ntlm_type2_message(challenge, &m_ctx);
    if (ret != 0) {
        set_state(TunnelState::Failed);
        ZEL_TRACE(0, "HttpTunnelNTLM::send_auth_resp", "type2_ret=%d", ret);
        return;
    }
    char* token = nullptr;
    uint32_t token_len = 0;
    if (sspi_auth_create_ntlm_type3_message(nullptr, nullptr, &m_ctx, &token, &token_len) != 0) {
        set_state(TunnelState::Failed);
        return;
    }
    // A request that does not fit leaves the challenge state as it is: the
    // exchange then runs into its time-out.
    send_token(token, token_len, TunnelState::ConnectSent, TunnelState::ChallengeReceived);
}

int HttpTunnelNTLM::process_auth_challenge() {
    const std::string_view text = answer();
    const std::string_view shown = http_answer_for_log(text, 64);
    if (http_contains_ci(text, "200 connection established")) {
        ZEL_TRACE(2, "HttpTunnelNTLM::process_auth_challenge", "http_connect 200OK");
        set_state(TunnelState::Established);
        return 0;
    }
    if (http_contains_ci(text, "403 unauthorized")) {
        ZEL_TRACE(0, "HttpTunnelNTLM::process_auth_challenge", "http_connect response error %64.*s",
                  static_cast<int>(shown.size()), shown.data());
        set_state(TunnelState::Failed);
        return NET_TOOLS_E_NTLM_REFUSED;
    }
    const size_t field = text.find(kChallengeField);
    if (field == std::string_view::npos) {
        ZEL_TRACE(0, "HttpTunnelNTLM::process_auth_challenge", "http_connect response error %64.*s",
                  static_cast<int>(shown.size()), shown.data());
        set_state(TunnelState::Failed);
        return NET_TOOLS_E_OTHER;
    }
    set_state(TunnelState::ChallengeReceived);
    std::string_view rest = text.substr(field + kChallengeField.size());
    rest = rest.substr(0, rest.find("\r\n"));
    // The request with the answer goes into the same buffer as the header:
    // keep the challenge apart.
    char challenge[kBufferSize];
    if (memcpy_s(challenge, sizeof(challenge), rest.data(), rest.size()) != 0) {
        ZEL_TRACE(0, "HttpTunnelNTLM::process_auth_challenge", "%s", kSecureError);
        set_state(TunnelState::Failed);
        return 0;
    }
    challenge[rest.size()] = '\0';
    ZEL_TRACE(2, "HttpTunnelNTLM::process_auth_challenge", "http_connect response need auth %64.*s",
              static_cast<int>(shown.size()), shown.data());
    // The 407 page comes before the answer to the next CONNECT.
    if (consume_answer_body()) {
        send_auth_resp(challenge);
    }
    memset_s(challenge, sizeof(challenge), 0, sizeof(challenge));
    return 0;
}
