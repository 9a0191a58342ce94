// The seven-target delay and loss run over the configured servers: targets
// 0 to 3 (ICMP and TCP to port 443) are reported one by one, targets 4 to 6
// (TCP 1124, UDP 10002 and 443) as one combined report.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "commonlib/nettools/net_tools_jobs.h"
#include "commonlib/nettools/netdetect/net_detect_base.h"
#include "commonlib/nettools/portdetect/job_thread.h"
#include "zel/nettools_detect.h"

class NetDetect : public std::enable_shared_from_this<NetDetect> {
public:
    static constexpr int kTargets = 7;

    NetDetect();
    ~NetDetect();
    NetDetect(const NetDetect&) = delete;
    NetDetect& operator=(const NetDetect&) = delete;

    // Starts the run's two threads; self is its own reference, held until
    // both have ended. 0, or -1 when no thread could be started.
    int start(uint32_t num, NetDetectNotify callback, std::shared_ptr<NetDetect> self, uint32_t user);
    // Ends the run without further reports and waits for its threads and
    // targets (zel_net_tools_uninit).
    void stop_and_join();

    // The server address of a target (index 6 uses server 5): 0xFFFFFFFF
    // without a name, 0 when the name does not resolve.
    static uint32_t get_srv_ipv4(uint32_t index);
    // The level of target index's reports.
    static uint32_t target_level(int index);

private:
    void detect_thread_normal();
    void detect_thread_port();
    void detect_target(int index, uint16_t port, uint32_t transport);
    std::shared_ptr<NetDetectBase> child(int index);
    // Collects a finished target's result; true when it was new.
    bool collect(int index, NetDetectResult* out);
    void report(NetDetectResult result);
    void report_failure(int index);
    // Run by each thread when it is done; the second drops the run's
    // reference.
    void end_step();
    void unregister();

    JobThread m_normal_thread;  // first: joined last
    JobThread m_port_thread;
    std::array<NetDetectResult, kTargets> m_results;
    std::mutex m_children_mutex;
    std::array<std::shared_ptr<NetDetectBase>, kTargets> m_children;
    uint32_t m_num = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<uint32_t> m_port_done{0};
    std::atomic<uint32_t> m_normal_done{0};
    std::atomic<uint32_t> m_created{0};
    std::atomic<int> m_threads_done{0};
    NetDetectNotify m_callback = nullptr;
    uint32_t m_user = 0;
    std::shared_ptr<NetDetect> m_self;
    std::atomic<NetToolsJobId> m_job_id{0};
};
