// Timers for detectors: the OS adapter's relative timers, each expiry handed
// to the arming detector's recv_timeout on the adapter's timer thread.
//
// Detectors create their timers with DREM_CreateRelTimerM(timeout, 0, name)
// and arm them with start_timer. The service keeps a weak reference: a
// detector destroyed meanwhile is simply not called, and recv_timeout runs
// with no lock of the service held, so it may re-arm, stop or free its timer.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "commonlib/nettools/net_tools_util.h"

class DetectBase;

class NetToolsTimerSave {
public:
    static NetToolsTimerSave& instance();

    NetToolsTimerSave();
    virtual ~NetToolsTimerSave();
    NetToolsTimerSave(const NetToolsTimerSave&) = delete;
    NetToolsTimerSave& operator=(const NetToolsTimerSave&) = delete;

    // 0, or the OS adapter's error code (nothing recorded then). The
    // detector must be owned by a shared pointer (1 otherwise).
    int start_timer(uint32_t timer, uint32_t delay_ms, DetectBase* detect);
    void stop_timer(uint32_t timer);

    // The callback for DREM_CreateRelTimerM; the argument is the timer.
    static void timeout(uint32_t timer);
    void notify_timeout_res(uint32_t timer);

    size_t timer_count();

private:
    struct Armed {
        std::weak_ptr<DetectBase> detect;
    };

    NetToolsMutex m_lock;
    std::map<uint32_t, Armed> m_timers;
};
