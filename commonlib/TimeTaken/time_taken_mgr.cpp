/*
 * Keeps the running operations of one timing module in a map keyed by name and thread, and reports
 * those that take too long. Start adds an entry, SubEvent opens and closes steps inside it, and
 * Finish takes it out and passes it to DoTask, which traces it and calls the callback.
 * CheckExpired does the same for entries left pending. The calls for one operation must come from
 * the thread that started it, since the thread is part of the key. Reports are made after the
 * mutex is released, so a callback may itself start or finish operations.
 */
#include "commonlib/TimeTaken/time_taken_mgr.h"

#include <cinttypes>
#include <cstring>

#include "commonlib/TimeTaken/time_taken_trace.h"
#include "platform/os_adapter/drem_os.h"
#include "platform/vardex/vardex.h"

namespace {

// Two steps give {"read":60,"parse":120}. A step that was not closed prints the kRunning value,
// the largest 64-bit number.
std::string SubEventText(const std::vector<TimeTakenSubEvent>& subEvents) {
    std::string text = "{";
    for (size_t i = 0; i < subEvents.size(); ++i) {
        if (i > 0) {
            text += ',';
        }
        text.append("\"").append(subEvents[i].name).append("\":").append(std::to_string(subEvents[i].duration));
    }
    text += '}';
    return text;
}

}  // namespace

void TimeTakenMgr::Start(const char* name, int32_t id, const char* detail, uint64_t threshold) {
    static const char* const kFunc = "TimeTakenMgr::Start";
    TimeTakenEvent event;
    event.start = DREM_GetSysRunTimeEx();
    event.name = name;
    event.id = id;
    event.thread = std::this_thread::get_id();
    event.detail = detail;
    event.threshold = threshold;

    bool full = false;
    bool inserted = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_pending.size() > kMaxPending) {
            full = true;
        } else {
            // The event is moved only when a new node is built. If the same name is already
            // pending on this thread, that entry keeps its start time and this start is dropped.
            inserted = m_pending.try_emplace(Key(event.name, event.thread), std::move(event)).second;
        }
    }
    if (full) {
        TIME_TAKEN_TRACE(1, kFunc, "TimeTaken[%s(%d)]:%s; timeTakenMgr full", name, id, detail);
    } else if (!inserted) {
        TIME_TAKEN_TRACE(1, kFunc, "TimeTaken[%s(%d)]:%s; insert error!", name, id, detail);
    }
}

void TimeTakenMgr::SubEvent(const char* name, const char* subName, bool start) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_pending.find(Key(name, std::this_thread::get_id()));
    if (it == m_pending.end()) {
        return;
    }
    std::vector<TimeTakenSubEvent>& subs = it->second.subEvents;
    const uint64_t now = DREM_GetSysRunTimeEx();
    if (start) {
        subs.push_back(TimeTakenSubEvent{subName, now, TimeTakenSubEvent::kRunning});
        return;
    }
    for (auto sub = subs.begin(); sub != subs.end(); ++sub) {
        // Picks the earliest step of this name that is still running. With two steps of one name
        // started at 100 and 200, the first finish closes the one from 100.
        if (sub->duration != TimeTakenSubEvent::kRunning || sub->name != subName) {
            continue;
        }
        if (now >= sub->start) {
            sub->duration = now - sub->start;
            if (sub->duration < kMinSubEventMs) {
                // A step of 49 ms is dropped and one of 50 ms kept. The erase invalidates the
                // iterator, which is why the function returns straight after.
                subs.erase(sub);
            }
        }
        return;
    }
}

uint64_t TimeTakenMgr::Finish(const char* name) {
    TimeTakenEvent event;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_pending.find(Key(name, std::this_thread::get_id()));
        if (it == m_pending.end()) {
            return 0;
        }
        event = std::move(it->second);
        m_pending.erase(it);
    }
    const uint64_t now = DREM_GetSysRunTimeEx();
    // The times are unsigned, so a clock that stepped back would otherwise give a huge duration.
    if (now < event.start) {
        return 0;
    }
    event.useTime = now - event.start;
    DoTask(event);
    return event.useTime;
}

void TimeTakenMgr::CheckExpired() {
    std::vector<TimeTakenEvent> expired;
    uint64_t now = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Read under the lock, so an entry added while this thread waited for the mutex does not
        // seem to start in the future and get dropped.
        now = DREM_GetSysRunTimeEx();
        for (auto it = m_pending.begin(); it != m_pending.end();) {
            if (it->second.start > now) {
                it = m_pending.erase(it);
            } else if (now - it->second.start > kExpireMs) {
                expired.push_back(std::move(it->second));
                it = m_pending.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (TimeTakenEvent& event : expired) {
        event.useTime = now - event.start;
        DoTask(event);
    }
}

void TimeTakenMgr::DoTask(const TimeTakenEvent& event) {
    static const char* const kFunc = "TimeTakenMgr::DoTask";
    // Stays silent up to and including the threshold: at 2000, a run of 2000 ms is skipped and
    // 2001 reported. Anything over kExpireMs is reported even if its own threshold is higher.
    if (event.useTime <= event.threshold && event.useTime <= kExpireMs) {
        return;
    }
    const std::string subText = SubEventText(event.subEvents);
    TIME_TAKEN_TRACE(
        2, kFunc, "TimeTaken[%s(%d)]:%s, use time: %" PRIu64 ", time threshold: %" PRIu64 "(ms), subEvent: %s",
        event.name.c_str(), event.id, event.detail.c_str(), event.useTime, event.threshold, subText.c_str());

    // Loaded once, so the pointer tested is the pointer called even if SetCallback runs meanwhile.
    const TimeTakenDotDataCallback callback = m_callback.load();
    if (callback == nullptr) {
        return;
    }
    TimeTakenDotData data;
    std::memset(&data, 0, sizeof data);
    data.useTime = event.useTime;
    data.id = event.id;
    const std::string& text = event.detail.empty() ? subText : event.detail;
    // A field that does not fit is left empty.
    const errno_t rc =
        strcpy_s(data.text, sizeof data.text, text.c_str()) + strcpy_s(data.name, sizeof data.name, event.name.c_str());
    if (rc != 0) {
        TIME_TAKEN_TRACE(0, kFunc, "strcpy_s failed! ret: %d", rc);
    }
    // Runs on the finishing thread or on the one that checks expiry. The data lives on this stack
    // frame and is gone after the call.
    callback(&data);
}
