// Records the dot-data reports of the timing module for the tests.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "zel/timetaken.h"

struct DotReport {
    uint32_t module;
    uint64_t useTime;
    int32_t id;
    std::string text;
    std::string name;
    uint32_t reserved;
};

class DotReports {
public:
    static DotReports& Get() {
        static DotReports reports;
        return reports;
    }
    void Add(uint32_t module, const TimeTakenDotData* d) {
        std::lock_guard<std::mutex> lock(mutex_);
        all_.push_back({module, d->useTime, d->id, d->text, d->name, d->reserved});
    }
    std::vector<DotReport> For(const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<DotReport> out;
        for (const DotReport& r : all_) {
            if (r.name == name) {
                out.push_back(r);
            }
        }
        return out;
    }
    std::vector<DotReport> All() {
        std::lock_guard<std::mutex> lock(mutex_);
        return all_;
    }

private:
    std::mutex mutex_;
    std::vector<DotReport> all_;
};

inline void Report0(TimeTakenDotData* d) {
    DotReports::Get().Add(0, d);
}
inline void Report1(TimeTakenDotData* d) {
    DotReports::Get().Add(1, d);
}
inline void Report2(TimeTakenDotData* d) {
    DotReports::Get().Add(2, d);
}

inline void RegisterAllModules() {
    // Built before the timing module, so that it outlives the check thread
    // that reports into it until the module goes at exit.
    (void)DotReports::Get();
    TimeTakenSetDotDataCallback(0, &Report0);
    TimeTakenSetDotDataCallback(1, &Report1);
    TimeTakenSetDotDataCallback(2, &Report2);
}
