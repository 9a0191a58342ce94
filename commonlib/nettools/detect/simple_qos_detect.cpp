#include "commonlib/nettools/detect/simple_qos_detect.h"

#include <arpa/inet.h>

#include <algorithm>

#include "commonlib/nettools/detect/net_detect_data_new.h"
#include "commonlib/nettools/net_tools_msg_def.h"
#include "commonlib/nettools/net_tools_util.h"
#include "commonlib/nettools/socket/socket_factory.h"
#include "zel/http_proxy_data.h"

namespace {

constexpr uint8_t kTransTcp = 1;
constexpr uint8_t kTransUdp = 2;
constexpr uint8_t kTransIcmp = 11;
constexpr uint8_t kMaxDetectType = 2;  // kinds above are probed as bare STUN

struct TargetSpec {
    uint8_t trans;
    uint16_t port;  // 0: the proxy port
    uint8_t no_proxy;
};
// Row i is paired with name slot i of NetDetectDataNew, so reordering rows changes which server is
// probed in which way.
constexpr std::array<TargetSpec, SIMPLE_QOS_TARGETS> kTargets{{
    {kTransIcmp, 10000, 0},
    {kTransTcp, 0, 1},
    {kTransTcp, 443, 0},
    {kTransTcp, 443, 0},
    {kTransUdp, 10002, 0},
    {kTransUdp, 10002, 0},
}};

// Tested from best to worst, the first match wins. Loss moves in steps of 20 with five probes: one
// lost rules out 0 but still allows 1, two lost (40) give 2 whatever the delay. No loss at an
// average of 200 ms also gives 2, and 3 needs every probe lost.
uint32_t grade(uint32_t discard, uint32_t average) {
    if (discard == 0 && average <= 100) return 0;
    if (discard <= 25 && average <= 150) return 1;
    if (discard < 100) return 2;
    return 3;
}

}  // namespace

// Can be called on a target at any stage, since probes not sent or not answered simply count as
// lost. Four answers of 40, 60, 80 and 100 ms give discard (5 - 4) * 100 / 5 = 20, average 280 / 4
// = 70 and so qos 1.
void simple_qos_calc_result(const SimpleQosItem& item, NetDetectResult& result) {
    uint32_t count = 0;
    uint32_t sum = 0;
    uint32_t max = 0;
    uint32_t min = SIMPLE_QOS_MAX_DELAY;
    for (const SimpleQosProbe& p : item.probes) {
        if (p.sent == 0 || p.answered == 0) continue;
        // Unsigned subtraction stays right when the 32-bit millisecond clock wraps between the two
        // readings: sent at 0xFFFFFFF0 and received at 0x10 gives 32.
        const uint32_t delay = p.recv_time - p.send_time;
        if (delay > SIMPLE_QOS_MAX_DELAY) continue;
        ++count;
        sum += delay;
        max = std::max(max, delay);
        min = std::min(min, delay);
    }
    result.discard = (SIMPLE_QOS_PROBES - count) * 100 / SIMPLE_QOS_PROBES;
    // Leaves before the division by count. The delays take the ceiling of 3000 rather than 0,
    // which would read as a perfect target.
    if (count == 0) {
        result.average = result.max = result.min = SIMPLE_QOS_MAX_DELAY;
        result.qos = 3;
        return;
    }
    result.average = sum / count;
    result.max = max;
    result.min = min;
    result.qos = grade(result.discard, result.average);
}

DetectSimpleQos::DetectSimpleQos() = default;

DetectSimpleQos::~DetectSimpleQos() {
    for (SimpleQosItem& item : m_items) {
        item.sock.reset();
        for (SimpleQosProbe& p : item.probes) p.sock.reset();
    }
    free_timer(m_control_timer);
    for (uint32_t& t : m_schedule_timers) free_timer(t);
    ZEL_TRACE(2, "DetectSimpleQos::~DetectSimpleQos", "%s", "");
}

uint32_t DetectSimpleQos::get_detect_id() {
    return NET_TOOLS_PKT_SIMPLE_QOS;
}

