// The port detection controller: one port-mode probe per entry of a
// request block (up to 7 groups of 4), a wait for the first probe that
// reaches its peer and a short while longer for the others, then one report
// of the three-port verdict, the any-port table or the filled block.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "commonlib/nettools/net_tools_jobs.h"
#include "commonlib/nettools/portdetect/job_thread.h"
#include "commonlib/nettools/portdetect/port_detect_base.h"
#include "commonlib/nettools/portdetect/port_detect_calc.h"
#include "zel/nettools_detect.h"

class PortDetect : public std::enable_shared_from_this<PortDetect> {
public:
    // Called on the job's thread with the report; the record lives only
    // during the call.
    using Notify = std::function<void(void*)>;

    // Without info or callback the job has no probes and reports nothing.
    PortDetect(const PortDetectInfo* info, PortDetectNotify callback);
    PortDetect(const PortDetectInfo* info, Notify callback);
    ~PortDetect();
    PortDetect(const PortDetect&) = delete;
    PortDetect& operator=(const PortDetect&) = delete;

    // Starts the probes and the job's thread; self is the job's own shared
    // reference, held until the thread ends. 0, or -1 when no thread could
    // be started (the job is then released).
    int start(uint32_t num, std::shared_ptr<PortDetect> self);
    // Ends the job without a report if it has not reported yet, and waits
    // for its thread (zel_net_tools_uninit).
    void stop_and_join();

    uint32_t finished() const { return m_finished.load(); }
    // Tests: shorter waits.
    void set_time_out(uint32_t ms) { m_time_out = ms; }
    void set_after_first_count(uint32_t rounds) { m_after_first_count = rounds; }

private:
    void build_probes();
    void detect_thread();
    void detect_multi_port();
    int waitfor_first_reach();
    void detect_after_first_reach();
    void update_port_result();
    bool any_reached() const;
    bool all_reached() const;
    void release_probes();
    void unregister();

    JobThread m_thread;  // first: joined after everything below is gone
    uint32_t m_time_out = 3000;
    uint32_t m_sleep_ms = 10;
    uint32_t m_after_first_count = 100;
    PortDetectInfo m_info;
    std::array<std::array<std::shared_ptr<PortDetectBase>, PORT_DETECT_MAX_ENTRIES>, PORT_DETECT_MAX_GROUPS> m_probes;
    Notify m_callback;
    std::atomic<uint32_t> m_finished{0};
    std::shared_ptr<PortDetect> m_self;
    std::atomic<bool> m_stop{false};
    std::atomic<NetToolsJobId> m_job_id{0};
};

// The probe of one entry: TCP to the entry, or to the proxy with the entry
// as tunnel target when a proxy is configured and the entry's address is
// public; UDP; ICMP. None for other transports and for address 0.
std::shared_ptr<PortDetectBase> port_detect_make_probe(uint32_t ip, uint16_t port, uint8_t transport);
