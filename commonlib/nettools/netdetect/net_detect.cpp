/*
 * Measures seven targets with two threads that share one set of child measurements. The normal
 * thread creates a child for each target that has an address, sets m_created, and then polls
 * targets 0 to 3 and reports each as it finishes. The port thread waits for m_created, gathers
 * targets 4 to 6 and sends one combined report. After m_created is set the two threads work on
 * separate entries of m_results, which is why that array has no lock. The run owns itself through
 * m_self until both threads have passed end_step.
 */
#include "commonlib/nettools/netdetect/net_detect.h"

#include <exception>
#include <string>

#include "commonlib/commlib_trace.h"
#include "commonlib/nettools/net_tools_util.h"
#include "commonlib/nettools/netdetect/net_detect_calc.h"
#include "commonlib/nettools/netdetect/net_detect_data.h"
#include "commonlib/nettools/portdetect/port_detect_base.h"
#include "platform/os_adapter/drem_os.h"
#include "zel/http_proxy_data.h"

namespace {

// A row's position is the target index that also selects its entry in m_results and m_children
// and, through get_srv_ipv4, its server.
struct Target {
    uint16_t port;
    uint32_t transport;
    uint32_t level;
};
constexpr Target kTargetTable[NetDetect::kTargets] = {
    {443, PORT_TRANSPORT_ICMP, 5}, {443, PORT_TRANSPORT_ICMP, 6}, {443, PORT_TRANSPORT_TCP, 1},
    {443, PORT_TRANSPORT_TCP, 2},  {1124, PORT_TRANSPORT_TCP, 3}, {10002, PORT_TRANSPORT_UDP, 3},
    {443, PORT_TRANSPORT_UDP, 7},
};
// 400 rounds of 10 ms sleep for about 4 seconds, so the rounds normally run out first; the 8
// second limit matters when callbacks or late wake-ups stretch them.
constexpr uint32_t kRunLimitMs = 8000;
constexpr uint32_t kRounds = 400;
constexpr uint32_t kPollMs = 10;

// The cut to 32 bits does no harm because the values are only compared through net_time_diff.
uint32_t job_now() {
    return static_cast<uint32_t>(get_runtime_current());
}

}  // namespace

NetDetect::NetDetect() {
    m_results.fill(net_detect_default_result());
}

// The last reference may be the one end_step drops, so this can run on one of the run's own
// threads, and stop_and_join has to work when called from there.
NetDetect::~NetDetect() {
    stop_and_join();
    ZEL_TRACE(2, "NetDetect::~NetDetect", "[net_detect]leave_");
}

uint32_t NetDetect::target_level(int index) {
    return index >= 0 && index < kTargets ? kTargetTable[index].level : 7;
}

// Indexes 5 and 6 share server 5, and an index above 6 gives 0. detect_target treats 0 and
// 0xFFFFFFFF alike, as no address.
uint32_t NetDetect::get_srv_ipv4(uint32_t index) {
    const uint32_t slot = index == 6 ? 5 : index;
    if (slot > 5) return 0;
    const std::string name = NetDetectData::get_instance()->get_srv_name(slot);
    const uint32_t ip = name.empty() ? 0xFFFFFFFFU : get_addr_ipv4(name.c_str());
    ZEL_TRACE(2, "NetDetect::get_srv_ipv4", "[net_detect] srv[%d]=%s(0x%x)", slot, name.c_str(), ip);
    return ip;
}

