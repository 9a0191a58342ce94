#include "commonlib/nettools/detect/connectivity_detect.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>

#include "commonlib/nettools/net_tools_msg_def.h"
#include "commonlib/nettools/net_tools_util.h"
#include "commonlib/nettools/socket/socket_factory.h"
#include "platform/os_adapter/drem_os.h"
#include "zel/http_proxy_data.h"

namespace {

constexpr uint8_t kTransTcp = 1;
constexpr uint8_t kMaxDetectType = 2;  // kinds above are probed as bare STUN
constexpr size_t kResultTextSize = 2048;

const char* status_text(int status) {
    switch (status) {
        case DetectConnectivity::kResolving:
            return "in dns resolving";
        case DetectConnectivity::kDetecting:
            return "in detecting";
        case DetectConnectivity::kFirstResp:
            return "first resp reached";
        case DetectConnectivity::kFinished:
            return "finished";
        default:
            return "idle";
    }
}

}  // namespace

// Items past CONNECTIVITY_MAX_ITEMS are dropped with a trace and are missing from the report.
// Duplicates stay separate items, each with a socket and a result of its own.
DetectConnectivity::DetectConnectivity(const std::vector<PortDetectItem>& items, PortDetectResultCallback callback)
    : m_callback(callback) {
    m_items.reserve(std::min(items.size(), CONNECTIVITY_MAX_ITEMS));
    for (const PortDetectItem& in : items) {
        if (m_items.size() == CONNECTIVITY_MAX_ITEMS) {
            ZEL_TRACE(1, "DetectConnectivity::DetectConnectivity", "detect count(%d) more than %d",
                      static_cast<int>(items.size()), static_cast<int>(CONNECTIVITY_MAX_ITEMS));
            break;
        }
        ConnectivityItem item;
        item.port = in.port;
        item.trans = in.trans;
        item.no_proxy = in.no_proxy;
        item.detect_type = in.detect_type;
        item.addr = in.addr;
        m_items.push_back(std::move(item));
    }
}

DetectConnectivity::~DetectConnectivity() {
    for (ConnectivityItem& item : m_items) item.sock.reset();
    free_timer(m_control_timer);
    free_timer(m_schedule_timer);
    ZEL_TRACE(2, "DetectConnectivity::~DetectConnectivity", "~DetectConnectivity");
}

uint32_t DetectConnectivity::get_detect_id() {
    return NET_TOOLS_PKT_CONNECTIVITY;
}

uint32_t DetectConnectivity::start(uint32_t sn, std::shared_ptr<DetectConnectivity> self) {
    static const char* const kFunc = "DetectConnectivity::start";
    uint32_t ret = 1;
    run_event([&] {
        m_sn = sn;
        m_control_timer = create_timer(kFunc);
        if (m_control_timer == 0) {
            ZEL_TRACE(0, kFunc, "CreateRelTimer process control Timer failed!");
            return;
        }
        m_schedule_timer = create_timer(kFunc);
        if (m_schedule_timer == 0) {
            ZEL_TRACE(0, kFunc, "CreateRelTimer send schedule Timer failed!");
            free_timer(m_control_timer);  // never started: no expiry to wait for
            return;
        }
        begin_detect(std::move(self));
        m_starting = true;
        const bool unresolved =
            std::any_of(m_items.begin(), m_items.end(), [](const ConnectivityItem& i) { return i.ip == 0; });
        set_detect_status(unresolved ? kResolving : kDetecting);
        m_starting = false;
        if (m_start_failed) {
            abort_start();
            return;
        }
        ret = 0;
    });
    return ret;
}

void DetectConnectivity::set_detect_status(Status status) {
    if (ended()) return;
    m_status = status;
    ZEL_TRACE(2, "DetectConnectivity::set_detect_status", "detect_status: %s", status_text(status));
    switch (status) {
        case kResolving:
            resolve_names();
            break;
        case kDetecting:
            start_detect();
            arm_control(m_detect_period);
            break;
        case kFirstResp:
            arm_control(m_first_resp_period);
            break;
        case kFinished:
            finish_detect();
            break;
        default:
            break;
    }
}

