#include "commonlib/TimeTaken/time_taken_module_mgr.h"

#include <chrono>

#include "commonlib/TimeTaken/time_taken_trace.h"
#include "platform/os_adapter/drem_os.h"

TimeTakenModuleMgr& TimeTakenModuleMgr::Instance() {
    static TimeTakenModuleMgr mgr;
    return mgr;
}

TimeTakenModuleMgr::TimeTakenModuleMgr() {
    // The check thread reads the OS adapter's clock until it is joined in
    // the destructor: build the adapter's state first so that it outlives
    // this object.
    (void)DREM_GetSysRunTimeEx();
}

TimeTakenModuleMgr::~TimeTakenModuleMgr() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_running.store(0);
    }
    m_cv.notify_all();
    if (m_thread.joinable()) {
        if (m_thread.get_id() == std::this_thread::get_id()) {
            m_thread.detach();  // exit called from a report on the check thread
        } else {
            m_thread.join();
        }
    }
}

TimeTakenMgr* TimeTakenModuleMgr::Module(uint32_t module) {
    return module < kModules ? &m_modules[module] : nullptr;
}

void TimeTakenModuleMgr::SetCallback(uint32_t module, TimeTakenDotDataCallback callback) {
    TimeTakenMgr* mgr = Module(module);
    if (mgr == nullptr) {
        return;
    }
    mgr->SetCallback(callback);
    std::call_once(m_started, [this] { StartCheckThread(); });
}

void TimeTakenModuleMgr::StartCheckThread() {
    m_running.store(1);
    try {
        m_thread = std::thread([this] { CheckThread(); });
    } catch (...) {
        m_running.store(0);
        throw;  // leaves the once flag unset, so the next registration tries again
    }
}

void TimeTakenModuleMgr::CheckThread() {
    static const char* const kFunc = "TimeTakenModuleMgr::CheckThread";
    DREM_PthreadSetName("TimeTakenCheck");
    TIME_TAKEN_TRACE(0, kFunc, "CheckThread start!");
    while (m_running.load() != 0) {
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_cv.wait_for(lock, std::chrono::seconds(1), [this] { return m_running.load() == 0; });
        }
        for (uint32_t m = 0; m < kModules && m_running.load() != 0; ++m) {
            m_modules[m].CheckExpired();
        }
    }
    TIME_TAKEN_TRACE(0, kFunc, "CheckThread end!");
}
