/*
 * Measures one address with a group of probes and condenses their answers into a single result.
 * start builds the probes, registers the job and launches a thread, which starts the probes, waits
 * until all are reached or time runs out, and then summarises. With a callback the thread grades
 * and reports the result itself; without one the owner polls get_detect_result. m_mutex guards
 * m_result, while m_probes is filled before the thread exists and needs no lock afterwards. m_self
 * keeps the object alive until the thread ends.
 */
#include "commonlib/nettools/netdetect/net_detect_base.h"

#include <algorithm>
#include <exception>

#include "commonlib/commlib_trace.h"
#include "commonlib/nettools/net_tools_util.h"
#include "commonlib/nettools/netdetect/net_detect_calc.h"
#include "commonlib/nettools/portdetect/port_detect.h"
#include "commonlib/nettools/portdetect/port_detect_icmp.h"
#include "platform/os_adapter/drem_os.h"
#include "zel/http_proxy_data.h"

NetDetectBase::NetDetectBase() : m_result(net_detect_default_result()) {}

// The thread may drop the last reference itself through m_self, so this can run on that thread and
// stop_and_join has to cope with it.
NetDetectBase::~NetDetectBase() {
    ZEL_TRACE(2, "NetDetectBase::~NetDetectBase", "start");
    stop_and_join();
    ZEL_TRACE(2, "NetDetectBase::~NetDetectBase", "[net_detect_base]leave_[%s:%d]", m_peer_str.c_str(), m_peer_port);
}

void NetDetectBase::print_detect_result(const NetDetectResult& r) {
    ZEL_TRACE(2, "NetDetectBase::print_detect_result",
              "[net_detect] num=%08x level=%d qos=%d discard=%d average=%d(ms) max=%d(ms) min=%d(ms)", r.num, r.level,
              r.qos, r.discard, r.average, r.max, r.min);
}

int NetDetectBase::start(uint32_t num, uint32_t ip, uint16_t port, uint32_t transport,
                         std::shared_ptr<NetDetectBase> self, NetDetectNotify callback) {
    // Keeps the object alive for the rest of start: on failure m_self is cleared first and members
    // are still used after that.
    const std::shared_ptr<NetDetectBase> keep = self;
    m_peer_ip = ip;
    m_peer_port = port;
    m_transport = transport;
    {
        NetToolsLockGuard lock(&m_mutex);
        m_result.num = num;
    }
    m_callback = callback;
    m_self = std::move(self);
    char text[16];
    ipv4_int2str(text, sizeof text, ip);
    m_peer_str = text;
    // Has to come before the job is registered and the thread started, since both can lead to code
    // that walks m_probes without a lock.
    build_probes();
    std::weak_ptr<NetDetectBase> weak = keep;
    m_job_id.store(net_tools_register_job([weak] {
        if (auto job = weak.lock()) job->stop_and_join();
    }));
    try {
        m_thread.start("zel_net_base", [this] { detect_thread(); });
    } catch (const std::exception& e) {
        ZEL_TRACE(0, "NetDetectBase::start", "%s", e.what());
        m_self.reset();
        unregister();
        stop_and_join();
        return -1;
    }
    return 0;
}

void NetDetectBase::build_probes() {
    const int count = probe_count(m_transport);
    if (m_transport == PORT_TRANSPORT_ICMP) {
        auto icmp = std::make_shared<PortDetectICMP>(m_peer_ip, m_peer_port, PORT_TRANSPORT_ICMP);
        m_probes[0] = icmp;
        // The other slots hold children of the one ICMP probe, so each echo has its own status and
        // delay and is counted like a separate probe.
        for (int i = 1; i < count; ++i) m_probes[i] = icmp->get_child(static_cast<uint32_t>(i));
    } else if (m_transport == PORT_TRANSPORT_TCP || m_transport == PORT_TRANSPORT_UDP) {
        for (int i = 0; i < count; ++i) {
            m_probes[i] = port_detect_make_probe(m_peer_ip, m_peer_port, static_cast<uint8_t>(m_transport));
        }
    }
}

void NetDetectBase::start_probes() {
    if (m_transport == PORT_TRANSPORT_ICMP) {
        // One probe sends all six echoes.
        if (m_probes[0]) m_probes[0]->detect_start(PORT_DETECT_NET_MODE);
        return;
    }
    // The starts are spaced out, 50 ms apart for TCP and 30 ms for UDP. These pauses fall before
    // the waiting time is measured, so they do not shorten it.
    const uint32_t pause = m_transport == PORT_TRANSPORT_TCP ? 50 : 30;
    for (auto& probe : m_probes) {
        if (!probe || m_stop.load()) continue;
        probe->set_time_out(m_time_out);
        probe->detect_start(PORT_DETECT_NET_MODE);
        DREM_SleepMs(pause);
    }
}