SimpleQosItem DetectSimpleQos::target(size_t i) {
    SimpleQosItem copy;
    // The entry is copied as one event, so no handler changes it halfway. An index out of range
    // leaves the default entry; the copy shares the sockets of the original through its shared
    // pointers.
    run_event([&] {
        if (i < m_items.size()) copy = m_items[i];
    });
    return copy;
}

uint32_t DetectSimpleQos::start(uint32_t num, Callback callback, std::shared_ptr<DetectSimpleQos> self, uint32_t user) {
    static const char* const kFunc = "DetectSimpleQos::start";
    // Timers are made and, on failure, freed outside the event lock: freeing
    // waits for an expiry under way, whose handler takes that lock.
    m_control_timer = create_timer(kFunc);
    if (m_control_timer == 0) {
        ZEL_TRACE(0, kFunc, "CreateRelTimer process control Timer failed!");
        return 1;
    }
    for (uint32_t& t : m_schedule_timers) {
        t = create_timer(kFunc);
        if (t != 0) continue;
        ZEL_TRACE(0, kFunc, "CreateRelTimer send schedule Timer failed!");
        free_timer(m_control_timer);
        for (uint32_t& made : m_schedule_timers) free_timer(made);
        return 1;
    }
    uint32_t ret = 1;
    run_event([&] {
        m_num = num;
        m_callback = callback;
        m_user = user;
        build_detect_addr();
        begin_detect(std::move(self));
        const bool unresolved = std::any_of(m_items.begin(), m_items.end(),
                                            [](const SimpleQosItem& i) { return !i.name.empty() && i.ip == 0; });
        set_detect_status(unresolved ? kResolving : kDetecting);
        ret = 0;
    });
    return ret;
}

void DetectSimpleQos::build_detect_addr() {
    const NetDetectDataNew::Srvs srvs = NetDetectDataNew::get_instance().get_srvs();
    ZEL_TRACE(3, "DetectSimpleQos::build_detect_addr", "size(%u)", static_cast<unsigned>(srvs.size()));
    HttpProxyData* proxy = HttpProxyData::get_instance();
    const uint16_t proxy_port = proxy != nullptr ? proxy->get_proxy_port() : 0;
    m_items.clear();
    m_items.resize(SIMPLE_QOS_TARGETS);
    for (size_t i = 0; i < SIMPLE_QOS_TARGETS; ++i) {
        SimpleQosItem& item = m_items[i];
        item.trans = kTargets[i].trans;
        item.port = kTargets[i].port != 0 ? kTargets[i].port : proxy_port;
        item.no_proxy = kTargets[i].no_proxy;
        item.name = srvs[i].name;
        item.ip = srvs[i].ip;
    }
}

// Callers pacing probes ignore the result: a target whose schedule timer fails still moves on with
// its answers, and the control timer ends the run.
bool DetectSimpleQos::arm(uint32_t timer, uint32_t delay_ms, const char* what) {
    if (arm_timer(timer, delay_ms) == 0) return true;
    ZEL_TRACE(0, "DetectSimpleQos::arm", "StartRelTimer %s Timer failed!", what);
    return false;
}

void DetectSimpleQos::arm_control(uint32_t delay_ms) {
    // Without its control timer the detection would never end: it reports
    // what it has now.
    if (!arm(m_control_timer, delay_ms, "process control")) set_detect_status(kFinished);
}

void DetectSimpleQos::set_detect_status(Status status) {
    static const char* const kFunc = "DetectSimpleQos::set_detect_status";
    if (ended()) return;
    m_status = status;
    switch (status) {
        case kResolving: {
            ZEL_TRACE(2, kFunc, "detect_status: in dns resolving");
            std::vector<std::string> names;
            for (const SimpleQosItem& item : m_items) {
                if (!item.name.empty() && item.ip == 0 &&
                    std::find(names.begin(), names.end(), item.name) == names.end()) {
                    names.push_back(item.name);
                }
            }
            if (names.empty()) {
                set_detect_status(kDetecting);
                return;
            }
            start_name_lookup(names, kFunc);
            arm_control(kNamePhaseMs);
            break;
        }
        case kDetecting:
            ZEL_TRACE(2, kFunc, "detect_status: in detecting");
            start_detect();
            arm_control(m_detect_period);
            break;
        case kFinished:
            ZEL_TRACE(2, kFunc, "detect_status: finished");
            finish_detect();
            break;
        default:
            break;
    }
}