void DetectConnectivity::arm_control(uint32_t delay_ms) {
    if (ended() || arm_timer(m_control_timer, delay_ms) == 0) return;
    ZEL_TRACE(0, "DetectConnectivity::arm_control", "StartRelTimer process control Timer failed!");
    // Without its control timer the detection would never end: a start
    // fails, a running detection reports what it has now.
    if (m_starting) {
        m_start_failed = true;
    } else {
        set_detect_status(kFinished);
    }
}

// Numeric addresses are filled in at once and the rest are looked up together. An item with an
// empty address gets no lookup and keeps ip 0, so start_detect passes over it and it is reported
// as closed.
void DetectConnectivity::resolve_names() {
    std::vector<std::string> names;
    for (ConnectivityItem& item : m_items) {
        if (item.addr.empty()) continue;
        uint32_t ip = 0;
        if (DREM_Inet_Pton(DREM_AF_INET, item.addr.c_str(), &ip, sizeof ip) > 0) {
            item.ip = ip;
        } else {
            names.push_back(item.addr);
        }
    }
    if (names.empty()) {
        set_detect_status(kDetecting);
        return;
    }
    start_name_lookup(names, "DetectConnectivity::resolve_names");
    // If some names stay unanswered, this timer ends the phase and the items that have an ip are
    // probed without them.
    arm_control(kNamePhaseMs);
}

void DetectConnectivity::on_dns(const char* host, uint32_t ip) {
    static const char* const kFunc = "DetectConnectivity::recv_dns";
    ZEL_TRACE(3, kFunc, "host(%s)ip(0x%x)status(%d)", host != nullptr ? host : "null", ip, m_status.load());
    if (host == nullptr || ip == 0) {
        ZEL_TRACE(0, kFunc, "para is invalid");
        return;
    }
    // Once probing began the sockets are made: a late answer changes nothing.
    if (m_status != kResolving) return;
    for (ConnectivityItem& item : m_items) {
        if (item.addr == host) item.ip = ip;
    }
    const bool all = std::all_of(m_items.begin(), m_items.end(), [](const ConnectivityItem& i) { return i.ip != 0; });
    if (!all) return;
    stop_name_lookup();
    set_detect_status(kDetecting);
}

void DetectConnectivity::start_detect() {
    static const char* const kFunc = "DetectConnectivity::start_detect";
    // Relies on the status values rising in the order of the phases, as do the comparisons in
    // on_pkt and on_tunnel_result.
    if (m_status >= kFirstResp) {
        ZEL_TRACE(1, kFunc, "aleady in connectivity detecting");
        return;
    }
    bool sent = false;
    for (ConnectivityItem& item : m_items) {
        if (item.ip == 0) continue;
        open_socket(item);
        // Proxied items do not count, as their result comes through on_tunnel_result and the
        // resend timer has nothing to repeat for them.
        sent = sent || (item.sock && !item.via_proxy);
    }
    // A failure is only traced: the first probes are out, and the control timer still ends the
    // detection.
    if (sent && arm_timer(m_schedule_timer, m_resend_period) != 0) {
        ZEL_TRACE(0, kFunc, "StartRelTimer send schedule Timer failed!");
    }
    ++m_seq;
}

