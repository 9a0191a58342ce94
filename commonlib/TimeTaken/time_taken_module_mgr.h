// The three timing modules and the check thread that expires their
// operations. The thread starts with the first callback registration and is
// joined when the manager goes at exit.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "commonlib/TimeTaken/time_taken_mgr.h"

class TimeTakenModuleMgr {
public:
    static constexpr uint32_t kModules = 3;

    static TimeTakenModuleMgr& Instance();

    // NULL for a module above 2.
    TimeTakenMgr* Module(uint32_t module);
    void SetCallback(uint32_t module, TimeTakenDotDataCallback callback);

    ~TimeTakenModuleMgr();
    TimeTakenModuleMgr(const TimeTakenModuleMgr&) = delete;
    TimeTakenModuleMgr& operator=(const TimeTakenModuleMgr&) = delete;

private:
    TimeTakenModuleMgr();

    void StartCheckThread();
    void CheckThread();

    std::array<TimeTakenMgr, kModules> m_modules;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::thread m_thread;
    std::atomic<int> m_running{0};
    std::once_flag m_started;
};