void DetectSimpleQos::on_dns(const char* host, uint32_t ip) {
    static const char* const kFunc = "DetectSimpleQos::recv_dns";
    ZEL_TRACE(2, kFunc, "%s", "");
    if (host == nullptr || ip == 0) {
        ZEL_TRACE(0, kFunc, "para is invalid");
        return;
    }
    // Once probing began the sockets are made: a late answer changes nothing.
    if (m_status != kResolving) return;
    for (SimpleQosItem& item : m_items) {
        if (item.name == host) item.ip = ip;
    }
    const bool all =
        std::all_of(m_items.begin(), m_items.end(), [](const SimpleQosItem& i) { return i.name.empty() || i.ip != 0; });
    if (!all) return;
    stop_name_lookup();
    set_detect_status(kDetecting);
}

void DetectSimpleQos::start_detect() {
    static const char* const kFunc = "DetectSimpleQos::start_detect";
    if (m_status > kDetecting) {
        ZEL_TRACE(1, kFunc, "aleady in connectivity detecting");
        return;
    }
    // One reading of the settings for the whole run, the address in the
    // host order the sockets and the module take.
    HttpProxyData* proxy = HttpProxyData::get_instance();
    m_proxy_port = proxy != nullptr ? proxy->get_proxy_port() : 0;
    m_proxy_ip = proxy != nullptr ? ntohl(proxy->get_proxy_addr()) : 0;
    for (SimpleQosItem& item : m_items) {
        if (item.ip == 0) {
            ZEL_TRACE(1, kFunc, "addr is null domain(%s)addr(%x)port(%u)", item.name.c_str(), 0u, item.port);
            continue;
        }
        // The tunnel sends nothing for a private target and reports success
        // at once: such a target is probed directly.
        item.via_proxy = item.trans == kTransTcp && item.no_proxy == 0 && m_proxy_port != 0 && m_proxy_ip != 0 &&
                         is_public_ipv4(item.ip) != 0;
        // A stream socket is made per probe (a connected socket cannot be
        // connected again); the others serve all five probes.
        if (item.trans != kTransTcp) {
            item.sock = new_socket(item);
            if (!item.sock) continue;
        }
        ZEL_TRACE(2, kFunc, "start a simple qos detect addr(%s:%u)", item.name.c_str(), item.port);
    }
    // A second pass, so that the datagram sockets of all targets exist before the first probe
    // leaves. Targets without an address or socket are passed over; they stay in the table and are
    // reported at the end with full loss.
    for (size_t i = 0; i < m_items.size(); ++i) {
        SimpleQosItem& item = m_items[i];
        if (item.ip == 0 || (item.trans != kTransTcp && !item.sock)) continue;
        send_buf(item);
        // Datagram sockets are registered once, here; TCP sockets are registered by send_buf, one
        // for each probe.
        if (item.trans != kTransTcp) register_socket(item, item.sock);
        // Every target is paced from its first probe on, so a lost probe
        // costs one probe and not the rest of them.
        if (item.sent > 0) arm(m_schedule_timers[i], m_interval, "send schedule");
    }
}

