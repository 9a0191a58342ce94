#include "commonlib/nettools/portdetect/port_detect.h"

#include <cstring>
#include <exception>

#include "commonlib/commlib_trace.h"
#include "commonlib/nettools/net_tools_util.h"
#include "commonlib/nettools/portdetect/port_detect_icmp.h"
#include "commonlib/nettools/portdetect/port_detect_tcp.h"
#include "commonlib/nettools/portdetect/port_detect_udp.h"
#include "platform/os_adapter/drem_os.h"
#include "platform/vardex/vardex.h"
#include "zel/http_proxy_data.h"

std::shared_ptr<PortDetectBase> port_detect_make_probe(uint32_t ip, uint16_t port, uint8_t transport) {
    // 0.0.0.0 (a name that did not resolve) would reach this host itself.
    if (ip == 0) return nullptr;
    switch (transport) {
        case PORT_TRANSPORT_TCP: {
            HttpProxyData* proxy = HttpProxyData::get_instance();
            // The tunnel sends nothing for a non-public target and would
            // report the proxy as the target: such targets are probed directly.
            if (proxy->is_proxy_configed() != 0 && is_public_ipv4(ip) != 0) {
                auto probe =
                    std::make_shared<PortDetectTCP>(proxy->get_proxy_addr(), proxy->get_proxy_port(), transport);
                probe->set_tunnel_addr(ip, port);
                return probe;
            }
            return std::make_shared<PortDetectTCP>(ip, port, transport);
        }
        case PORT_TRANSPORT_UDP:
            return std::make_shared<PortDetectUDP>(ip, port, transport);
        case PORT_TRANSPORT_ICMP:
            return std::make_shared<PortDetectICMP>(ip, port, transport);
        default:
            return nullptr;
    }
}

// A null function pointer becomes an empty Notify, not a wrapper around null, so the other
// constructor's test still catches it.
PortDetect::PortDetect(const PortDetectInfo* info, PortDetectNotify callback)
    : PortDetect(info, callback != nullptr ? Notify([callback](void* result) { callback(result); }) : Notify()) {}

PortDetect::PortDetect(const PortDetectInfo* info, Notify callback) {
    if (memset_s(&m_info, sizeof m_info, 0, sizeof m_info) != 0) {
        ZEL_TRACE(0, "PortDetect::PortDetect", "secure function return error");
    }
    // With m_callback left empty, a later start still runs the thread, which skips waiting and
    // reporting and goes straight to its cleanup.
    if (info == nullptr || !callback) return;
    if (memcpy_s(&m_info, sizeof m_info, info, sizeof *info) != 0) {
        ZEL_TRACE(0, "PortDetect::PortDetect", "secure function return error");
    }
    m_callback = std::move(callback);
    // The host's counts are bounded by the block.
    if (m_info.group_num > PORT_DETECT_MAX_GROUPS) m_info.group_num = PORT_DETECT_MAX_GROUPS;
    for (PortDetectGroup& group : m_info.group) {
        if (group.count > PORT_DETECT_MAX_ENTRIES) group.count = PORT_DETECT_MAX_ENTRIES;
    }
    // Must follow the clamping: the loops index m_probes, which has room for 7 groups of 4.
    build_probes();
}

PortDetect::~PortDetect() {
    // Covers a job that is destroyed without its thread having run; after a normal run the slots
    // are already empty.
    release_probes();
    m_thread.join();
}

void PortDetect::build_probes() {
    for (int g = 0; g < port_detect_groups(m_info); ++g) {
        const PortDetectGroup& group = m_info.group[g];
        for (int e = 0; e < port_detect_entries(group); ++e) {
            const PortDetectEntry& entry = group.entry[e];
            uint32_t ip = 0;
            std::memcpy(&ip, entry.addr, sizeof ip);
            // Probe and entry share the same indexes, so update_port_result can write each status
            // back to its place. A null result leaves the slot empty, and the other loops skip it.
            m_probes[g][e] = port_detect_make_probe(ip, entry.port, entry.transport);
        }
    }
}

int PortDetect::start(uint32_t num, std::shared_ptr<PortDetect> self) {
    // Alive until this call is over, whatever the thread does meanwhile.
    const std::shared_ptr<PortDetect> keep = self;
    m_info.num = num;
    m_self = std::move(self);
    // The probes go first, so the thread does not poll one that has yet to be started. The
    // thread's wait is counted in its own rounds, not from here.
    for (auto& group : m_probes) {
        for (auto& probe : group) {
            if (!probe) continue;
            probe->set_time_out(m_time_out);
            probe->detect_start(PORT_DETECT_PORT_MODE);
        }
    }
    // Taken from m_self because self was moved from above. A weak reference lets the registered
    // function find the job gone.
    std::weak_ptr<PortDetect> weak = m_self;
    m_job_id.store(net_tools_register_job([weak] {
        if (auto job = weak.lock()) job->stop_and_join();
    }));
    try {
        m_thread.start("zel_port_detect", [this] { detect_thread(); });
    } catch (const std::exception& e) {
        ZEL_TRACE(2, "PortDetect::start", "%s", e.what());
        // The thread that would have dropped this reference does not exist. The local keep holds
        // the job through the remaining cleanup.
        m_self.reset();
        unregister();
        release_probes();
        return -1;
    }
    return 0;
}

