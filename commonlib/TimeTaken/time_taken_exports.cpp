// The timing exports; no exception leaves them.
#include "zel/timetaken.h"

#include "commonlib/TimeTaken/time_taken_module_mgr.h"

namespace {

constexpr uint64_t kDefaultThresholdMs = 2000;

// Checks the index before the manager is touched: 0 to 2 give a module, anything higher gives
// null, on which the callers do nothing.
TimeTakenMgr* Module(uint32_t module) {
    return module < TimeTakenModuleMgr::kModules ? TimeTakenModuleMgr::Instance().Module(module) : nullptr;
}

}  // namespace

void TimeTakenStart(uint32_t module, const char* name, int id, const char* detail) {
    TimeTakenStartEx(module, name, id, detail, kDefaultThresholdMs);
}

void TimeTakenStartEx(uint32_t module, const char* name, int id, const char* detail, uint64_t thresholdMs) {
    // Checked up front because building a std::string from a null pointer is undefined behaviour,
    // which the catch below could not absorb.
    if (name == nullptr) {
        return;
    }
    try {
        if (TimeTakenMgr* mgr = Module(module)) {
            mgr->Start(name, id, detail == nullptr ? "" : detail, thresholdMs);
        }
    } catch (...) {
    }
}

void TimeTakenStartSub(uint32_t module, const char* name, const char* subName) {
    if (name == nullptr || subName == nullptr) {
        return;
    }
    try {
        if (TimeTakenMgr* mgr = Module(module)) {
            mgr->SubEvent(name, subName, true);
        }
    } catch (...) {
    }
}

void TimeTakenFinishSub(uint32_t module, const char* name, const char* subName) {
    if (name == nullptr || subName == nullptr) {
        return;
    }
    try {
        if (TimeTakenMgr* mgr = Module(module)) {
            mgr->SubEvent(name, subName, false);
        }
    } catch (...) {
    }
}

// Returns the elapsed milliseconds. Zero also stands for a null name, an unknown module, no
// pending operation on this thread or a swallowed exception.
uint64_t TimeTakenFinish(uint32_t module, const char* name) {
    if (name == nullptr) {
        return 0;
    }
    try {
        if (TimeTakenMgr* mgr = Module(module)) {
            return mgr->Finish(name);
        }
    } catch (...) {
    }
    return 0;
}

void TimeTakenSetDotDataCallback(uint32_t module, TimeTakenDotDataCallback callback) {
    try {
        // The first registration also starts the check thread. If that throws, the callback is
        // already stored and stays in use for finished operations.
        TimeTakenModuleMgr::Instance().SetCallback(module, callback);
    } catch (...) {
    }
}
