// Collects the reports of the simple QoS detector, and starts one.
#pragma once

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "commonlib/nettools/detect/simple_qos_detect.h"
#include "detect_result_sink.h"

// qos_sink_callback sets only result; thread and at keep their defaults there.
struct QosReport {
    NetDetectResult result{};
    std::thread::id thread;
    std::chrono::steady_clock::time_point at;
};
using QosSink = ReportSink<QosReport>;

inline void qos_sink_callback(NetDetectResult* r) {
    QosReport report;
    // Copied by value, so the stored report does not depend on r after the callback returns.
    report.result = *r;
    QosSink::instance().add(report);
}

// The reports of detection num, once there are n of them.
inline bool wait_qos(uint32_t num, size_t n, std::vector<NetDetectResult>& out,
                     std::chrono::milliseconds timeout = std::chrono::seconds(8)) {
    // The sink is shared by all detections, so reports are picked by num; each detection in a test
    // needs its own.
    const auto mine = [num](const std::vector<QosReport>& all) {
        std::vector<NetDetectResult> r;
        for (const QosReport& q : all) {
            if (q.result.num == num) r.push_back(q.result);
        }
        return r;
    };
    const bool ok =
        QosSink::instance().wait([&](const std::vector<QosReport>& all) { return mine(all).size() >= n; }, timeout);
    // Filled on a timeout too, with whatever came, and may hold more than n reports.
    out = mine(QosSink::instance().reports());
    return ok;
}

inline std::shared_ptr<DetectSimpleQos> start_simple_qos(uint32_t num, uint32_t user) {
    auto qos = std::make_shared<DetectSimpleQos>();
    if (qos->start(num, qos_sink_callback, qos, user) != 0) return nullptr;
    return qos;
}
