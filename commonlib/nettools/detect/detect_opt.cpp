#include "commonlib/nettools/detect/detect_opt.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>

#include "commonlib/nettools/net_tools_msg_def.h"
#include "commonlib/nettools/socket/socket_factory.h"
#include "platform/os_adapter/drem_os.h"

namespace {

// Sending the first category at once rather than on a timer below this.
constexpr uint16_t kMinTimerDelay = 10;
// Bounds only the traced text; the result handed to the host is not cut by it.
constexpr size_t kResultTextSize = 2048;

const char* status_text(int status) {
    switch (status) {
        case DetectOptMultiSite::kResolving:
            return "in dns resolving";
        case DetectOptMultiSite::kFirstSending:
            return "in first detecting";
        case DetectOptMultiSite::kSending:
            return "in detecting";
        case DetectOptMultiSite::kFinished:
            return "finished";
        default:
            return "idle";
    }
}

const void* ptr(const void* p) {
    return p;
}

}  // namespace

// handle drops its own reference after unlocking, so when that is the last one, freeing the timers
// here does not wait with the event lock held.
DetectOptMultiSite::~DetectOptMultiSite() {
    for (OptSiteEntry& site : m_sites) site.sock.reset();
    free_timer(m_send_delay_timer);
    free_timer(m_finish_timer);
    ZEL_TRACE(2, "DetectOptMultiSite::~DetectOptMultiSite", "~DetectOptMultiSite");
}

uint32_t DetectOptMultiSite::get_detect_id() {
    return NET_TOOLS_PKT_NEARBY;
}

// Share of the burst that got no answer, in percent: 100 when nothing came back, 0 for a full
// burst. Duplicated answers can push the count above the burst size, hence the cap.
uint16_t DetectOptMultiSite::discard_of(uint32_t count) {
    if (count > OPT_BURST_PKTS) {
        ZEL_TRACE(1, "DetectOptMultiSite::calc_result", "recv_count(%u) is out of range", count);
        count = OPT_BURST_PKTS;
    }
    // The division drops the fraction of the received share, so loss is rounded up: 2 answers to a
    // burst of 3 would give 100 - 66 = 34.
    return static_cast<uint16_t>(100 - count * 100 / OPT_BURST_PKTS);
}

// The whole setup is one event, so packets, answers and expiries that arrive meanwhile wait until
// it is complete. The result stays 1 on every early return.
uint32_t DetectOptMultiSite::start(const std::vector<OptSiteInfo>& sites, OptSiteCallback callback,
                                   std::shared_ptr<DetectOptMultiSite> self) {
    static const char* const kFunc = "DetectOptMultiSite::start";
    uint32_t ret = 1;
    run_event([&] {
        m_callback = callback;
        m_sites.reserve(std::min(sites.size(), OPT_MAX_SITES));
        for (const OptSiteInfo& in : sites) {
            if (m_sites.size() == OPT_MAX_SITES) {
                ZEL_TRACE(1, kFunc, "detect count(%d) more than %d", static_cast<int>(sites.size()),
                          static_cast<int>(OPT_MAX_SITES));
                break;
            }
            OptSiteEntry site;
            site.name = in.name;
            site.nodeName = in.nodeName;
            site.addr = in.addr;
            site.port = in.port;
            // Capped before the sites are sorted into send categories, so
            // the categories stay in ascending order and each gets sent.
            site.delay = std::min(in.delay, OPT_MAX_DELAY);
            m_sites.push_back(std::move(site));
        }
        m_finish_timer = create_timer(kFunc);
        if (m_finish_timer == 0) {
            ZEL_TRACE(0, kFunc, "CreateRelTimer finish detetct Timer failed!");
            return;
        }
        m_send_delay_timer = create_timer(kFunc);
        if (m_send_delay_timer == 0) {
            ZEL_TRACE(0, kFunc, "CreateRelTimer send delay Timer failed!");
            free_timer(m_finish_timer);  // never started: no expiry to wait for
            return;
        }
        // Comes after both timers exist, so the failures above leave no self reference and no job
        // to undo.
        begin_detect(std::move(self));
        m_starting = true;
        set_detect_status(kResolving);
        m_starting = false;
        // Sockets may be registered and a lookup under way by now; on_cancel takes all that back
        // and ends the detection without a report.
        if (m_start_failed) {
            on_cancel();
            return;
        }
        ret = 0;
    });
    return ret;
}