int NetDetect::start(uint32_t num, NetDetectNotify callback, std::shared_ptr<NetDetect> self, uint32_t user) {
    // Holds the run until start returns. Without it, clearing m_self on the failure path, or two
    // threads that end early, could destroy the object while this function still uses it.
    const std::shared_ptr<NetDetect> keep = self;
    m_callback = callback;
    m_num = num;
    m_user = user;
    m_self = std::move(self);
    // The job list gets a weak reference only, so being registered does not keep a finished run
    // alive.
    std::weak_ptr<NetDetect> weak = keep;
    m_job_id.store(net_tools_register_job([weak] {
        if (auto job = weak.lock()) job->stop_and_join();
    }));
    try {
        m_normal_thread.start("zel_net_normal", [this] { detect_thread_normal(); });
    } catch (const std::exception& e) {
        ZEL_TRACE(0, "NetDetect::start", "%s", e.what());
        // No thread exists to reach end_step, so its two duties are done here.
        m_self.reset();
        unregister();
        return -1;
    }
    try {
        m_port_thread.start("zel_net_port", [this] { detect_thread_port(); });
    } catch (const std::exception& e) {
        // The normal thread still runs and drops the reference at its end.
        ZEL_TRACE(0, "NetDetect::start", "%s", e.what());
        m_port_done.store(1);
        // Stands in for the port thread that never started; otherwise the count would stop at 1
        // and m_self would never be released.
        end_step();
        return -1;
    }
    return 0;
}

void NetDetect::stop_and_join() {
    m_stop.store(true);
    // The threads are joined before the children are copied, because the normal thread may still
    // be adding some. The copy lets the waiting happen outside m_children_mutex.
    m_normal_thread.join();
    m_port_thread.join();
    std::array<std::shared_ptr<NetDetectBase>, kTargets> children;
    {
        std::lock_guard<std::mutex> lock(m_children_mutex);
        children = m_children;
    }
    for (auto& c : children) {
        if (c) c->stop_and_join();
    }
}

void NetDetect::unregister() {
    // The exchange hands the id to one caller only, so a second call does nothing.
    const NetToolsJobId id = m_job_id.exchange(0);
    if (id != 0) net_tools_unregister_job(id);
}

std::shared_ptr<NetDetectBase> NetDetect::child(int index) {
    std::lock_guard<std::mutex> lock(m_children_mutex);
    return m_children[index];
}

// Taken by value: the callback gets a pointer to this private copy, which is valid only until it
// returns.
void NetDetect::report(NetDetectResult result) {
    NetDetectBase::print_detect_result(result);
    if (m_callback != nullptr) m_callback(&result);
}

void NetDetect::report_failure(int index) {
    NetDetectResult r = net_detect_default_result(m_num);
    r.level = target_level(index);
    r.category = NET_DETECT_CATEGORY_RUN;
    r.user = m_user;
    report(r);
}

void NetDetect::detect_target(int index, uint16_t port, uint32_t transport) {
    const uint32_t ip = get_srv_ipv4(static_cast<uint32_t>(index));
    if (ip != 0 && ip != 0xFFFFFFFFU) {
        auto c = std::make_shared<NetDetectBase>();
        {
            std::lock_guard<std::mutex> lock(m_children_mutex);
            // Stored before the child starts, so that stop_and_join can find it from then on.
            m_children[index] = c;
        }
        m_results[index].num = m_num;
        // c is passed again as the child's reference to itself. The null callback makes the child
        // keep its result for collect to fetch instead of reporting it.
        c->start(m_num, ip, port, transport, c, nullptr);
        return;
    }
    // No address: a failed measurement at once, also for a server without
    // a name (reporting zeros would read as a perfect path).
    m_results[index].done = 1;
    report_failure(index);
}

// Gives a target's result at most once, provided the caller sets reported after a success. When it
// returns false, *out is left untouched.
bool NetDetect::collect(int index, NetDetectResult* out) {
    if (m_results[index].reported != 0) return false;
    const auto c = child(index);
    if (!c) return false;
    const NetDetectResult r = c->get_detect_result();
    if (r.done != 1) return false;
    *out = r;
    return true;
}

