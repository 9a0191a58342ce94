// A single timed measurement against one server over a connected UDP
// socket: one thread paces probes out at the packet rate of the chosen
// bandwidth level for the requested seconds, a second thread takes the
// replies, and the per-packet timings end up folded into a PktStatData for
// the controller that started the run.
//
// Runs live under shared pointers; each of the two threads holds one while
// it runs. The owner stops and joins a run with stop_and_join (or lets the
// last reference go, which joins too).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "commonlib/nettools/bwdetect/bw_level.h"
#include "commonlib/nettools/bwdetect/bw_pkt_stat.h"
#include "commonlib/nettools/bwdetect/detect_base.h"
#include "commonlib/nettools/portdetect/job_thread.h"

class DetectCliPktAnyTime : public DetectBase {
public:
    static constexpr uint32_t SECONDS_MIN = 3;
    static constexpr uint32_t SECONDS_MAX = 10;
    static constexpr int START_NO_MEMORY = 3;
    static constexpr int START_RUNNING = 21;
    static constexpr int START_NO_SOCKET = 22;
    static constexpr int TOKEN_REJECTED = 31;
    static constexpr uint32_t STATUS_REJECTED = 401;

    DetectCliPktAnyTime(DetectSockHandle sock, uint8_t level, uint32_t seconds);
    ~DetectCliPktAnyTime() override;

    // Copies m_pkt_len bytes of the template and starts the two threads.
    // 0 started, 3 no memory, 21 already running (the live run is left
    // alone), 22 invalid socket.
    int start_SR(const uint8_t* pkt_template, const std::shared_ptr<DetectCliPktAnyTime>& self);
    // A live run publishes the failure statistics and clears its running
    // flag; the threads end at their next test. A finished run keeps its
    // statistics. Any thread.
    void stop();
    // stop, then waits for both threads (not from a thread of the run).
    void stop_and_join();

    int recv_pkt_is_valid(const uint8_t* pkt, uint32_t len) override;
    // 0, or 31 when the server rejected the token.
    int save_recv_pkt_time(const uint8_t* pkt, uint32_t len);

    PktStatData get_stat() const;
    uint8_t level() const { return m_level; }
    uint32_t seconds() const { return m_seconds; }
    uint32_t total_pkts() const { return m_seconds * bw_level(m_level).pkts_per_second; }

    // Statistics of a run (run on the send thread after its drain).
    // count packets sent over seconds seconds.
    static PktStatData run_stat(const PktTimeRecord* records, uint32_t count, uint32_t seconds);
    // One second of n records into sec (which carries the loss streaks
    // from second to second): 0 good, 1 bad.
    static int qos_stat_second(PktStatData& sec, const PktTimeRecord* records, int n);

    // Bytes sent per packet: 1400 until the controller sets it (before
    // start_SR; held to 224..1400).
    uint32_t m_pkt_len = DETECT_PKT_BUF_LEN;

private:
    void client_send_thread(uint32_t gen);
    void client_recv_thread(uint32_t gen);
    void send_buf(uint32_t seq);
    // The run that started gen is still the live one.
    bool live(uint32_t gen) const { return is_running() != 0 && m_gen.load() == gen; }
    // Sleeps (at most max_sleep ms at a time) until the run clock reaches
    // due; how many ms past due it woke.
    uint32_t sleep_until(uint32_t due, uint32_t max_sleep) const;
    void publish(const PktStatData& stat);
    void log_summary(uint32_t count, const PktStatData& stat);
    void wipe_send_buf();
    // The run clock as the packets and records carry it (wraps).
    uint32_t now_ms() const;

    uint8_t m_level = 0;
    uint8_t m_seconds = SECONDS_MAX;
    uint32_t m_send_len = DETECT_PKT_BUF_LEN;  // m_pkt_len as the run started
    std::unique_ptr<PktTimeRecord[]> m_records;
    uint32_t m_record_count = 0;
    mutable std::mutex m_stat_mutex;
    PktStatData m_stat;
    // Bumped by every start: threads of an earlier start see a new number and end.
    std::atomic<uint32_t> m_gen{0};
    JobThread m_recv_thread;
    JobThread m_send_thread;
};