void DetectConnectivity::open_socket(ConnectivityItem& item) {
    static const char* const kFunc = "DetectConnectivity::start_detect";
    item.sock = SocketFactory<DetectSocket>::get_socket(DetectBase::get_protocol_str(item.trans));
    if (!item.sock) return;
    const uint32_t peer = ntohl(item.ip);
    item.sock->set_packet_kind(item.detect_type > kMaxDetectType ? 0 : item.detect_type);
    item.sock->set_peer_addr(peer, item.port);
    if (!item.sock->create()) {
        ZEL_TRACE(0, kFunc, "create sock error");
        item.sock.reset();
        return;
    }
    HttpProxyData* proxy = HttpProxyData::get_instance();
    const uint16_t proxy_port = proxy != nullptr ? proxy->get_proxy_port() : 0;
    const uint32_t proxy_ip = proxy != nullptr ? proxy->get_proxy_addr() : 0;
    // The tunnel sends nothing for a private target and reports success:
    // such a target is probed directly, like any without a proxy.
    item.via_proxy = item.no_proxy == 0 && item.trans == kTransTcp && proxy_port != 0 && proxy_ip != 0 &&
                     is_public_ipv4(item.ip) != 0;
    if (item.via_proxy) {
        item.sock->set_proxy(ntohl(proxy_ip), proxy_port);
        send_sock_create_msg(NET_TOOLS_MSG_SOCK_CREATE_PROXY, item.sock, peer, item.port, ntohl(proxy_ip), proxy_port);
    } else {
        // The first probe goes before the registration: the module thread
        // then owns the socket's peer fields, and an early answer simply
        // waits in the socket until the receive thread polls it.
        send_buf(item.sock, m_seq);
        send_sock_create_msg(NET_TOOLS_MSG_SOCK_CREATE, item.sock, peer, item.port);
    }
    ZEL_TRACE(2, kFunc, "start a connectivity detect addr(%s:%u)trans(%d)detect(%d)proxy(%d)", item.addr.c_str(),
              item.port, item.trans, item.detect_type, proxy_port);
}

void DetectConnectivity::send_buf(const std::shared_ptr<DetectSocket>& sock, uint32_t seq) {
    static const char* const kFunc = "DetectConnectivity::send_buf";
    const DetectSockHandle handle = sock ? sock->get_sock_handle() : nullptr;
    if (!handle) {
        ZEL_TRACE(0, kFunc, "fd is null");
        return;
    }
    ZEL_TRACE(3, kFunc, "fd(%d)seq(%d)", *handle, static_cast<int>(seq));
    sock->send_pkt(seq);
}

// Runs at each expiry of the schedule timer. TCP items are not probed again but still count as
// unanswered, so they keep the timer going until they open or the detection ends.
void DetectConnectivity::send_schedule_timeout() {
    static const char* const kFunc = "DetectConnectivity::send_schedule_timeout";
    ZEL_TRACE(3, kFunc, "seq(%u)", m_seq);
    bool all_open = true;
    for (ConnectivityItem& item : m_items) {
        if (item.result != 0) continue;
        all_open = false;
        if (item.sock && item.trans != kTransTcp) send_buf(item.sock, m_seq);
    }
    if (!all_open) {
        if (arm_timer(m_schedule_timer, m_resend_period) != 0) {
            ZEL_TRACE(0, kFunc, "StartRelTimer send schedule Timer failed!");
        }
        ++m_seq;
        return;
    }
    disarm_timer(m_schedule_timer);
    disarm_timer(m_control_timer);
    set_detect_status(kFinished);
    ZEL_TRACE(2, kFunc, "stop timer");
}

// The content is not examined: any packet on an item's socket counts as an open port. The first
// one for any item starts the first-response phase, and the answered socket is unregistered since
// more packets would add nothing.
void DetectConnectivity::on_pkt(uint8_t* /*data*/, int length, const std::shared_ptr<DetectSocket>& sock) {
    ZEL_TRACE(3, "DetectConnectivity::recv_pkt", "len(%d)", length);
    for (ConnectivityItem& item : m_items) {
        if (!item.sock || item.sock != sock) continue;
        const DetectSockHandle handle = item.sock->get_sock_handle();
        if (!handle) continue;
        if (item.result == 0) {
            item.result = 1;
            if (m_status < kFirstResp) set_detect_status(kFirstResp);
            unregister_socks({*handle});
        }
        break;
    }
    check_all_open();
}

void DetectConnectivity::on_tunnel_result(const std::shared_ptr<DetectSocket>& sock, tagNET_TOOLS_E_ERROR result) {
    ZEL_TRACE(3, "DetectConnectivity::recv_http_over_proxy_resp", "result(%d)", static_cast<int>(result));
    for (ConnectivityItem& item : m_items) {
        if (!item.sock || item.sock != sock) continue;
        if (result == NET_TOOLS_E_SUCCESS) item.result = 1;
        if (m_status < kFirstResp) set_detect_status(kFirstResp);
        break;
    }
    check_all_open();
}

void DetectConnectivity::check_all_open() {
    if (ended()) return;
    const bool all =
        std::all_of(m_items.begin(), m_items.end(), [](const ConnectivityItem& i) { return i.result != 0; });
    if (all) set_detect_status(kFinished);
}