void NetDetect::detect_thread_normal() {
    static const char* const kFunc = "NetDetect::detect_thread_normal";
    ZEL_TRACE(2, kFunc, "[net_detect]enter_thread_normal");
    for (int i = 0; i < kTargets && !m_stop.load(); ++i) {
        detect_target(i, kTargetTable[i].port, kTargetTable[i].transport);
    }
    // Set only after the loop, as it hands the entries of targets 4 to 6 over to the port thread.
    // It is also set after a stop, which ends the loop early.
    m_created.store(1);
    const uint32_t start = job_now();
    for (uint32_t round = 1; !m_stop.load(); ++round) {
        DREM_SleepMs(kPollMs);
        const uint32_t span = net_time_diff(start, job_now());
        if (span > kRunLimitMs) {
            ZEL_TRACE(0, kFunc, "[net_detect] timeout span_time=%d", span);
            break;
        }
        for (int t = 0; t < 4; ++t) {
            NetDetectResult r;
            if (!collect(t, &r)) continue;
            m_results[t].done = 1;
            m_results[t].reported = 1;
            m_results[t].user = m_user;
            r.num = m_num;
            r.level = target_level(t);
            r.category = NET_DETECT_CATEGORY_RUN;
            r.user = m_user;
            report(r);
        }
        if (round >= kRounds) break;
    }
    // Every target still owed a report gets a failed one, also when the
    // run ran into its time limit.
    if (!m_stop.load()) {
        for (int t = 0; t < 4; ++t) {
            // done covers both the targets reported above and those that detect_target already
            // failed for want of an address.
            if (m_results[t].done != 0) continue;
            m_results[t].done = 1;
            report_failure(t);
            ZEL_TRACE(2, kFunc, "index(%d)", t);
        }
    }
    m_normal_done.store(1);
    ZEL_TRACE(2, kFunc, "[net_detect]leave_thread_normal: normal(%d), port(%d)", m_normal_done.load(),
              m_port_done.load());
    end_step();
}

void NetDetect::detect_thread_port() {
    static const char* const kFunc = "NetDetect::detect_thread_port";
    ZEL_TRACE(2, kFunc, "[net_detect]enter_thread_port");
    const uint32_t start = job_now();
    while (m_created.load() == 0 && !m_stop.load()) {
        DREM_SleepMs(kPollMs);
        const uint32_t span = net_time_diff(start, job_now());
        if (span > kRunLimitMs + 1) {
            ZEL_TRACE(0, kFunc, "[net_detect] timeout span_time=%d", span);
            break;
        }
    }
    // The entries of targets without a child are read only once they are
    // all made.
    const bool created = m_created.load() != 0;
    // If creation was not seen as finished, the loop is skipped and the report below uses default
    // entries, because the normal thread may still be writing the real ones. The loop does not end
    // early once all three results are in.
    for (uint32_t round = 0; created && round < kRounds && !m_stop.load(); ++round) {
        DREM_SleepMs(kPollMs);
        const uint32_t span = net_time_diff(start, job_now());
        if (span > kRunLimitMs) {
            ZEL_TRACE(0, kFunc, "[net_detect] timeout span_time=%d", span);
            break;
        }
        for (int t = 4; t < kTargets; ++t) {
            NetDetectResult r;
            if (!collect(t, &r)) continue;
            r.num = m_num;
            r.reported = 1;
            // Storing the whole result with reported set makes collect skip this target in later
            // rounds.
            m_results[t] = r;
        }
    }
    if (!m_stop.load()) {
        const NetDetectResult none = net_detect_default_result(m_num);
        const NetDetectResult entries[3] = {created ? m_results[4] : none, created ? m_results[5] : none,
                                            created ? m_results[6] : none};
        report(net_detect_combine(entries, m_num, HttpProxyData::get_instance()->is_proxy_configed(), m_user));
    }
    m_port_done.store(1);
    ZEL_TRACE(2, kFunc, "[net_detect]leave_thread_port: normal(%d), port(%d)", m_normal_done.load(),
              m_port_done.load());
    end_step();
}

void NetDetect::end_step() {
    // fetch_add returns the old count: the first thread gets 0 + 1 and leaves, the second gets 1 +
    // 1 and cleans up.
    if (m_threads_done.fetch_add(1) + 1 < 2) return;
    unregister();
    // Last: the run may go with this reference.
    m_self.reset();
}