// Kind, peer and proxy are all set before create. The item keeps its address in network order
// while the socket takes host order, hence the ntohl here and in register_socket.
std::shared_ptr<DetectSocket> DetectSimpleQos::new_socket(SimpleQosItem& item) {
    std::shared_ptr<DetectSocket> sock = SocketFactory<DetectSocket>::get_socket(get_protocol_str(item.trans));
    if (!sock) {
        ZEL_TRACE(0, "DetectSimpleQos::start_detect", "create sock error");
        return nullptr;
    }
    sock->set_packet_kind(item.detect_type > kMaxDetectType ? 0 : item.detect_type);
    sock->set_peer_addr(ntohl(item.ip), item.port);
    if (item.via_proxy) sock->set_proxy(m_proxy_ip, m_proxy_port);
    if (!sock->create()) {
        ZEL_TRACE(0, "DetectSimpleQos::start_detect", "create sock error");
        return nullptr;
    }
    return sock;
}

void DetectSimpleQos::register_socket(SimpleQosItem& item, const std::shared_ptr<DetectSocket>& sock) {
    if (sock->get_proxy_port() != 0) {
        send_sock_create_msg(NET_TOOLS_MSG_SOCK_CREATE_PROXY, sock, ntohl(item.ip), item.port, sock->get_proxy_addr(),
                             sock->get_proxy_port());
    } else {
        send_sock_create_msg(NET_TOOLS_MSG_SOCK_CREATE, sock, ntohl(item.ip), item.port);
    }
}

// Sends the next unsent probe, at most five per target. If no socket can be had it returns before
// anything is recorded, so sent does not move and a later call tries the same probe again.
void DetectSimpleQos::send_buf(SimpleQosItem& item) {
    static const char* const kFunc = "DetectSimpleQos::send_buf";
    if (item.sent >= SIMPLE_QOS_PROBES) return;
    std::shared_ptr<DetectSocket> sock = item.sock;
    if (item.trans == kTransTcp) {
        sock = new_socket(item);
        if (!sock) return;
    }
    const DetectSockHandle handle = sock ? sock->get_sock_handle() : nullptr;
    if (!handle) return;
    // Sequence numbers start at 1 because 0 marks a probe not sent: with two probes sent, the next
    // fills probes[2] and carries 3.
    const uint32_t seq = static_cast<uint32_t>(item.sent) + 1;
    ZEL_TRACE(3, kFunc, "fd(%d)seq(%d)", *handle, static_cast<int>(seq));
    SimpleQosProbe& probe = item.probes[static_cast<size_t>(item.sent)];
    // The record is completed before the packet leaves, so the answer finds its probe. A send that
    // fails is not taken back: the probe counts as sent and, without an answer, as lost.
    probe.send_time = static_cast<uint32_t>(get_runtime_current());
    probe.seq = seq;
    probe.sent = 1;
    ++item.sent;
    if (item.trans != kTransTcp) {
        sock->send_pkt(seq);
        return;
    }
    probe.sock = sock;
    // The tunnel's worker makes the connect through the proxy; a direct
    // probe connects here, and the receive thread reports the connect. The
    // probe starts before the registration: from then on the module thread
    // owns the socket's peer fields.
    if (!item.via_proxy) sock->send_pkt(seq);
    register_socket(item, sock);
}

// The descriptor is read from the socket, so the unregistering must come before the pointer is
// dropped. Afterwards the probe no longer matches this socket in match_answer, nor does
// registered_fds list it.
void DetectSimpleQos::unregister_probe(SimpleQosProbe& probe) {
    const DetectSockHandle handle = probe.sock ? probe.sock->get_sock_handle() : nullptr;
    if (handle) unregister_socks({*handle});
    probe.sock.reset();
}