void DetectOptMultiSite::set_detect_status(Status status) {
    static const char* const kFunc = "DetectOptMultiSite::set_detect_status";
    if (ended()) return;
    m_status = status;
    ZEL_TRACE(2, kFunc, "detect_status: %s", status_text(status));
    switch (status) {
        case kResolving:
            resolve_names();
            break;
        case kFirstSending: {
            pre_send();
            uint32_t counted = 0;
            for (const OptSendCategory& c : m_categories) counted += c.count;
            if (counted != m_sites.size()) {
                ZEL_TRACE(0, kFunc, "alert site_size(%u)!=category_count(%u)", static_cast<unsigned>(m_sites.size()),
                          counted);
            }
            arm_finish(m_send_period);
            break;
        }
        case kSending:
            start_detect();
            break;
        case kFinished:
            finish_detect_timeout();
            break;
        default:
            break;
    }
}

void DetectOptMultiSite::arm_finish(uint32_t delay_ms) {
    if (ended() || arm_timer(m_finish_timer, delay_ms) == 0) return;
    ZEL_TRACE(0, "DetectOptMultiSite::arm_finish", "StartRelTimer finish detetct Timer failed!");
    // Without its finish timer the detection would never report: a start
    // fails, a running detection reports the sites as they stand.
    if (m_starting) {
        m_start_failed = true;
    } else {
        set_detect_status(kFinished);
    }
}

void DetectOptMultiSite::resolve_names() {
    std::vector<std::string> names;
    for (OptSiteEntry& site : m_sites) {
        if (site.addr.empty()) continue;
        uint32_t ip = 0;
        // A literal address needs no lookup. The result is kept in network order.
        if (DREM_Inet_Pton(DREM_AF_INET, site.addr.c_str(), &ip, sizeof ip) > 0) {
            site.ip = ip;
        } else {
            names.push_back(site.addr);
        }
    }
    if (names.empty()) {
        set_detect_status(kFirstSending);
        return;
    }
    // A lookup that fails to start is only traced: the finish timer moves the run on after
    // kNamePhaseMs, and the literal addresses still get probed.
    start_name_lookup(names, "DetectOptMultiSite::resolve_names");
    arm_finish(kNamePhaseMs);
}

void DetectOptMultiSite::on_dns(const char* host, uint32_t ip) {
    static const char* const kFunc = "DetectOptMultiSite::recv_dns";
    ZEL_TRACE(3, kFunc, "host(%s)ip(0x%x)status(%d)", host != nullptr ? host : "null", ip, m_status.load());
    if (host == nullptr || ip == 0) {
        ZEL_TRACE(0, kFunc, "para is invalid");
        return;
    }
    // Once sending began the sockets are made: a late answer changes nothing.
    if (m_status != kResolving) return;
    // Several sites may share one host name, so the search does not stop at the first match.
    for (OptSiteEntry& site : m_sites) {
        if (site.addr == host) site.ip = ip;
    }
    // A site still at 0, such as one whose name gets no answer, keeps the run in this phase until
    // the finish timer expires.
    const bool all = std::all_of(m_sites.begin(), m_sites.end(), [](const OptSiteEntry& s) { return s.ip != 0; });
    if (!all) return;
    stop_name_lookup();
    set_detect_status(kFirstSending);
}