// A report not yet begun is dropped, while a callback already running is waited for. Called from
// within that callback, the join hands the thread over and returns.
void PortDetect::stop_and_join() {
    m_stop.store(true);
    m_thread.join();
}

void PortDetect::unregister() {
    const NetToolsJobId id = m_job_id.exchange(0);
    if (id != 0) net_tools_unregister_job(id);
}

void PortDetect::detect_thread() {
    // A mode that matches neither branch gets no wait and no report, but still passes through the
    // cleanup below.
    const uint32_t mode = m_info.mode;
    if (mode == PORT_DETECT_MODE_3PORT && m_callback) {
        detect_multi_port();
        PortDetectRet ret{};
        port_detect_calc_3_port(m_info, &ret);
        if (!m_stop.load()) m_callback(&ret);
    } else if (mode == PORT_DETECT_MODE_ANY && m_callback) {
        AnyPortResult table;
        std::memset(&table, 0, sizeof table);
        detect_multi_port();
        if (m_info.raw_result != 0) {
            // The callback gets the job's own block, not a copy, so the pointer must not be used
            // after the call returns.
            if (!m_stop.load()) m_callback(&m_info);
        } else {
            char summary[1024];
            port_detect_calc_any_port(m_info, &table, summary, sizeof summary);
            if (!m_stop.load()) m_callback(&table);
        }
    }
    // Set once the report is over but before the probes are released, so a finished job may still
    // have threads to join.
    m_finished.store(1);
    release_probes();
    unregister();
    ZEL_TRACE(2, "PortDetect::detect_thread", "[port_detect]leave_thread");
    // Last: the job may go with this reference.
    m_self.reset();
}

void PortDetect::release_probes() {
    // Stopped all at once, then joined: each ends at its next check.
    for (auto& group : m_probes) {
        for (auto& probe : group) {
            if (probe) probe->stop();
        }
    }
    for (auto& group : m_probes) {
        for (auto& probe : group) {
            if (!probe) continue;
            probe->stop_and_join();
            // Emptying the slot makes a repeated call skip it, which lets the destructor call this
            // again after the thread has.
            probe.reset();
        }
    }
}

bool PortDetect::any_reached() const {
    for (const auto& group : m_probes) {
        for (const auto& probe : group) {
            if (probe && probe->get_status() == PORT_DETECT_REACHED) return true;
        }
    }
    return false;
}

// Empty slots do not hold up the wait, but a probe that failed does, since its status is not the
// reached one.
bool PortDetect::all_reached() const {
    for (const auto& group : m_probes) {
        for (const auto& probe : group) {
            if (probe && probe->get_status() != PORT_DETECT_REACHED) return false;
        }
    }
    return true;
}

void PortDetect::detect_multi_port() {
    // The extra wait follows only a first success. The statuses are read afresh afterwards in
    // either case, so a probe that gets through just after the last poll still counts.
    if (waitfor_first_reach() == 1) detect_after_first_reach();
    update_port_result();
}

int PortDetect::waitfor_first_reach() {
    // A sleep of 0 gives no rounds instead of a division by zero. By default 3000 / 10 gives 300,
    // and counting from 1 allows at most 299 sleeps, about 2990 ms.
    const uint32_t rounds = m_sleep_ms != 0 ? m_time_out / m_sleep_ms : 0;
    for (uint32_t i = 1; i < rounds && !m_stop.load(); ++i) {
        if (any_reached()) {
            ZEL_TRACE(2, "PortDetect::waitfor_first_reach", "[port_detect]wait_first waitcount=%d", i);
            return 1;
        }
        DREM_SleepMs(m_sleep_ms);
    }
    ZEL_TRACE(2, "PortDetect::waitfor_first_reach", "[port_detect]wait_first count:%u", rounds);
    // A timeout and a stop both end here; the caller tests only for 1.
    return 3;
}

void PortDetect::detect_after_first_reach() {
    uint32_t count = 1;
    // With the defaults of 100 and 10 ms this is at most 99 sleeps, so slower entries get about
    // one more second after the first success.
    for (; count < m_after_first_count && !m_stop.load(); ++count) {
        if (all_reached()) break;
        DREM_SleepMs(m_sleep_ms);
    }
    ZEL_TRACE(2, "PortDetect::detect_after_first_reach", "[port_detect]after_first count:%u", count);
}

void PortDetect::update_port_result() {
    // Entries without a probe read as not reached, whatever the request
    // carried in their result byte.
    for (int g = 0; g < PORT_DETECT_MAX_GROUPS; ++g) {
        for (int e = 0; e < PORT_DETECT_MAX_ENTRIES; ++e) {
            const auto& probe = m_probes[g][e];
            m_info.group[g].entry[e].result = (probe && probe->get_status() == PORT_DETECT_REACHED) ? 1 : 0;
        }
    }
}