SimpleQosProbe* DetectSimpleQos::match_answer(SimpleQosItem& item, const std::shared_ptr<DetectSocket>& sock,
                                              const uint8_t* data, int length) {
    static const char* const kFunc = "DetectSimpleQos::recv_save_result";
    if (item.trans == kTransTcp) {
        // The socket alone identifies a TCP probe and the data is not looked at. An answered probe
        // has given up its socket, so a repeated report of the same connect finds nothing.
        for (SimpleQosProbe& p : item.probes) {
            if (p.sock && p.sock == sock) return &p;
        }
        return nullptr;
    }
    if (!item.sock || item.sock != sock) return nullptr;
    const uint32_t seq = sock->check_response(data, length);
    for (SimpleQosProbe& p : item.probes) {
        // Sequence 0 must be refused explicitly, because probes not yet sent carry seq 0 and would
        // otherwise match.
        if (seq == 0 || p.seq != seq) continue;
        // The first answer stands: a duplicate would move recv_time, lengthen the delay and
        // trigger another probe.
        if (p.answered != 0) {
            ZEL_TRACE(0, kFunc, "re-recv one response(%d)", static_cast<int>(seq));
            return nullptr;
        }
        return &p;
    }
    ZEL_TRACE(3, kFunc, "no probe for seq(%u)", seq);
    return nullptr;
}

void DetectSimpleQos::on_pkt(uint8_t* data, int length, const std::shared_ptr<DetectSocket>& sock) {
    ZEL_TRACE(3, "DetectSimpleQos::recv_pkt", "len(%d)", length);
    // Packets that come after the end of the run are dropped here, before they can change a
    // result.
    if (m_status != kDetecting) return;
    for (size_t i = 0; i < m_items.size(); ++i) {
        SimpleQosProbe* probe = match_answer(m_items[i], sock, data, length);
        if (probe == nullptr) continue;
        // A connect is reported until its socket is unregistered.
        if (m_items[i].trans == kTransTcp) unregister_probe(*probe);
        credit(i, *probe);
        // Stops at the first match. credit may have finished the whole detection, so the loop must
        // not go back to the items.
        return;
    }
}

void DetectSimpleQos::on_tunnel_result(const std::shared_ptr<DetectSocket>& sock, tagNET_TOOLS_E_ERROR result) {
    ZEL_TRACE(3, "DetectSimpleQos::recv_http_over_proxy_resp", "result(%d)", static_cast<int>(result));
    for (size_t i = 0; i < m_items.size(); ++i) {
        SimpleQosItem& item = m_items[i];
        if (item.trans != kTransTcp) continue;
        for (SimpleQosProbe& p : item.probes) {
            if (!p.sock || p.sock != sock) continue;
            // The module unregisters a tunnelled socket once its result is in.
            p.sock.reset();
            if (result == NET_TOOLS_E_SUCCESS && m_status == kDetecting) credit(i, p);
            return;
        }
    }
}

void DetectSimpleQos::credit(size_t index, SimpleQosProbe& probe) {
    probe.recv_time = static_cast<uint32_t>(get_runtime_current());
    probe.answered = 1;
    SimpleQosItem& item = m_items[index];
    if (item.sent < SIMPLE_QOS_PROBES) {
        next_probe(index);
    } else if (std::all_of(item.probes.begin(), item.probes.end(),
                           [](const SimpleQosProbe& p) { return p.answered != 0; })) {
        print_detect_result(index);
    }
    if (all_answered()) set_detect_status(kFinished);
}

// The timer is stopped and armed again so that the 300 ms count from the newest probe. A target
// answering in 40 ms thus gets its five probes in about 160 ms, a silent one at 0, 300, 600, 900
// and 1200 ms.
void DetectSimpleQos::next_probe(size_t index) {
    disarm_timer(m_schedule_timers[index]);
    send_buf(m_items[index]);
    if (m_items[index].sent < SIMPLE_QOS_PROBES) arm(m_schedule_timers[index], m_interval, "send schedule");
}

bool DetectSimpleQos::all_answered() const {
    return std::all_of(m_items.begin(), m_items.end(), [](const SimpleQosItem& item) {
        return std::all_of(item.probes.begin(), item.probes.end(),
                           [](const SimpleQosProbe& p) { return p.answered != 0; });
    });
}