// Sites with delays 50, 0, 120, 0 become the categories 0 (two sites), 50 and 120 (one each). Each
// category covers a contiguous stretch of m_sites, which is what lets start_detect find its sites
// by count alone; the order of m_sites must not change afterwards.
void DetectOptMultiSite::pre_send() {
    static const char* const kFunc = "DetectOptMultiSite::pre_send";
    m_default_send_time = static_cast<uint32_t>(get_runtime_current());
    // Stable, so sites with equal delay keep the host's order.
    std::stable_sort(m_sites.begin(), m_sites.end(),
                     [](const OptSiteEntry& a, const OptSiteEntry& b) { return a.delay < b.delay; });
    // A site without an address leaves the list for good and is missing from the final result too.
    std::erase_if(m_sites, [](const OptSiteEntry& s) { return s.ip == 0; });
    for (OptSiteEntry& site : m_sites) open_socket(site);
    for (const OptSiteEntry& site : m_sites) {
        // The list is sorted, so comparing with the last category is enough.
        if (m_categories.empty() || m_categories.back().delay != site.delay) {
            OptSendCategory category;
            category.delay = site.delay;
            m_categories.push_back(category);
        }
        ++m_categories.back().count;
    }
    for (const OptSendCategory& c : m_categories) {
        ZEL_TRACE(3, kFunc, "category delay(%u)count(%u)", static_cast<unsigned>(c.delay),
                  static_cast<unsigned>(c.count));
    }
    if (m_categories.empty()) return;  // the finish timer ends the run
    const uint16_t first = m_categories.front().delay;
    // A first delay of 9 sends now, one of 10 waits for the timer, whose expiry enters kSending
    // and so start_detect.
    if (first < kMinTimerDelay) {
        start_detect();
        return;
    }
    if (arm_timer(m_send_delay_timer, first) != 0) {
        ZEL_TRACE(0, kFunc, "StartRelTimer send delay Timer failed!");
        start_detect();  // late is better than never
    }
}

// On failure the site stays in the list with a null socket: sending, matching and unregistering
// skip it, and it is reported with nothing received.
void DetectOptMultiSite::open_socket(OptSiteEntry& site) {
    static const char* const kFunc = "DetectOptMultiSite::pre_send";
    site.sock = SocketFactory<DetectSocket>::get_socket("udp");
    if (!site.sock) return;
    // The socket and the registration message both get the peer in host order.
    const uint32_t peer = ntohl(site.ip);
    site.sock->set_packet_kind(DETECT_KIND_NPS);
    site.sock->set_peer_addr(peer, site.port);
    if (!site.sock->create()) {
        ZEL_TRACE(0, kFunc, "create sock error");
        site.sock.reset();
        return;
    }
    site.sock->build_nps_pkt();
    // Registered before the first burst goes out, so that answers have a way back to on_pkt.
    send_sock_create_msg(NET_TOOLS_MSG_SOCK_CREATE, site.sock, peer, site.port);
    ZEL_TRACE(2, kFunc, "valid_site name(%s)nodeName(%s)addr(%s:%u)delay(%d)detect(0x%p)sock(0x%p)", site.name.c_str(),
              site.nodeName.c_str(), site.addr.c_str(), static_cast<unsigned>(site.port), site.delay, ptr(this),
              ptr(site.sock.get()));
}

