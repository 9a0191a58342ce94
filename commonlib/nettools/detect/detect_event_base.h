// Common ground of the event-driven detectors (connectivity, fastest site,
// simple QoS). They own no thread: packets come on the message module's
// thread, tunnel results on a tunnel worker, DNS answers on the DNS thread
// and timer expiries on the timer thread, all at once if they like.
//
// This base turns that into one event at a time: every slot takes a strong
// reference to the detector, then the detector's event lock, and hands the
// event to the detector's handler unless the detection has ended. Host
// callbacks queued by a handler run after the lock is released, in the
// order they were queued, so the host may call any export from inside them.
// An expiry of a timer that was re-armed while it waited for the lock is
// dropped: the new expiry is on its way.
//
// A detector registers with the job registry while it runs, so that
// zel_net_tools_uninit (or the library's unload) ends it: its timers and
// DNS requests stop and its sockets are unregistered, without a report.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "commonlib/nettools/bwdetect/detect_base.h"
#include "commonlib/nettools/net_tools_jobs.h"

class DetectEventBase : public DetectBase {
public:
    ~DetectEventBase() override;

    // ---- the runtime's slots: one at a time, never after the end
    void recv_pkt(uint8_t* data, int length, std::shared_ptr<DetectSocket> sock,
                  std::shared_ptr<DetectBase> detect) final;
    void recv_http_over_proxy_resp(std::shared_ptr<DetectSocket> sock, std::shared_ptr<DetectBase> detect,
                                   tagNET_TOOLS_E_ERROR result) final;
    void recv_dns(const char* host, uint32_t ip) final;
    void recv_timeout(uint32_t timer) final;

    // Ends a running detection without a report (the runtime stops).
    void cancel();
    bool has_ended();

    // The detector's phase, a value of its own Status enum (0 is idle in
    // every detector); read from any thread.
    int status() const { return m_status.load(); }

protected:
    DetectEventBase() = default;

    // ---- handlers, called with the event lock held
    virtual void on_pkt(uint8_t* data, int length, const std::shared_ptr<DetectSocket>& sock);
    virtual void on_tunnel_result(const std::shared_ptr<DetectSocket>& sock, tagNET_TOOLS_E_ERROR result);
    virtual void on_dns(const char* host, uint32_t ip);
    virtual void on_timeout(uint32_t timer);
    // The detection is being cancelled: stop timers and DNS requests and
    // let go of the sockets' registrations. No report follows.
    virtual void on_cancel() {}

    // Runs fn with the event lock held (the start of a detection, on the
    // host's thread), then the reports it queued. False when the detection
    // had already ended and fn did not run.
    bool run_event(const std::function<void()>& fn);

    // ---- for handlers (event lock held)
    // Takes the self reference and registers the detection as a job.
    void begin_detect(std::shared_ptr<DetectBase> self);
    // The detection is over: no handler runs after this one, the job is
    // unregistered, the self reference dropped (the caller's own reference
    // keeps the object alive until the event is done).
    void end_detect();
    // end_detect has run: the detection is over.
    bool ended() const { return m_ended; }
    // A host callback to run once the lock is released.
    void queue_report(std::function<void()> report);
    long self_use_count() const { return m_self.use_count(); }

    // ---- timers (NetToolsTimerSave delivers their expiries to recv_timeout)
    // A new relative timer, 0 when none could be had.
    static uint32_t create_timer(const char* name);
    // 0 armed, else the adapter's code. A running timer is re-armed.
    int arm_timer(uint32_t timer, uint32_t delay_ms);
    void disarm_timer(uint32_t timer);
    // Frees a timer (waits for an expiry under way on another thread; never
    // call with the event lock held) and zeroes the handle.
    static void free_timer(uint32_t& timer);

    // Posts the unregistration of the descriptors, 32 per message; an empty
    // list posts nothing.
    void unregister_socks(const std::vector<int>& fds);

    // Written by the handlers, read by status().
    std::atomic<int> m_status{0};

    // ---- name lookups (NetToolsAsynDns delivers their answers to recv_dns)
    // How long the name phase may last before probing starts regardless.
    static constexpr uint32_t kNamePhaseMs = 1000;
    // Starts resolving names (not empty); func names the caller in the trace.
    void start_name_lookup(const std::vector<std::string>& names, const char* func);
    // Ends the lookups still under way; nothing when none were started.
    void stop_name_lookup();

private:
    struct Armed {
        uint32_t timer;
        uint64_t due_ms;
    };
    // Locks, runs fn unless ended, and collects the reports to run.
    void handle(const std::function<void()>& fn);
    void flush_reports();
    bool timer_is_due(uint32_t timer) const;

    std::mutex m_event_mutex;
    bool m_ended = false;
    std::shared_ptr<DetectBase> m_self;
    NetToolsJobId m_job = 0;
    std::vector<Armed> m_armed;
    bool m_dns_started = false;
    std::deque<std::function<void()>> m_reports;
    bool m_reporting = false;  // a thread is running the queued reports
};
