#include "commonlib/nettools/httptunnel/http_tunnel.h"

#include <arpa/inet.h>
#include <cstring>

#include "commonlib/commlib_trace.h"
#include "commonlib/nettools/httptunnel/http_tunnel_ntlm.h"
#include "commonlib/nettools/net_tools_util.h"
#include "platform/os_adapter/drem_os.h"
#include "platform/vardex/vardex.h"
#include "zel/http_proxy_data.h"

namespace {

constexpr char kUserAgent[] = "Orvani-Desktop";
constexpr char kSecureError[] = "secure function return error";
// Room for the base64 of the longest user name, a colon and the longest
// password the settings hold.
constexpr uint32_t kBasicAuthSize = ((HttpProxyData::kNameSize + HttpProxyData::kPwdSize - 1 + 2) / 3) * 4 + 1;

void wipe(void* buf, size_t size, const char* func) {
    if (memset_s(buf, size, 0, size) != 0) {
        ZEL_TRACE(0, func, "%s", kSecureError);
    }
}

}  // namespace

HttpTunnel::HttpTunnel() : m_buffer{}, m_host{} {}

HttpTunnel::~HttpTunnel() {
    memset_s(m_buffer, sizeof(m_buffer), 0, sizeof(m_buffer));
}

void HttpTunnel::init(int fd, uint32_t is_ntlm, const char* host, uint16_t port) {
    m_fd = fd;
    m_is_ntlm = is_ntlm;
    m_port = port;
    wipe(m_buffer, sizeof(m_buffer), "HttpTunnel::init");
    if (strcpy_s(m_host, sizeof(m_host), host != nullptr ? host : "") != 0) {
        ZEL_TRACE(0, "HttpTunnel::init", "%s", kSecureError);
    }
    sockaddr_in local{};
    int len = sizeof(local);
    if (m_fd != -1 && DREM_GetSockName(m_fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
        m_local_port = ntohs(local.sin_port);
    }
    spec_init();
}

int HttpTunnel::format_plain_connect() {
    return sprintf_s(m_buffer, sizeof(m_buffer),
                     "CONNECT %s:%u HTTP/1.1\r\nProxy-Connection: Keep-Alive\r\nHost: %s:%u\r\nUser-Agent: %s\r\n\r\n",
                     m_host, static_cast<unsigned>(m_port), m_host, static_cast<unsigned>(m_port), kUserAgent);
}

int HttpTunnel::format_basic_connect(const char* value) {
    return sprintf_s(m_buffer, sizeof(m_buffer),
                     "CONNECT %s:%u HTTP/1.1\r\nProxy-Authorization: Basic %s\r\nProxy-Connection: Keep-Alive\r\n"
                     "Host: %s:%u\r\nUser-Agent: %s\r\n\r\n",
                     m_host, static_cast<unsigned>(m_port), value, m_host, static_cast<unsigned>(m_port), kUserAgent);
}

int HttpTunnel::format_ntlm_connect(const char* token) {
    return sprintf_s(m_buffer, sizeof(m_buffer),
                     "CONNECT %s:%u HTTP/1.1\r\nProxy-Authorization: NTLM %s\r\nUser-Agent: %s\r\nAccept: */*\r\n"
                     "Proxy-Connection: Keep-Alive\r\n\r\n",
                     m_host, static_cast<unsigned>(m_port), token, kUserAgent);
}

void HttpTunnel::send_request(int n) {
    if (n > 0) {
        DREM_Send(m_fd, m_buffer, n, 0);
    }
    wipe(m_buffer, sizeof(m_buffer), "HttpTunnel::send_request");
}

std::string_view HttpTunnel::answer() const {
    return m_reader != nullptr ? m_reader->header() : std::string_view();
}

bool HttpTunnel::stop_requested() const {
    return m_stop != nullptr && m_stop->load();
}

void HttpTunnel::set_state(TunnelState next) {
    if (next == m_state) {
        return;
    }
    ZEL_TRACE(3, "HttpTunnel::set_state", "tunnel state %s -> %s local_port=%d", tunnel_state_name(m_state),
              tunnel_state_name(next), m_local_port);
    m_state = next;
}

bool HttpTunnel::consume_answer_body() {
    while (m_reader != nullptr && !m_reader->skip_body()) {
        if (stop_requested() || m_reader->closed() || m_reader->failed() || m_passes + 1 >= kMaxPasses) {
            return false;
        }
        DREM_SleepMs(10);
        ++m_passes;
    }
    return true;
}

tagNET_TOOLS_E_ERROR HttpTunnel::http_proxy_connect(HttpTunnelRecvFunc recv_fn, const std::atomic<bool>* stop) {
    if (m_fd == -1) {
        return NET_TOOLS_E_INVALID_SOCK;
    }
    unsigned long nonblocking = 1;
    const int ret = DREM_IoctlSocket(m_fd, DREM_FIONBIO, &nonblocking);
    if (ret != 0) {
        ZEL_TRACE(0, "HttpTunnel::http_proxy_connect", "ioctlsocket unblock is error ret=%d", ret);
        return NET_TOOLS_E_SOCK_MODE;
    }
    HttpAnswerReader reader(recv_fn, m_fd, m_buffer, sizeof(m_buffer));
    m_reader = &reader;
    m_stop = stop;
    m_passes = 0;

    send_first_connect();
    int result = 0;
    while (m_state != TunnelState::Established) {
        if (stop_requested()) {
            ZEL_TRACE(1, "HttpTunnel::http_proxy_connect", "tunnel stopped local_port=%d", m_local_port);
            result = NET_TOOLS_E_TIMEOUT;
            break;
        }
        DREM_SleepMs(10);
        if (reader.read_header()) {
            if (m_state == TunnelState::Type1Sent) {
                result = process_auth_challenge();
            } else if (m_state == TunnelState::ConnectSent) {
                result = process_200_ok();
            }
            reader.next_answer();
            if (result != 0) {
                break;
            }
        }
        if (m_state == TunnelState::Established) {
            break;
        }
        // An answer whose end cannot be found leaves nothing on this
        // connection that could be read as the next answer.
        if (reader.failed()) {
            ZEL_TRACE(0, "HttpTunnel::http_proxy_connect", "proxy answer body is malformed local_port=%d",
                      m_local_port);
            result = NET_TOOLS_E_OTHER;
            break;
        }
        // A connection the proxy has closed gives no answer: waiting out the
        // remaining reads would only hold the caller for seconds.
        if (reader.closed()) {
            ZEL_TRACE(0, "HttpTunnel::http_proxy_connect", "proxy closed the connection local_port=%d", m_local_port);
            result = NET_TOOLS_E_TIMEOUT;
            break;
        }
        if (++m_passes >= kMaxPasses) {
            ZEL_TRACE(0, "HttpTunnel::http_proxy_connect", "conntect timeout! lasterr(%d)", DREM_GetLastSocketErr());
            result = NET_TOOLS_E_TIMEOUT;
            break;
        }
        if (m_state == TunnelState::Failed) {
            result = NET_TOOLS_E_OTHER;
            break;
        }
    }
    m_reader = nullptr;
    m_stop = nullptr;
    if (result != 0) {
        uninit_resource();
    }
    return static_cast<tagNET_TOOLS_E_ERROR>(result);
}

int HttpTunnel::process_200_ok() {
    const std::string_view text = answer();
    int result = NET_TOOLS_E_OTHER;
    if (http_contains_ci(text, "200 connection established")) {
        set_state(TunnelState::Established);
        ZEL_TRACE(2, "HttpTunnel::process_200_ok", "recv 200 Connection established!");
        return 0;
    }
    if (http_contains_ci(text, "403 openproxy_blocked_url_list")) {
        result = NET_TOOLS_E_BLOCKED;
    } else if (http_contains_ci(text, "403 unauthorized")) {
        result = NET_TOOLS_E_AUTH_REFUSED;
    }
    const std::string_view shown = http_answer_for_log(text, 64);
    ZEL_TRACE(0, "HttpTunnel::process_200_ok", "http_connect response error %.*s", static_cast<int>(shown.size()),
              shown.data());
    return result;
}

void HttpTunnel::uninit_resource() {
    wipe(m_buffer, sizeof(m_buffer), "HttpTunnel::uninit_resource");
    m_fd = -1;
    set_state(TunnelState::Initial);
    m_is_ntlm = 0;
    spec_uninit();
}

HttpTunnelBasic::HttpTunnelBasic(int fd, uint32_t is_ntlm, const char* host, uint16_t port) {
    init(fd, is_ntlm, host, port);
}

void HttpTunnelBasic::send_first_connect() {
    int n = 0;
    if (m_is_ntlm != 0) {
        n = format_plain_connect();
    } else {
        HttpProxyData* settings = HttpProxyData::get_instance();
        if (settings->get_proxy_need_auth() != 0) {
            char auth[kBasicAuthSize];
            settings->get_basic_auth(auth, sizeof(auth));
            n = format_basic_connect(auth);
            wipe(auth, sizeof(auth), "HttpTunnelBasic::send_first_connect");
        } else {
            n = format_plain_connect();
        }
    }
    send_request(n);
    ZEL_TRACE(2, "HttpTunnelBasic::send_first_connect", "http_connect_send local_port=%d", m_local_port);
    set_state(m_is_ntlm != 0 ? TunnelState::Type1Sent : TunnelState::ConnectSent);
}

bool http_tunnel_host_is_valid(const char* host) {
    if (host == nullptr || host[0] == '\0') {
        return false;
    }
    const size_t len = strnlen(host, HttpTunnel::kHostSize);
    if (len >= static_cast<size_t>(HttpTunnel::kHostSize)) {
        return false;
    }
    for (size_t i = 0; i < len; ++i) {
        const auto c = static_cast<unsigned char>(host[i]);
        if (c < 0x20 || c == 0x7F) {
            return false;
        }
    }
    return true;
}

tagNET_TOOLS_E_ERROR http_tunnel_connect(HttpTunnelRecvFunc recv_fn, uint32_t fd, const char* host, uint16_t port,
                                         const std::atomic<bool>* stop) {
    HttpProxyData* settings = HttpProxyData::get_instance();
    // Refused before it could change what the request says.
    if (!http_tunnel_host_is_valid(host)) {
        ZEL_TRACE(0, "http_tunnel_proxy_connect", "host is invalid");
        return NET_TOOLS_E_PARAM;
    }
    uint32_t addr = 0;
    if (DREM_Inet_Pton(DREM_AF_INET, host, &addr, sizeof(addr)) > 0 && is_public_ipv4(addr) == 0) {
        return NET_TOOLS_E_SUCCESS;
    }
    const int sock = static_cast<int>(fd);
    if (settings->get_proxy_need_auth() != 0) {
        ZEL_TRACE(2, "http_tunnel_proxy_connect", "http connect auth mode is basic addr=%s", host);
        HttpTunnelBasic tunnel(sock, 0, host, port);
        return tunnel.http_proxy_connect(recv_fn, stop);
    }
    ZEL_TRACE(2, "http_tunnel_proxy_connect", "http connect auth mode is ntlm addr=%s", host);
    HttpTunnelNTLM tunnel(sock, 1, host, port);
    return tunnel.http_proxy_connect(recv_fn, stop);
}

tagNET_TOOLS_E_ERROR http_tunnel_proxy_connect(HttpTunnelRecvFunc recv_fn, uint32_t fd, const char* host,
                                               uint16_t port) {
    return http_tunnel_connect(recv_fn, fd, host, port, nullptr);
}