// Sends the next unsent category and arms the timer for the gap to the one after it. With delays
// 0, 50 and 120 the first call sends and arms 50, the second sends and arms 70, the third sends
// and stops the timer.
void DetectOptMultiSite::start_detect() {
    static const char* const kFunc = "DetectOptMultiSite::start_detect";
    ZEL_TRACE(3, kFunc, "next site(%u)", m_next_site);
    for (size_t ci = 0; ci < m_categories.size(); ++ci) {
        OptSendCategory& category = m_categories[ci];
        if (category.sent != 0) continue;
        if (m_next_site + category.count > m_sites.size()) {
            ZEL_TRACE(2, kFunc, "index out of range base=%u cout=%u size=%u", m_next_site,
                      static_cast<unsigned>(category.count), static_cast<unsigned>(m_sites.size()));
        } else {
            ZEL_TRACE(2, kFunc, "send group(%u)count(%u)", static_cast<unsigned>(ci),
                      static_cast<unsigned>(category.count));
            // One stamp serves the whole burst, so the round trip of a later packet includes the
            // time spent sending the earlier ones.
            category.send_time = static_cast<uint32_t>(get_runtime_current());
            // Rounds run across the sites: A and B get packet 0 each, then packet 1 each. No site
            // has to wait for another's full burst.
            for (uint32_t seq = 0; seq < OPT_BURST_PKTS; ++seq) {
                for (uint32_t i = m_next_site; i < m_next_site + category.count; ++i) {
                    if (m_sites[i].sock) m_sites[i].sock->send_nps_buf(seq);
                }
            }
        }
        // Moves on even when the category was skipped, so m_next_site keeps its place in the list.
        m_next_site += category.count;
        category.sent = 1;
        if (ci + 1 == m_categories.size()) break;
        const uint16_t next = m_categories[ci + 1].delay;
        if (next > category.delay && arm_timer(m_send_delay_timer, next - category.delay) == 0) return;
        if (next > category.delay) ZEL_TRACE(0, kFunc, "StartRelTimer send delay Timer failed!");
        // Without a timer the next category goes at once.
    }
    disarm_timer(m_send_delay_timer);
    ZEL_TRACE(2, kFunc, "stop timer(%u)", static_cast<unsigned>(m_categories.size()));
}

void DetectOptMultiSite::on_pkt(uint8_t* /*data*/, int /*length*/, const std::shared_ptr<DetectSocket>& sock) {
    static const char* const kFunc = "DetectOptMultiSite::recv_pkt";
    if (m_categories.empty() || m_categories.front().sent == 0) return;  // nothing was sent yet
    const uint32_t now = static_cast<uint32_t>(get_runtime_current());
    const uint32_t span = time_diff(m_categories.front().send_time, now);
    if (span >= m_send_period) {
        ZEL_TRACE(1, kFunc, "recv timeout span(%u)current(%u)", span, now);
        return;
    }
    auto it =
        std::find_if(m_sites.begin(), m_sites.end(), [&](const OptSiteEntry& s) { return s.sock && s.sock == sock; });
    if (it == m_sites.end()) return;
    OptSiteEntry& site = *it;
    uint32_t send_time = m_default_send_time;
    for (const OptSendCategory& c : m_categories) {
        if (c.delay != site.delay) continue;
        if (c.sent == 0) return;  // not this site's burst
        send_time = c.send_time;
        break;
    }
    const uint16_t rtt = static_cast<uint16_t>(std::min<uint32_t>(time_diff(send_time, now), OPT_NO_RTT - 1));
    if (m_first_reported == 0) {
        m_first_reported = 1;
        std::vector<OptSiteInfo> best{site_info(site, rtt, 0)};
        const OptSiteCallback callback = m_callback;
        queue_report([callback, best = std::move(best)]() mutable {
            if (callback != nullptr) callback(0, 0, 0, &best);
        });
        ZEL_TRACE(2, kFunc, "best_name(%s)nodename(%s)addr(%s:%u)delay(%d)", site.name.c_str(), site.nodeName.c_str(),
                  site.addr.c_str(), static_cast<unsigned>(site.port), rtt);
    }
    if (site.first_rtt == OPT_NO_RTT) site.first_rtt = rtt;
    site.last_rtt = rtt;
    if (site.recv_count < UINT16_MAX) ++site.recv_count;
    ZEL_TRACE(2, kFunc, "recv_name(%s)nodename(%s)addr(%s:%u)delay(%d)recvcnt(%d)sock(0x%p)", site.name.c_str(),
              site.nodeName.c_str(), site.addr.c_str(), static_cast<unsigned>(site.port), rtt, site.recv_count,
              ptr(site.sock.get()));
}

void DetectOptMultiSite::on_timeout(uint32_t timer) {
    static const char* const kFunc = "DetectOptMultiSite::recv_timeout";
    ZEL_TRACE(3, kFunc, "timer(0x%x)status(%d)", timer, m_status.load());
    if (timer == m_finish_timer) {
        // The same timer ends both phases, so the status decides what its expiry means.
        if (m_status == kResolving) {
            set_detect_status(kFirstSending);
            // If sending already ended the detection, its lookups were stopped there and this call
            // does nothing.
            stop_name_lookup();
        } else {
            set_detect_status(kFinished);
        }
    } else if (timer == m_send_delay_timer) {
        set_detect_status(kSending);
    } else {
        ZEL_TRACE(0, kFunc, "timer_id(0x%x) is not exist", timer);
    }
}

