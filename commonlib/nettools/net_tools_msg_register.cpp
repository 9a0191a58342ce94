// The socket map of NetToolsMsg and the registrations of messages 0x00, 0x01
// and 0x04, with the result callback of the proxy tunnel.
#include <string>

#include "commonlib/commlib_trace.h"
#include "commonlib/nettools/httptunnel/http_tunnel_asyn.h"
#include "commonlib/nettools/net_tools_keepalive.h"
#include "commonlib/nettools/net_tools_msg.h"
#include "commonlib/nettools/net_tools_util.h"
#include "commonlib/nettools/socket/detect_socket.h"

namespace {

// Takes both objects of a registration message and spends its holds,
// whatever follows.
void take_objects(const DetectSockCreateMsg& msg, std::shared_ptr<DetectSocket>& sock,
                  std::shared_ptr<DetectBase>& detect) {
    sock = get_shared_obj<DetectSocket>(msg.sock_key);
    detect = get_shared_obj<DetectBase>(msg.detect_key);
    release_shared_obj(msg.sock_key);
    release_shared_obj(msg.detect_key);
}

// The message's peer and proxy for the socket. Its detector may already be
// probing with it on another thread (a timer's resend reads the peer), and
// every detector sets these fields before it posts: they are written only
// when the message names other values.
void apply_peer(DetectSocket& sock, const DetectSockCreateMsg& msg) {
    if (sock.get_peer_addr() != msg.peer_ip || sock.get_peer_port() != msg.peer_port || sock.get_peer_str().empty()) {
        sock.set_peer_addr(msg.peer_ip, msg.peer_port);
    }
    if (msg.proxy_ip != 0 && (sock.get_proxy_addr() != msg.proxy_ip || sock.get_proxy_port() != msg.proxy_port)) {
        sock.set_proxy(msg.proxy_ip, msg.proxy_port);
    }
}

}  // namespace

void NetToolsMsg::register_entry(int fd, DetectEntry entry) {
    std::lock_guard<std::recursive_mutex> lock(m_map_mutex);
    try {
        m_detect_map[fd] = std::move(entry);
    } catch (...) {
        ZEL_TRACE(0, "NetToolsMsg::register_detect", "new(std::nothrow) failed");
        return;
    }
    m_map_size.store(m_detect_map.size());
    wake_recv_thread();
}

void NetToolsMsg::register_detect(int fd, std::shared_ptr<DetectSocket> sock, std::shared_ptr<DetectBase> detect) {
    if (!sock || !detect) {
        ZEL_TRACE(0, "NetToolsMsg::register_detect", "para is null");
        return;
    }
    DetectSockHandle handle = sock->get_sock_handle();
    if (handle && *handle != fd) handle.reset();  // another descriptor: nothing to keep open
    register_entry(fd, DetectEntry{std::move(sock), std::move(detect), std::move(handle)});
}

int NetToolsMsg::un_register_detect(int fd) {
    DetectEntry gone;  // released after the lock
    std::lock_guard<std::recursive_mutex> lock(m_map_mutex);
    auto it = m_detect_map.find(fd);
    if (it == m_detect_map.end()) {
        ZEL_TRACE(3, "NetToolsMsg::un_register_detect", "No detect found for");
        return 0;
    }
    gone = std::move(it->second);
    m_detect_map.erase(it);
    m_map_size.store(m_detect_map.size());
    ZEL_TRACE(2, "NetToolsMsg::un_register_detect", "fd(%d)remain(%d)", fd, static_cast<int>(m_detect_map.size()));
    return 0;
}

DetectEntry NetToolsMsg::get_detect(int fd) {
    std::lock_guard<std::recursive_mutex> lock(m_map_mutex);
    auto it = m_detect_map.find(fd);
    if (it == m_detect_map.end()) {
        ZEL_TRACE(1, "NetToolsMsg::get_detect", "No detect found for");
        return DetectEntry{};
    }
    return it->second;
}

size_t NetToolsMsg::detect_count() {
    std::lock_guard<std::recursive_mutex> lock(m_map_mutex);
    return m_detect_map.size();
}

DetectSockHandle NetToolsMsg::create_socket(const DetectSockCreateMsg& msg) {
    static const char* const kFunc = "NetToolsMsg::create_socket";
    if (msg.sock_key == 0 || msg.detect_key == 0) {
        ZEL_TRACE(0, kFunc, "detect_sock or detect pointer is null");
        release_shared_obj(msg.sock_key);
        release_shared_obj(msg.detect_key);
        return nullptr;
    }
    std::shared_ptr<DetectSocket> sock;
    std::shared_ptr<DetectBase> detect;
    take_objects(msg, sock, detect);
    if (!sock || !detect) {
        ZEL_TRACE(0, kFunc, "detect_sock or detect is null");
        return nullptr;
    }
    apply_peer(*sock, msg);
    DetectSockHandle handle = sock->get_sock_handle();
    if (!handle) {
        ZEL_TRACE(0, kFunc, "create sock error");
        return nullptr;
    }
    const int fd = *handle;
    ZEL_TRACE(2, kFunc, "sockptr(%x)fd(%d)type(%s)sock, shared_count sock(%d)detect(%d)", net_log_addr(handle.get()),
              fd, sock->get_type_str().c_str(), static_cast<int>(sock.use_count()),
              static_cast<int>(detect.use_count()));
    register_entry(fd, DetectEntry{std::move(sock), std::move(detect), handle});
    return handle;
}

