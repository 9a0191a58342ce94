// The pending operations of one timing module and their reports.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "zel/timetaken.h"

struct TimeTakenSubEvent {
    static constexpr uint64_t kRunning = UINT64_MAX;

    std::string name;
    uint64_t start = 0;
    uint64_t duration = kRunning;
};

struct TimeTakenEvent {
    uint64_t start = 0;
    std::string name;
    int32_t id = 0;
    std::thread::id thread;
    std::string detail;
    uint64_t threshold = 0;
    uint64_t useTime = 0;
    std::vector<TimeTakenSubEvent> subEvents;  // in start order
};

class TimeTakenMgr {
public:
    static constexpr size_t kMaxPending = 200;  // a start beyond this many is refused
    static constexpr uint64_t kExpireMs = 30000;
    static constexpr uint64_t kMinSubEventMs = 50;

    void Start(const char* name, int32_t id, const char* detail, uint64_t threshold);
    void SubEvent(const char* name, const char* subName, bool start);
    uint64_t Finish(const char* name);
    // Drops events that started in the future and reports those pending
    // for more than 30000 ms.
    void CheckExpired();
    void SetCallback(TimeTakenDotDataCallback callback) { m_callback.store(callback); }

private:
    using Key = std::pair<std::string, std::thread::id>;

    void DoTask(const TimeTakenEvent& event);

    std::map<Key, TimeTakenEvent> m_pending;
    std::mutex m_mutex;
    std::atomic<TimeTakenDotDataCallback> m_callback{nullptr};
};
