// Per-packet time records of a bandwidth run and the statistics record it
// reduces them to.
#pragma once

#include <cstdint>

// One per sequence number. Times are ms of the run's clock; 0 means none
// (a measured 0 is stored as 1). The send thread and the receive thread of
// a run write different words without a lock, so every word is read and
// written whole through rec_load / rec_store.
struct PktTimeRecord {
    uint32_t valid_flag;
    uint32_t client_send_time;
    uint32_t server_recv_time;
    uint32_t client_recv_time;
};
static_assert(sizeof(PktTimeRecord) == 16, "PktTimeRecord is four 32-bit words");

inline uint32_t rec_load(const uint32_t& word) {
    return __atomic_load_n(&word, __ATOMIC_RELAXED);
}
inline void rec_store(uint32_t& word, uint32_t value) {
    __atomic_store_n(&word, value, __ATOMIC_RELAXED);
}
// A time as stored in a record: 0 is kept for "none".
inline uint32_t rec_time(uint32_t now) {
    return now == 0 ? 1 : now;
}

// Delays and jitters in ms, loss rates in per mille, counts in packets.
struct PktStatData {
    int32_t avg_delay = 0;
    int32_t avg_jitter = 0;
    int32_t avg_s_jitter = 0;
    int32_t avg_r_jitter = 0;
    int32_t avg_s_loss_rate = 0;
    int32_t avg_r_loss_rate = 0;
    int32_t max_delay = 0;
    int32_t max_jitter = 0;
    int32_t max_s_jitter = 0;
    int32_t max_r_jitter = 0;
    int32_t max_s_loss_rate = 0;
    int32_t max_r_loss_rate = 0;
    int32_t s_r_num = 0;
    int32_t r_r_num = 0;
    int32_t max_s_cont_loss_num = 0;
    int32_t max_r_cont_loss_num = 0;
    int32_t c_s_loss_pkt = 0;
    int32_t c_r_loss_pkt = 0;
    int32_t s_loss_seconds = 0;
    int32_t r_loss_seconds = 0;

    // What a run publishes while it has no result (started, stopped, or
    // its token rejected).
    static PktStatData failure();
    bool operator==(const PktStatData&) const = default;
};
static_assert(sizeof(PktStatData) == 80, "PktStatData is twenty 32-bit values");

inline constexpr int32_t BW_FAIL_DELAY = 10000;
inline constexpr int32_t BW_FAIL_LOSS = 1000;
inline constexpr int32_t BW_FAIL_CONT_LOSS = 100;
inline constexpr int32_t BW_FAIL_SECONDS = 10;

inline PktStatData PktStatData::failure() {
    PktStatData s;
    s.avg_delay = s.avg_jitter = s.avg_s_jitter = s.avg_r_jitter = BW_FAIL_DELAY;
    s.max_delay = s.max_jitter = s.max_s_jitter = s.max_r_jitter = BW_FAIL_DELAY;
    s.avg_s_loss_rate = s.avg_r_loss_rate = s.max_s_loss_rate = s.max_r_loss_rate = BW_FAIL_LOSS;
    s.max_s_cont_loss_num = s.max_r_cont_loss_num = s.c_s_loss_pkt = s.c_r_loss_pkt = BW_FAIL_CONT_LOSS;
    s.s_loss_seconds = s.r_loss_seconds = BW_FAIL_SECONDS;
    return s;
}