void NetToolsMsg::create_proxy_socket(const DetectSockCreateMsg& msg) {
    static const char* const kFunc = "NetToolsMsg::create_proxy_socket";
    std::shared_ptr<DetectSocket> sock;
    std::shared_ptr<DetectBase> detect;
    take_objects(msg, sock, detect);
    DetectSockHandle handle = sock ? sock->get_sock_handle() : nullptr;
    if (!sock || !detect || !handle) {
        ZEL_TRACE(0, kFunc, "para is null");
        return;
    }
    apply_peer(*sock, msg);
    // The dotted text of the message's peer, as apply_peer left it.
    const std::string peer = sock->get_peer_str();
    const int fd = *handle;
    DetectEntry entry{sock, detect, handle};
    {
        // Marked as tunnelled before the receive thread can see it.
        std::lock_guard<std::recursive_mutex> lock(m_map_mutex);
        m_tunnels[fd] = entry;
        register_entry(fd, entry);
    }
    const int ret = http_tunnel_proxy_connect_asyn(nullptr, static_cast<uint32_t>(fd), peer.c_str(), msg.peer_port,
                                                   tcp_over_http_proxy_cb);
    if (ret != 0) {
        // No worker, no result: tell the detector now rather than leave it
        // waiting for one.
        ZEL_TRACE(0, kFunc, "http_tunnel_proxy_connect_asyn err(%d) fd(%d)", ret, fd);
        tcp_over_http_proxy_cb(static_cast<uint32_t>(fd), NET_TOOLS_E_OTHER);
    }
}

void tcp_over_http_proxy_cb(uint32_t fd_value, tagNET_TOOLS_E_ERROR result) {
    NetToolsMsg& module = NetToolsMsg::instance();
    const int fd = static_cast<int>(fd_value);
    DetectEntry entry = module.take_tunnel(fd);
    // A detector that unregistered the socket meanwhile has let go of it:
    // the result is no longer its business.
    if (!entry || !module.is_registered(fd, entry.sock)) {
        ZEL_TRACE(1, "tcp_over_http_proxy_cb", "No detect found for");
        return;
    }
    entry.detect->recv_http_over_proxy_resp(entry.sock, entry.detect, result);
    // The detector goes on with the tunnelled socket by itself.
    module.un_register_detect_if(fd, entry.sock);
}

DetectEntry NetToolsMsg::take_tunnel(int fd) {
    std::lock_guard<std::recursive_mutex> lock(m_map_mutex);
    auto it = m_tunnels.find(fd);
    if (it == m_tunnels.end()) return DetectEntry{};
    DetectEntry entry = std::move(it->second);
    m_tunnels.erase(it);
    return entry;
}

bool NetToolsMsg::is_registered(int fd, const std::shared_ptr<DetectSocket>& sock) {
    std::lock_guard<std::recursive_mutex> lock(m_map_mutex);
    auto it = m_detect_map.find(fd);
    return it != m_detect_map.end() && it->second.sock == sock;
}

void NetToolsMsg::un_register_detect_if(int fd, const std::shared_ptr<DetectSocket>& sock) {
    if (is_registered(fd, sock)) un_register_detect(fd);
}

bool message_check(const std::shared_ptr<DetectSocket>* sock, const std::shared_ptr<DetectBase>* detect,
                   uint32_t msg_id, uint32_t seq_id) {
    static const char* const kFunc = "message_check";
    if (sock == nullptr || detect == nullptr) {
        ZEL_TRACE(0, kFunc, "seq: (%u), detect_sock or detect pointer is null", seq_id);
        return false;
    }
    const std::shared_ptr<DetectSocket> s = *sock;
    const std::shared_ptr<DetectBase> d = *detect;
    if (!s || !d) {
        ZEL_TRACE(0, kFunc, "seq: (%u), detect_sock or detect is null", seq_id);
        return false;
    }
    ZEL_TRACE(2, kFunc, "seq: (%u), shared_count sockcnt(%d)detectcnt(%d)msgId(%u)sock(0x%p)", seq_id,
              static_cast<int>(s.use_count()), static_cast<int>(d.use_count()), msg_id,
              static_cast<const void*>(s.get()));
    return true;
}