void DetectConnectivity::on_timeout(uint32_t timer) {
    static const char* const kFunc = "DetectConnectivity::recv_timeout";
    if (timer == m_control_timer) {
        ZEL_TRACE(3, kFunc, "control timer status(%d)", m_status.load());
        switch (m_status.load()) {
            case kResolving:
                set_detect_status(kDetecting);
                stop_name_lookup();
                break;
            case kDetecting:
                set_detect_status(kFirstResp);
                break;
            case kFirstResp:
                set_detect_status(kFinished);
                break;
            default:
                break;
        }
    } else if (timer == m_schedule_timer) {
        send_schedule_timeout();
    } else {
        ZEL_TRACE(0, kFunc, "timer_id(0x%x) is not exist", timer);
    }
}

// Also lists sockets that on_pkt has unregistered already, so unregister_socks may be given the
// same descriptor twice.
std::vector<int> DetectConnectivity::registered_fds() const {
    std::vector<int> fds;
    for (const ConnectivityItem& item : m_items) {
        if (!item.sock) continue;
        const DetectSockHandle handle = item.sock->get_sock_handle();
        if (handle) fds.push_back(*handle);
    }
    return fds;
}

size_t DetectConnectivity::stop_services() {
    disarm_timer(m_schedule_timer);
    disarm_timer(m_control_timer);
    stop_name_lookup();
    const std::vector<int> fds = registered_fds();
    unregister_socks(fds);
    return fds.size();
}

std::string DetectConnectivity::calc_any_port() const {
    std::string text;
    for (const ConnectivityItem& item : m_items) {
        char piece[32];
        std::snprintf(piece, sizeof piece, "%u:%s,", static_cast<unsigned>(item.port),
                      item.result != 0 ? "open" : "close");
        text += piece;
    }
    if (text.empty() || text.size() > kResultTextSize - 1) {
        ZEL_TRACE(0, "DetectConnectivity::calc_any_port", "secure function return error len=%d",
                  static_cast<int>(text.size()));
        return std::string();
    }
    // Replaces the last comma: ports 80 and 443 can give "80:open,443:close]". An empty text was
    // ruled out above, as back() needs a character.
    text.back() = ']';
    return text;
}

void DetectConnectivity::finish_detect() {
    static const char* const kFunc = "DetectConnectivity::finish_detect";
    if (ended()) return;
    const size_t socks = stop_services();
    if (socks != 0) {
        ZEL_TRACE(3, kFunc, "destory %d sock shared_count detect(%d)", static_cast<int>(socks),
                  static_cast<int>(self_use_count()));
    }
    std::vector<PortDetectItem> items;
    items.reserve(m_items.size());
    for (const ConnectivityItem& item : m_items) {
        PortDetectItem out{};
        out.port = item.port;
        out.trans = item.trans;
        out.no_proxy = item.no_proxy;
        out.detect_type = item.detect_type;
        out.result = item.result;
        out.addr = item.addr;
        items.push_back(std::move(out));
    }
    const uint32_t sn = m_sn;
    const PortDetectResultCallback callback = m_callback;
    // The report owns copies of all it needs and does not capture this, so it does not depend on
    // the object living until the queue runs it. The text is built now, not then.
    queue_report([sn, callback, items = std::move(items), text = calc_any_port()]() mutable {
        PortDetectResult result;
        result.sn = sn;
        result.reserved = 0;
        result.items = std::move(items);
        // result is a local, so the pointer is valid during the call and the callback must copy
        // what it wants to keep.
        if (callback != nullptr) callback(&result);
        ZEL_TRACE(2, "DetectConnectivity::calc_any_port", "[connectivity_detect] return num=%08x ret=%s", sn,
                  text.c_str());
    });
    end_detect();
}

// Ends like finish_detect but queues no report, for a failed start and for on_cancel.
void DetectConnectivity::abort_start() {
    stop_services();
    end_detect();
}

void DetectConnectivity::on_cancel() {
    ZEL_TRACE(1, "DetectConnectivity::cancel", "detect(%08x) stopped without report", m_sn);
    abort_start();
}