void DetectSimpleQos::on_timeout(uint32_t timer) {
    if (timer == m_control_timer) {
        process_control_timeout();
        return;
    }
    for (size_t i = 0; i < m_schedule_timers.size(); ++i) {
        if (timer != m_schedule_timers[i]) continue;
        // An expiry may be handled after the run has ended or after an answer sent the fifth
        // probe; it then neither sends nor arms again.
        if (m_status == kDetecting && m_items[i].sent < SIMPLE_QOS_PROBES) {
            send_buf(m_items[i]);
            if (m_items[i].sent < SIMPLE_QOS_PROBES) arm(timer, m_interval, "send schedule");
        }
        return;
    }
    ZEL_TRACE(0, "DetectSimpleQos::recv_timeout", "timer_id(0x%x) is not exist", timer);
}

void DetectSimpleQos::process_control_timeout() {
    ZEL_TRACE(3, "DetectSimpleQos::process_control_timeout", "%s", "");
    switch (m_status.load()) {
        case kResolving:
            set_detect_status(kDetecting);
            stop_name_lookup();
            break;
        case kDetecting:
            set_detect_status(kFinished);
            break;
        default:
            break;
    }
}

void DetectSimpleQos::print_detect_result(size_t index) {
    SimpleQosItem& item = m_items[index];
    // Both credit and finish_detect come here; the flag keeps a target reported early from being
    // reported again at the end.
    if (item.reported != 0) return;
    item.reported = 1;
    NetDetectResult result{};
    result.num = m_num;
    // The host tells the reports of one run apart by level, the target's index, out of category,
    // the number of targets.
    result.level = static_cast<uint32_t>(index);
    result.category = static_cast<uint32_t>(m_items.size());
    simple_qos_calc_result(item, result);
    HttpProxyData* proxy = HttpProxyData::get_instance();
    result.proxy = proxy != nullptr ? proxy->is_proxy_configed() : 0;
    result.done = 1;
    result.reported = 1;
    result.user = m_user;
    const Callback callback = m_callback;
    // The lambda owns copies of the result and the callback and does not touch the detector, so
    // the report does not depend on the item table still being there.
    queue_report([result, callback]() mutable {
        ZEL_TRACE(2, "DetectSimpleQos::print_detect_result",
                  "[net_detect] num=%08x level=%d qos=%d discard=%d average=%d(ms) max=%d(ms) min=%d(ms)", result.num,
                  static_cast<int>(result.level), static_cast<int>(result.qos), static_cast<int>(result.discard),
                  static_cast<int>(result.average), static_cast<int>(result.max), static_cast<int>(result.min));
        if (callback != nullptr) callback(&result);
    });
}

std::vector<int> DetectSimpleQos::registered_fds() {
    std::vector<int> fds;
    const auto add = [&](std::shared_ptr<DetectSocket>& sock) {
        const DetectSockHandle handle = sock ? sock->get_sock_handle() : nullptr;
        if (handle) fds.push_back(*handle);
    };
    for (SimpleQosItem& item : m_items) {
        add(item.sock);
        for (SimpleQosProbe& p : item.probes) add(p.sock);
    }
    return fds;
}

// Shared by the normal end and by cancelling. Descriptors are collected from the sockets still
// held, both the one per target and those of TCP probes yet unanswered.
void DetectSimpleQos::stop_services() {
    for (uint32_t t : m_schedule_timers) disarm_timer(t);
    disarm_timer(m_control_timer);
    stop_name_lookup();
    const std::vector<int> fds = registered_fds();
    unregister_socks(fds);
    ZEL_TRACE(3, "DetectSimpleQos::finish_detect", "destory %d sock", static_cast<int>(fds.size()));
}

void DetectSimpleQos::finish_detect() {
    if (ended()) return;
    m_status = kFinished;
    stop_services();
    // Reports are built after the timers and sockets are stopped and before end_detect, as they
    // read the item table. Targets already reported are skipped.
    for (size_t i = 0; i < m_items.size(); ++i) print_detect_result(i);
    end_detect();
}

void DetectSimpleQos::on_cancel() {
    ZEL_TRACE(1, "DetectSimpleQos::cancel", "detect(%08x) stopped without report", m_num);
    // The status changes first, so the handlers that test it ignore whatever still arrives.
    m_status = kFinished;
    stop_services();
}