// Empty slots are passed over, so a transport for which no probes were built counts as reached at
// once.
bool NetDetectBase::all_reached() const {
    for (const auto& probe : m_probes) {
        if (probe && probe->get_status() != PORT_DETECT_REACHED) return false;
    }
    return true;
}

void NetDetectBase::detect_thread() {
    static const char* const kFunc = "NetDetectBase::detect_thread";
    start_probes();
    ZEL_TRACE(2, kFunc, "[net_detect_base]enter_thread [%s:%d] time_out=%d(ms) sleep=%d(ms)", m_peer_str.c_str(),
              m_peer_port, m_time_out, m_sleep_ms);
    // Guards the division below. This exit leaves without a summary or a callback.
    if (m_sleep_ms == 0) {
        unregister();
        ZEL_TRACE(0, kFunc, "[net_detect_base]sleep_ms is 0");
        m_self.reset();
        return;
    }
    // A time-out of 2000 ms with a sleep of 10 ms gives 200 rounds, unless kMaxRounds is lower.
    const uint32_t rounds = std::min<uint32_t>(m_time_out / m_sleep_ms, PortDetectBase::kMaxRounds);
    const uint32_t start = static_cast<uint32_t>(get_runtime_current());
    for (uint32_t r = 0; r < rounds; ++r) {
        DREM_SleepMs(m_sleep_ms);
        const uint32_t span = net_time_diff(start, static_cast<uint32_t>(get_runtime_current()));
        // The rounds alone add up to about m_time_out; this second limit ends the wait when sleeps
        // take much longer than asked.
        if (span > 2 * m_time_out) {
            ZEL_TRACE(0, kFunc, "[net_detect_base]timeout span_time=%d", span);
            break;
        }
        if (all_reached() || m_stop.load()) break;
    }
    // Runs however the wait ended: a probe not reached by now goes in as unanswered.
    calc_detect_result();
    if (m_callback != nullptr && !m_stop.load()) {
        // Read before m_mutex is taken, so the lock is not held during a call into another object.
        const uint32_t proxy = HttpProxyData::get_instance()->is_proxy_configed();
        NetDetectResult result;
        {
            NetToolsLockGuard lock(&m_mutex);
            m_result.proxy = proxy;
            m_result.done = 1;
            m_result.reported = 1;
            m_result.level = NET_DETECT_LEVEL_SINGLE;
            m_result.category = NET_DETECT_CATEGORY_SINGLE;
            // Grades the loss and average that calc_detect_result has just stored, so it must
            // follow that call.
            m_result.qos =
                net_detect_grade(static_cast<int32_t>(m_result.discard), static_cast<int32_t>(m_result.average));
            result = m_result;
        }
        print_detect_result(result);
        // The host gets a copy, outside the lock: its callback may take its
        // time or call into the library.
        m_callback(&result);
    }
    unregister();
    ZEL_TRACE(2, kFunc, "[net_detect_base]leave_thread");
    // Must stay the last step, as the object may be destroyed here.
    m_self.reset();
}

// The probes are read into local samples first, so m_mutex is held only while m_result is updated.
// A missing probe counts as unanswered with delay 0.
void NetDetectBase::calc_detect_result() {
    const int count = probe_count(m_transport);
    NetDetectSample samples[kMaxProbes] = {};
    for (int i = 0; i < count; ++i) {
        const auto& probe = m_probes[i];
        samples[i].answered = probe && probe->get_status() == PORT_DETECT_REACHED;
        samples[i].delay = probe ? probe->get_delay() : 0;
    }
    NetToolsLockGuard lock(&m_mutex);
    if (!net_detect_summarise(m_result, samples, count)) {
        ZEL_TRACE(0, "NetDetectBase::calc_detect_result", "null result [%s:%d]", m_peer_str.c_str(), m_peer_port);
    }
}

NetDetectResult NetDetectBase::get_detect_result() {
    NetToolsLockGuard lock(&m_mutex);
    return m_result;
}

void NetDetectBase::stop_and_join() {
    m_stop.store(true);
    // Joined before the probes are stopped, so that start_probes cannot start another one
    // afterwards.
    m_thread.join();
    // All probes are told to stop before the first is waited for, so they wind down side by side
    // rather than one after another.
    for (auto& probe : m_probes) {
        if (probe) probe->stop();
    }
    for (auto& probe : m_probes) {
        if (probe) probe->stop_and_join();
    }
}

void NetDetectBase::unregister() {
    const NetToolsJobId id = m_job_id.exchange(0);
    if (id != 0) net_tools_unregister_job(id);
}
