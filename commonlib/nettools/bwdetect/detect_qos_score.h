// Quality scoring of a finished run. Delay, jitter and loss each map to a
// partial score through a table of breakpoints (linear between two rows);
// the weighted total is the run's score, unless a hard-limit row is crossed,
// which pins it at -1000.
//
// The table and the weights are one immutable snapshot, swapped whole by the
// setters, so that a controller scoring on its own thread never sees a
// table being replaced.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "commonlib/nettools/bwdetect/bw_pkt_stat.h"
#include "zel/nettools_bw.h"

class DetectQosScore {
public:
    static constexpr uint32_t ROLES_REFUSED = 26;
    static constexpr uint32_t WEIGHT_REFUSED = 32;
    static constexpr int32_t HARD_LIMIT_SCORE = -1000;
    static constexpr int32_t WEIGHT_MIN = 1;
    static constexpr int32_t WEIGHT_MAX = 5;

    // The process-wide scorer, built on the first call, never destroyed.
    static DetectQosScore* get_instance();

    // A scorer with the default table and weights.
    DetectQosScore();
    DetectQosScore(const DetectQosScore&) = delete;
    DetectQosScore& operator=(const DetectQosScore&) = delete;

    // The number of usable rows (0 when fewer than 2); *hard_limit tells
    // whether the usable rows end at a hard-limit row.
    static uint32_t check_role(const std::vector<QosRole>& roles, bool* hard_limit = nullptr);
    // 0 accepted, 26 refused (the table held before stays).
    uint32_t set_roles(const std::vector<QosRole>& roles);
    // 0 accepted, 32 refused (a weight outside 1..5; nothing changes).
    uint32_t set_weight(const int32_t weights[3]);
    int32_t calc_score(const PktStatData& stat, int32_t delaybase) const;

    uint32_t count() const;
    bool hard_limit() const;

    static const std::vector<QosRole>& default_roles();

private:
    struct Table {
        uint32_t m_count = 0;
        std::vector<QosRole> roles;
        bool hard_limit = false;
        int32_t weights[3] = {0, 0, 0};
    };
    std::shared_ptr<const Table> snapshot() const;
    // Copies the current table, lets change edit the copy and installs it,
    // all under the lock: two setters at once must not drop either change.
    template <typename Change>
    void update(Change change);

    mutable std::mutex m_mutex;
    std::shared_ptr<const Table> m_table;
};