OptSiteInfo DetectOptMultiSite::site_info(const OptSiteEntry& site, uint16_t rtt, uint16_t discard) const {
    OptSiteInfo info;
    info.name = site.name;
    info.nodeName = site.nodeName;
    info.addr = site.addr;
    info.port = site.port;
    // This is the capped delay, which may be lower than the one the host passed in.
    info.delay = site.delay;
    info.result_delay = rtt;
    info.result_discard = discard;
    return info;
}

std::vector<OptSiteInfo> DetectOptMultiSite::calc_result() {
    static const char* const kFunc = "DetectOptMultiSite::calc_result";
    std::vector<OptSiteInfo> result;
    result.reserve(m_sites.size());
    std::string text = "opt_detect_res:\r\n";
    for (const OptSiteEntry& site : m_sites) {
        const uint16_t discard = discard_of(site.recv_count);
        result.push_back(site_info(site, site.first_rtt, discard));
        char line[512];
        const int n =
            std::snprintf(line, sizeof line, "  region(%s)node(%s)addr(%s:%u)delay(%u)discard(%u)recv(%u)\r\n",
                          site.name.c_str(), site.nodeName.c_str(), site.addr.c_str(), static_cast<unsigned>(site.port),
                          static_cast<unsigned>(site.first_rtt), static_cast<unsigned>(discard),
                          static_cast<unsigned>(site.recv_count));
        if (n < 0 || static_cast<size_t>(n) >= sizeof line) {
            ZEL_TRACE(1, kFunc, "sec fun error: %d", n);
            continue;
        }
        if (text.size() + static_cast<size_t>(n) >= kResultTextSize) continue;  // does not fit: skipped
        text += line;
    }
    text.resize(text.size() - 2);  // the final line break
    ZEL_TRACE(2, kFunc, "%s", text.c_str());
    return result;
}

std::vector<int> DetectOptMultiSite::registered_fds() const {
    std::vector<int> fds;
    for (const OptSiteEntry& site : m_sites) {
        if (!site.sock) continue;
        const DetectSockHandle handle = site.sock->get_sock_handle();
        if (handle) fds.push_back(*handle);
    }
    return fds;
}

// Shared by the normal end and by cancelling. The socket objects stay in m_sites until the
// destructor; only their registrations are withdrawn here.
size_t DetectOptMultiSite::stop_services() {
    disarm_timer(m_finish_timer);
    disarm_timer(m_send_delay_timer);
    stop_name_lookup();
    const std::vector<int> fds = registered_fds();
    unregister_socks(fds);
    return fds.size();
}

void DetectOptMultiSite::finish_detect_timeout() {
    static const char* const kFunc = "DetectOptMultiSite::finish_detect_timeout";
    if (ended()) return;
    ZEL_TRACE(3, kFunc, "sites(%u)", static_cast<unsigned>(m_sites.size()));
    const size_t socks = stop_services();
    ZEL_TRACE(3, kFunc, "destory %d sock shared_count detect(%d)", static_cast<int>(socks),
              static_cast<int>(self_use_count()));
    std::vector<OptSiteInfo> result = calc_result();
    const OptSiteCallback callback = m_callback;
    // The third argument is 1 here and 0 for the early first answer. The report still runs
    // although the detection ends below, because handle looks at the queue after the handler
    // returns.
    queue_report([callback, result = std::move(result)]() mutable {
        if (callback != nullptr) callback(0, 0, 1, &result);
    });
    end_detect();
}

void DetectOptMultiSite::on_cancel() {
    ZEL_TRACE(1, "DetectOptMultiSite::cancel", "stopped without report");
    stop_services();
    // start calls on_cancel directly, without cancel, so the detection has to be ended here.
    end_detect();
}
