/*
 * Keeps a table from timer ids to weak references of detectors and turns an adapter expiry into a
 * recv_timeout call. start_timer fills the table and arms the timer; an expiry enters through the
 * static timeout, which passes the id to the one instance, where notify_timeout_res looks up the
 * detector. m_lock guards the table only: it is free during adapter calls and while a detector
 * runs. An entry outlives its expiry and goes with stop_timer, or when an expiry finds the
 * detector gone.
 */
#include "commonlib/nettools/net_tools_timer_save.h"

#include "commonlib/commlib_trace.h"
#include "commonlib/nettools/bwdetect/detect_base.h"
#include "platform/os_adapter/drem_os.h"

NetToolsTimerSave& NetToolsTimerSave::instance() {
    static NetToolsTimerSave timers;
    return timers;
}

namespace {
// Built at load, before any timer of a detector exists.
[[maybe_unused]] NetToolsTimerSave& g_timer_save_at_load = NetToolsTimerSave::instance();
}  // namespace

NetToolsTimerSave::NetToolsTimerSave() = default;
NetToolsTimerSave::~NetToolsTimerSave() = default;

int NetToolsTimerSave::start_timer(uint32_t timer, uint32_t delay_ms, DetectBase* detect) {
    static const char* const kFunc = "NetToolsTimerSave::start_timer";
    // For an object that no shared pointer owns, weak_from_this gives an empty reference, so the
    // expired test covers that case as well as null.
    std::weak_ptr<DetectBase> weak = detect != nullptr ? detect->weak_from_this() : std::weak_ptr<DetectBase>();
    if (weak.expired()) {
        ZEL_TRACE(0, kFunc, "detect is null or not shared");
        return 1;
    }
    // Recorded before the timer runs: a short delay may expire before the
    // start call returns.
    bool fresh;
    Armed previous;
    {
        NetToolsLockGuard lock(&m_lock);
        // Arming a known timer again keeps its entry and replaces the detector; previous holds the
        // old one in case the adapter refuses the start.
        auto [it, inserted] = m_timers.try_emplace(timer);
        fresh = inserted;
        previous = it->second;
        it->second.detect = std::move(weak);
    }
    const uint32_t ret = DREM_StartRelTimer(timer, delay_ms, timer);
    if (ret != 0) {
        ZEL_TRACE(0, kFunc, "DREM_StartRelTimer Error=0x%x", ret);
        NetToolsLockGuard lock(&m_lock);
        // The lock was free during the start call, so the entry may have been removed by now and
        // must be looked up again.
        auto it = m_timers.find(timer);
        if (it != m_timers.end()) {
            if (fresh) {
                m_timers.erase(it);
            } else {
                it->second = previous;
            }
        }
        return static_cast<int>(ret);
    }
    ZEL_TRACE(2, kFunc, "start timer t_id(0x%x)delay(%u)", timer, delay_ms);
    return 0;
}

void NetToolsTimerSave::stop_timer(uint32_t timer) {
    static const char* const kFunc = "NetToolsTimerSave::stop_timer";
    // Done before m_lock is taken, since an expiry running at this moment needs that lock to find
    // its detector.
    DREM_StopRelTimer_Safe(timer);
    Armed gone;  // released after the lock
    NetToolsLockGuard lock(&m_lock);
    auto it = m_timers.find(timer);
    if (it == m_timers.end()) {
        ZEL_TRACE(3, kFunc, "No detect found for");
        return;
    }
    gone = std::move(it->second);
    m_timers.erase(it);
    ZEL_TRACE(2, kFunc, "t_id(0x%x)remain(%u)", timer, static_cast<unsigned>(m_timers.size()));
}

void NetToolsTimerSave::timeout(uint32_t timer) {
    if (timer == 0) {
        ZEL_TRACE(0, "NetToolsTimerSave::timeout", "arg is null");
        return;
    }
    instance().notify_timeout_res(timer);
}

void NetToolsTimerSave::notify_timeout_res(uint32_t timer) {
    static const char* const kFunc = "NetToolsTimerSave::notify_timeout_res";
    std::shared_ptr<DetectBase> detect;
    {
        NetToolsLockGuard lock(&m_lock);
        auto it = m_timers.find(timer);
        if (it != m_timers.end()) {
            // The strong reference keeps the detector alive through recv_timeout, even if its last
            // other owner lets go meanwhile.
            detect = it->second.detect.lock();
            if (!detect) m_timers.erase(it);  // its detector is gone
        }
    }
    if (!detect) {
        ZEL_TRACE(1, kFunc, "No detect found for");
        return;
    }
    detect->recv_timeout(timer);
}

size_t NetToolsTimerSave::timer_count() {
    NetToolsLockGuard lock(&m_lock);
    return m_timers.size();
}
