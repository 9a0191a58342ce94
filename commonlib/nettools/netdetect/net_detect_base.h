// One delay and loss target: four TCP, six UDP or one ICMP probe (six
// echoes) in net mode, a wait of up to 2.5 s, and the graded result.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "commonlib/nettools/net_tools_jobs.h"
#include "commonlib/nettools/net_tools_mutex.h"
#include "commonlib/nettools/portdetect/job_thread.h"
#include "commonlib/nettools/portdetect/port_detect_base.h"
#include "zel/nettools_detect.h"

class NetDetectBase : public std::enable_shared_from_this<NetDetectBase> {
public:
    static constexpr int kMaxProbes = 6;

    NetDetectBase();
    ~NetDetectBase();
    NetDetectBase(const NetDetectBase&) = delete;
    NetDetectBase& operator=(const NetDetectBase&) = delete;

    // Builds the probes and starts the job's thread; self is the job's own
    // reference, held until the thread ends. A job with a callback reports
    // once; one without (a child of the seven-target run) only computes its
    // result. zel_net_tools_uninit stops either. 0, or -1 when no thread
    // could be started.
    int start(uint32_t num, uint32_t ip, uint16_t port, uint32_t transport, std::shared_ptr<NetDetectBase> self,
              NetDetectNotify callback);
    NetDetectResult get_detect_result();
    // Ends the wait early (no report), then waits for the job's thread and
    // its probes.
    void stop_and_join();

    static void print_detect_result(const NetDetectResult& result);
    static int probe_count(uint32_t transport) { return transport == PORT_TRANSPORT_TCP ? 4 : kMaxProbes; }

private:
    void build_probes();
    void start_probes();
    bool all_reached() const;
    void detect_thread();
    void calc_detect_result();
    void unregister();

    JobThread m_thread;  // first: joined last
    std::atomic<bool> m_stop{false};
    uint32_t m_sleep_ms = 10;
    uint32_t m_time_out = 2500;
    uint32_t m_transport = 0;
    uint32_t m_peer_ip = 0;
    std::string m_peer_str;
    uint16_t m_peer_port = 0;
    NetDetectNotify m_callback = nullptr;
    NetDetectResult m_result;
    NetToolsMutex m_mutex;  // m_result
    std::array<std::shared_ptr<PortDetectBase>, kMaxProbes> m_probes;
    std::shared_ptr<NetDetectBase> m_self;
    std::atomic<NetToolsJobId> m_job_id{0};
};
