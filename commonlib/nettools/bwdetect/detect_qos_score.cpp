/*
 * Turns the averaged delay, jitter and loss of a run into one score. Setters check their input
 * first, then replace the whole table through update, while calc_score takes one snapshot and
 * works on it without holding the lock. check_role decides how many leading rows are usable, and
 * interpolate relies on that count and on the strict ordering it has verified. A hard-limit row is
 * not counted but stays in the vector, right behind the usable rows.
 */
#include "commonlib/nettools/bwdetect/detect_qos_score.h"

#include <algorithm>
#include <climits>
#include <utility>

#include "commonlib/commlib_trace.h"
#include "platform/vardex/vardex.h"

namespace {

constexpr int32_t kDefaultWeights[3] = {2, 2, 3};

// Column c of a row: 0 delay, 1 jitter, 2 loss.
int64_t threshold(const QosRole& r, int c) {
    return c == 0 ? r.delay : c == 1 ? r.jitter : r.loss;
}

// Score of x over column c of rows 0..count-1 (count >= 2, thresholds
// strictly increasing, scores strictly decreasing).
int64_t interpolate(const std::vector<QosRole>& rows, uint32_t count, int c, int64_t x) {
    // Values outside the table are held at the score of its first or last usable row, never
    // extrapolated.
    if (x <= threshold(rows[0], c)) return rows[0].score;
    if (x >= threshold(rows[count - 1], c)) return rows[count - 1].score;
    for (uint32_t i = 1; i < count; ++i) {
        const int64_t lo = threshold(rows[i - 1], c);
        const int64_t hi = threshold(rows[i], c);
        // A value exactly on a breakpoint belongs to the segment ending there, so part is 0 and
        // the row's own score comes out.
        if (lo < x && x <= hi) {
            // Each factor fits 32 bits unsigned, so the product fits 64.
            const uint64_t span = static_cast<uint64_t>(rows[i - 1].score - static_cast<int64_t>(rows[i].score));
            // Unsigned because the product can exceed the signed 64-bit range. Between a row at 20
            // scoring 950 and one at 40 scoring 850, x = 30 gives 100 * 10 / 20 = 50, so 900. The
            // division rounds towards the lower score.
            const uint64_t part =
                static_cast<uint64_t>(span * static_cast<uint64_t>(hi - x) / static_cast<uint64_t>(hi - lo));
            return static_cast<int64_t>(part) + rows[i].score;
        }
    }
    // Not reached while the thresholds strictly increase, as some segment above then contains x.
    return rows[count - 1].score;
}

}  // namespace

const std::vector<QosRole>& DetectQosScore::default_roles() {
    // check_role counts eight usable rows here; the ninth, scoring -1000, becomes the hard limit,
    // and the last, with valid 0, ends the table.
    static const std::vector<QosRole> roles = {
        {1, 0, 0, 0, 1000},          {1, 20, 5, 3, 950},     {1, 40, 10, 10, 850},   {1, 60, 20, 30, 750},
        {1, 100, 30, 50, 600},       {1, 150, 50, 100, 500}, {1, 200, 75, 200, 400}, {1, 1600, 300, 300, 0},
        {1, 3000, 1000, 900, -1000}, {0, 0, 0, 0, 0},
    };
    return roles;
}

DetectQosScore* DetectQosScore::get_instance() {
    // Never destroyed: controllers still stopping at unload may score.
    static DetectQosScore* const instance = new DetectQosScore();
    return instance;
}

DetectQosScore::DetectQosScore() {
    auto t = std::make_shared<Table>();
    const errno_t rc = memcpy_s(t->weights, sizeof t->weights, kDefaultWeights, sizeof kDefaultWeights);
    if (rc != 0) ZEL_TRACE(0, "DetectQosScore::DetectQosScore", "secure function return error err=%d", rc);
    t->roles = default_roles();
    t->m_count = check_role(t->roles, &t->hard_limit);
    m_table = std::move(t);
}

std::shared_ptr<const DetectQosScore::Table> DetectQosScore::snapshot() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_table;
}

template <typename Change>
void DetectQosScore::update(Change change) {
    std::shared_ptr<const Table> old;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The copy is edited before it is installed, so an exception leaves the current table in
        // place. The mutex is not recursive: change must not call back into this object.
        auto t = std::make_shared<Table>(*m_table);
        change(*t);
        old = std::exchange(m_table, std::move(t));
    }
    // The old table is freed here, outside the lock, unless a scorer still
    // holds it.
}

