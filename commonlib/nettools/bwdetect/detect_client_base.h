// Base of the bandwidth test controllers: the packet template that every
// run copies, the UDP socket set-up towards a site, and the controller
// thread, which is registered with the network tools' job registry so that
// zel_net_tools_uninit (or the library's unload) stops and joins it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "commonlib/nettools/bwdetect/bw_pkt_stat.h"
#include "commonlib/nettools/bwdetect/detect_base.h"
#include "commonlib/nettools/net_tools_jobs.h"
#include "commonlib/nettools/portdetect/job_thread.h"
#include "zel/nettools_bw.h"

class DetectCliPktAnyTime;

class DetectClientBase : public DetectBase {
public:
    // Start-up codes and callback errors.
    static constexpr uint32_t START_BAD_ARG = 26;
    static constexpr uint32_t START_TOKEN = 31;
    static constexpr uint32_t START_NO_SOCKET = 22;
    static constexpr uint32_t START_NO_RESOURCE = 1;
    static constexpr uint32_t ERR_SOCKET = 23;
    static constexpr uint32_t ERR_TOKEN = 31;
    static constexpr uint32_t ERR_AUTH = 27;

    static constexpr uint16_t LOCAL_PORT_BASE = 64100;
    static constexpr int BIND_TRIES = 64;
    static constexpr uint16_t TYPE_DATA = 1;
    static constexpr uint16_t TYPE_AUTH = 2;
    static constexpr uint16_t TYPE_END = 3;
    // The slice of every wait of a controller.
    static constexpr uint32_t POLL_MS = 5;

    DetectClientBase();
    ~DetectClientBase() override;

    // Binds fd to any local address from the stored local port on, at most
    // 64 ports; 0 or the last bind result.
    int bind_port(int fd) override;
    // The head check without a sequence limit, and this controller's level.
    int recv_pkt_is_valid(const uint8_t* pkt, uint32_t len) override;
    // The normal template: 0xEC filler, the probe header with type 2, this
    // controller's test id and level, length 1400, last byte 0.
    void init_send_buf(uint8_t* pkt_template, uint32_t len);
    // Starts the controller thread; the base starts nothing.
    virtual uint32_t start_send_thread();

    // Ends the test without a further callback and waits for its thread
    // (on the thread itself: only asks it to end).
    void stop_and_join();
    bool stopped() const { return m_stop.load(); }

    uint32_t m_pkt_len = DETECT_PKT_BUF_LEN;
    uint8_t m_level = 0;

protected:
    // Registers the test and starts body on the controller thread; body
    // holds the test. 0, or 1 when no thread could be started.
    uint32_t start_job(std::function<void()> body);
    // The controller thread's last step.
    void finish_job();
    // Sleeps ms in slices; false when the test was stopped.
    bool sleep_poll(uint32_t ms) const;
    // A socket connected to site, bound from local port 64100 + slot, or
    // empty (logged). multi: the multi-site log line.
    DetectSockHandle start_socket(const SiteInfo& site, uint32_t slot, bool multi);
    // A random test id into the template.
    void new_test_id();
    void call_back(uint32_t err, int32_t value, std::vector<BwDetectResult> results) const;
    static BwDetectResult make_result(int16_t index, int32_t score, const PktStatData& stat);
    // Stops, joins and drops the runs.
    static void stop_runs(std::vector<std::shared_ptr<DetectCliPktAnyTime>>& runs);
    // Waits up to polls x poll_ms for run to reach state (4 also counts when
    // it is already at 5); false on time-out or stop.
    bool wait_state(const std::shared_ptr<DetectCliPktAnyTime>& run, int32_t state, int polls, bool sleep_first,
                    uint32_t poll_ms = POLL_MS) const;
    static void wipe_text(std::string& text);
    static unsigned callback_hex(BwDetectCallback cb);

    uint32_t m_test_id = 0;
    BwDetectCallback m_callback = nullptr;

private:
    std::atomic<bool> m_stop{false};
    std::atomic<NetToolsJobId> m_job{0};
    JobThread m_thread;
};
