// Proxy, DSCP and address exports of the network tools.
#include "zel/nettools_proxy.h"

#include <arpa/inet.h>
#include <cstdint>
#include <cstring>

#include "commonlib/commlib_trace.h"
#include "commonlib/nettools/dscp/socket_dscp.h"
#include "commonlib/nettools/httptunnel/http_tunnel.h"
#include "commonlib/nettools/httptunnel/http_tunnel_asyn.h"
#include "commonlib/nettools/net_tools_util.h"
#include "platform/os_adapter/drem_os.h"
#include "zel/http_proxy_data.h"

namespace {

void connect_ipv4(int fd, uint32_t addr, uint16_t port) {
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    peer.sin_addr.s_addr = addr;
    DREM_Connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof(peer));
}

bool fits(const char* text, uint32_t size) {
    return strnlen(text, size) < size;
}

uint32_t tcp_over_http_proxy(int fd, const char* ip, uint16_t port, const char* domain, uint32_t* used_domain) {
    if (fd == -1 || ip == nullptr || port == 0) {
        ZEL_TRACE(0, "zel_tcp_over_http_proxy", "para error fd=%d addr=0x%x port=%d", fd, net_log_addr(ip), port);
        return NET_TOOLS_E_PARAM;
    }
    uint32_t addr = 0;
    const int parsed = DREM_Inet_Pton(DREM_AF_INET, ip, &addr, sizeof(addr));
    if (parsed <= 0) {
        ZEL_TRACE(0, "zel_tcp_over_http_proxy", "DREM_Inet_Pton error fd=%d ret=%d err=%d", fd, parsed,
                  DREM_GetLastSocketErr());
        return NET_TOOLS_E_PARAM;
    }
    HttpProxyData* settings = HttpProxyData::get_instance();
    if (is_public_ipv4(addr) == 0 || settings->is_proxy_configed() == 0) {
        connect_ipv4(fd, addr, port);
        return NET_TOOLS_E_SUCCESS;
    }
    unsigned long blocking = 0;
    const int ret = DREM_IoctlSocket(fd, DREM_FIONBIO, &blocking);
    if (ret != 0) {
        ZEL_TRACE(0, "zel_tcp_over_http_proxy", "ioctlsocket block is error fd=%d ret=%d err=%d", fd, ret,
                  DREM_GetLastSocketErr());
    }
    connect_ipv4(fd, settings->get_proxy_addr(), settings->get_proxy_port());
    if (ret != 0) {
        // A connect that runs on in non-blocking mode gets time to finish.
        DREM_SleepMs(100);
    }
    if (domain != nullptr && domain[0] != '\0') {
        if (used_domain != nullptr) {
            *used_domain = 1;
        }
        return zel_http_proxy_connect_ex(nullptr, fd, domain, port);
    }
    return zel_http_proxy_connect_ex(nullptr, fd, ip, port);
}

}  // namespace

int zel_http_set_proxy(const char* name, const char* pwd, const char* addr, uint16_t port) {
    try {
        ZEL_TRACE(2, "zel_http_set_proxy", "enter");
        HttpProxyData* settings = HttpProxyData::get_instance();
        if (name != nullptr && pwd != nullptr && addr != nullptr && port != 0) {
            if (!fits(name, HttpProxyData::kNameSize) || !fits(pwd, HttpProxyData::kPwdSize) ||
                !fits(addr, HttpProxyData::kAddrTextSize)) {
                ZEL_TRACE(0, "zel_http_set_proxy", "name, pwd or addr too long");
                return 1;
            }
            settings->set_proxy_addr(addr);
            settings->set_proxy_port(port);
            settings->set_proxy_name(name);
            settings->set_proxy_pwd(pwd);
            return 0;
        }
        settings->clear_proxy_config();
        ZEL_TRACE(2, "zel_http_set_proxy", "zel_http_set_proxy clear config");
    } catch (...) {
        return 1;
    }
    return 0;
}

uint32_t zel_http_proxy_connect_ex(HttpTunnelRecvFunc recv_fn, int fd, const char* addr, uint16_t port) {
    try {
        ZEL_TRACE(2, "zel_http_proxy_connect_ex", "enter");
        if (fd == -1) {
            ZEL_TRACE(0, "zel_http_proxy_connect_ex", "fd is invalid");
            return NET_TOOLS_E_INVALID_SOCK;
        }
        if (addr == nullptr) {
            ZEL_TRACE(0, "zel_http_proxy_connect_ex", "addr is null");
            return NET_TOOLS_E_PARAM;
        }
        return http_tunnel_proxy_connect(recv_fn, static_cast<uint32_t>(fd), addr, port);
    } catch (...) {
        return NET_TOOLS_E_OTHER;
    }
}

uint32_t zel_http_proxy_connect(int fd, const char* addr, uint16_t port) {
    return zel_http_proxy_connect_ex(nullptr, fd, addr, port);
}

int zel_http_proxy_connect_asyn(int fd, const char* addr, uint16_t port, HttpTunnelResultFunc callback) {
    try {
        return http_tunnel_proxy_connect_asyn(nullptr, static_cast<uint32_t>(fd), addr, port, callback);
    } catch (...) {
        return 1;
    }
}

uint32_t zel_tcp_over_http_proxy(int fd, const char* ip, uint16_t port, const char* domain, uint32_t* used_domain) {
    try {
        return tcp_over_http_proxy(fd, ip, port, domain, used_domain);
    } catch (...) {
        return NET_TOOLS_E_OTHER;
    }
}

int zel_set_socket_dscp(int fd, int traffic_type, const struct sockaddr_in* server) {
    try {
        SocketDscp::instance().set_socket_dscp(fd, traffic_type, server);
    } catch (...) {
    }
    return 0;
}

uint32_t zel_is_public_ipv4(uint32_t ip) {
    return is_public_ipv4(ip);
}

int zel_set_local_addr(uint32_t ip, uint32_t gateway) {
    try {
        ZEL_TRACE(2, "zel_set_local_addr", "enter ip=0x%08x, gw_ip=0x%08x", ip & 0x00FFFFFFU, gateway & 0x00FFFFFFU);
        HttpProxyData* settings = HttpProxyData::get_instance();
        settings->set_local_addr(ip);
        settings->set_local_gw_addr(gateway);
    } catch (...) {
    }
    return 0;
}

int zel_set_local_addr_str(const char* ip, const char* gateway) {
    if (ip == nullptr || gateway == nullptr) {
        return 0;
    }
    try {
        const uint32_t addr = get_addr_ipv4(ip);
        if (addr == 0) {
            ZEL_TRACE(0, "zel_set_local_addr_str", "domain/ip(%s) is invalid", ip);
            return 1;
        }
        return zel_set_local_addr(addr, get_addr_ipv4(gateway));
    } catch (...) {
        return 1;
    }
}

const char* zel_get_detect_protocol_type_str(uint32_t code) {
    switch (code) {
        case 0:
            return "STUN";
        case 1:
            return "STUN_CUSTOM";
        case 2:
            return "ICE";
        default:
            return "UNKNOW";
    }
}

const char* zel_get_trans_protocol_type_str(uint32_t code) {
    switch (code) {
        case 1:
            return "TCP";
        case 2:
            return "UDP";
        case 11:
            return "ICMP";
        default:
            return "UNKNOW";
    }
}