uint32_t DetectQosScore::check_role(const std::vector<QosRole>& roles, bool* hard_limit) {
    static const char* const kFunc = "DetectQosScore::check_role";
    bool hard = false;
    uint32_t count = 0;
    for (size_t i = 0; i < roles.size(); ++i) {
        const QosRole& r = roles[i];
        // The first unusable row ends the scan, and rows after it are not looked at.
        if (r.valid == 0) break;
        if (i >= 1) {
            const QosRole& p = roles[i - 1];
            if (r.delay <= p.delay || r.jitter <= p.jitter || r.loss <= p.loss || r.score >= p.score) break;
            // Tested only after the ordering check, so a hard-limit row must also lie strictly
            // beyond the row before it. It is left out of count, which makes count its index.
            if (r.score == HARD_LIMIT_SCORE) {
                hard = true;
                break;
            }
        }
        count = static_cast<uint32_t>(i + 1);
    }
    // Interpolation needs two rows. One usable row followed by a hard-limit row is therefore
    // refused too, and the flag is cleared.
    if (count <= 1) {
        ZEL_TRACE(0, kFunc, "the roles is invalid(count=%d)", static_cast<int>(count));
        if (hard_limit != nullptr) *hard_limit = false;
        return 0;
    }
    if (count < roles.size()) {
        ZEL_TRACE(1, kFunc, "part of the roles is invalid(count(%d)!=groups(%d))", static_cast<int>(count),
                  static_cast<int>(roles.size()));
    }
    if (hard_limit != nullptr) *hard_limit = hard;
    return count;
}

uint32_t DetectQosScore::set_roles(const std::vector<QosRole>& roles) {
    bool hard = false;
    const uint32_t count = check_role(roles, &hard);
    if (count < 2) return ROLES_REFUSED;
    update([&](Table& t) {
        // The full vector is stored, not just count rows, because calc_score reads the hard-limit
        // row at index m_count.
        t.roles = roles;
        t.m_count = count;
        t.hard_limit = hard;
    });
    return 0;
}

uint32_t DetectQosScore::set_weight(const int32_t weights[3]) {
    // All three weights are checked before any is copied, so a refusal cannot leave a mixed set.
    for (int i = 0; i < 3; ++i) {
        if (weights[i] < WEIGHT_MIN || weights[i] > WEIGHT_MAX) return WEIGHT_REFUSED;
    }
    errno_t rc = 0;
    // The size comes from t.weights because the parameter is only a pointer; the caller must
    // supply three values.
    update([&](Table& t) { rc = memcpy_s(t.weights, sizeof t.weights, weights, sizeof t.weights); });
    if (rc != 0) ZEL_TRACE(0, "DetectQosScore::set_weight", "secure function return error err=%d", rc);
    return 0;
}

int32_t DetectQosScore::calc_score(const PktStatData& stat, int32_t delaybase) const {
    // One snapshot serves the whole calculation, so rows, count and weights belong together even
    // if a setter runs meanwhile.
    const std::shared_ptr<const Table> t = snapshot();
    const int64_t half_delay = stat.avg_delay / 2;
    const int64_t jitter = (static_cast<int64_t>(stat.avg_s_jitter) + stat.avg_r_jitter) / 2;
    const int64_t loss = (static_cast<int64_t>(stat.avg_s_loss_rate) + stat.avg_r_loss_rate) / 2;
    if (t->hard_limit && t->roles.size() > t->m_count) {
        const QosRole& h = t->roles[t->m_count];
        // Reaching a single limit is enough. The delay is compared before delaybase is added, so
        // the offset affects only the interpolated score.
        if (h.delay <= half_delay || h.jitter <= jitter || h.loss <= loss) return HARD_LIMIT_SCORE;
    }
    const int64_t delay = half_delay + delaybase;
    // With the default table and weights, three partial scores of 1000 give 2000 + 2000 + 3000 =
    // 7000.
    const int64_t score = t->weights[0] * interpolate(t->roles, t->m_count, 0, delay) +
                          t->weights[1] * interpolate(t->roles, t->m_count, 1, jitter) +
                          t->weights[2] * interpolate(t->roles, t->m_count, 2, loss);
    return static_cast<int32_t>(std::clamp<int64_t>(score, INT32_MIN, INT32_MAX));
}

// count and hard_limit each take their own snapshot, so two calls in a row may describe different
// tables.
uint32_t DetectQosScore::count() const {
    return snapshot()->m_count;
}

bool DetectQosScore::hard_limit() const {
    return snapshot()->hard_limit;
}
