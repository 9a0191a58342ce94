// Collects what the detectors report through their plain callbacks, with
// the thread and the moment of each report.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "zel/nettools_connectivity.h"

// The callbacks are plain functions without a context argument, so they reach their sink through
// one instance per Report type. Report needs the members thread and at, which add() fills in.
template <typename Report>
class ReportSink {
public:
    static ReportSink& instance() {
        static ReportSink sink;
        return sink;
    }

    // Thread and time are taken before the lock, so waiting for the mutex does not shift the
    // recorded moment.
    void add(Report r) {
        r.thread = std::this_thread::get_id();
        r.at = std::chrono::steady_clock::now();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_reports.push_back(std::move(r));
        m_cv.notify_all();
    }
    void reset() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_reports.clear();
    }
    // Waits until pred(reports) holds.
    template <typename Pred>
    bool wait(Pred pred, std::chrono::milliseconds timeout) {
        // pred is tested before any waiting, so a report that came earlier counts too. It runs
        // with m_mutex held and must not call back into the sink. The result is false if the
        // timeout passes first.
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, timeout, [&] { return pred(m_reports); });
    }
    std::vector<Report> reports() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_reports;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<Report> m_reports;
};

struct ConnReport {
    uint32_t sn = 0;
    uint32_t reserved = 0;
    std::vector<PortDetectItem> items;
    std::thread::id thread;
    std::chrono::steady_clock::time_point at;
};
using ConnSink = ReportSink<ConnReport>;

inline void conn_sink_callback(PortDetectResult* r) {
    ConnReport report;
    report.sn = r->sn;
    report.reserved = r->reserved;
    // Copied, so the report does not depend on the detector's list after the callback returns.
    report.items = r->items;
    ConnSink::instance().add(std::move(report));
}

struct OptReport {
    uint32_t id = 0;
    uint32_t p1 = 0;
    uint32_t p2 = 0;
    std::vector<OptSiteInfo> sites;
    std::thread::id thread;
    std::chrono::steady_clock::time_point at;
};
using OptSink = ReportSink<OptReport>;

inline void opt_sink_callback(uint32_t id, uint32_t p1, uint32_t p2, std::vector<OptSiteInfo>* sites) {
    OptReport report;
    report.id = id;
    report.p1 = p1;
    report.p2 = p2;
    report.sites = *sites;
    OptSink::instance().add(std::move(report));
}
