/*
 * Supplies the machinery shared by the test controllers: the probe packet template, the check on
 * replies, socket start-up and the controller thread's life cycle. start_job registers a stop
 * hook, then starts the thread, whose last step is finish_job, which drops the hook again. A stop
 * is one atomic flag; the waiting helpers look at it between short sleeps and return false, and
 * the derived test is expected to leave quietly on that. The template in m_pkt_buf is filled by
 * init_send_buf and then changed in place, so the order of those calls matters.
 */
#include "commonlib/nettools/bwdetect/detect_client_base.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <exception>

#include "commonlib/nettools/bwdetect/detect_cli_pkt_any_time.h"
#include "commonlib/nettools/net_tools_util.h"
#include "platform/os_adapter/drem_os.h"
#include "platform/vardex/vardex.h"
#include "zel/crypto_random.h"

namespace {

constexpr uint32_t kNoSeqLimit = 0xFFFFFFFFu;

}  // namespace

// Where pointers are wider than unsigned, the cast keeps just the low bits. That will do for a
// trace line, but the value cannot be turned back into a callable pointer.
unsigned DetectClientBase::callback_hex(BwDetectCallback cb) {
    return static_cast<unsigned>(reinterpret_cast<uintptr_t>(cb));
}

DetectClientBase::DetectClientBase() {
    ZEL_TRACE(2, "DetectClientBase::DetectClientBase", "level=%d len=%d call_back=%x", m_level,
              static_cast<int>(m_pkt_len), 0u);
}

DetectClientBase::~DetectClientBase() {
    // The flag goes up before the join, otherwise the join would last as long as the body's
    // remaining waits. Derived members are already gone here, so a derived class whose thread uses
    // them has to call stop_and_join in its own destructor.
    m_stop.store(true);
    m_thread.join();
    // A derived test may have written a site's token into the template, so the buffer is cleared
    // before its memory is released.
    memset_s(m_pkt_buf, sizeof m_pkt_buf, 0, sizeof m_pkt_buf);
}

// Tries consecutive ports and keeps the first that binds. Tests with several sockets start one
// port apart, so the ranges overlap: if slot 0 holds 64100 and 64101 is taken, slot 1 moves on to
// 64102.
int DetectClientBase::bind_port(int fd) {
    static const char* const kFunc = "DetectClientBase::bind_port";
    int ret = -1;
    for (int i = 0; i < BIND_TRIES; ++i) {
        const uint32_t port = static_cast<uint32_t>(m_local_port) + static_cast<uint32_t>(i);
        // The sum is kept in 32 bits so that running past 65535 shows here. Cast to 16 bits it
        // would wrap to 0, which asks the system for an arbitrary port. From 65530 the loop makes
        // six attempts.
        if (port > 0xFFFF) break;
        sockaddr_in addr{};
        addr.sin_family = DREM_AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = 0;
        ret = DREM_Bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
        if (ret == 0) {
            ZEL_TRACE(2, kFunc, "[detect_client] bind_success port=%d", static_cast<int>(port));
            return 0;
        }
        ZEL_TRACE(1, kFunc, "[detect_client] bind_failed port=%d", static_cast<int>(port));
    }
    return ret != 0 ? ret : -1;
}

int DetectClientBase::recv_pkt_is_valid(const uint8_t* pkt, uint32_t len) {
    static const char* const kFunc = "DetectClientBase::recv_pkt_is_valid";
    // The order of the tests matters: the null and length checks guard the header read, and
    // get_pkt_level below runs only once all three have passed.
    const bool base_valid = pkt != nullptr && len >= DETECT_PKT_HEAD_LEN && check_pkt_head(pkt, len, kNoSeqLimit);
    if (!base_valid) {
        ZEL_TRACE(0, kFunc, "base_valid=%d", 0);
        return 0;
    }
    const uint8_t level = get_pkt_level(pkt, len);
    if (level != m_level) {
        ZEL_TRACE(0, kFunc, "level=%d m_level=%d", level, m_level);
        return 0;
    }
    return 1;
}

void DetectClientBase::init_send_buf(uint8_t* pkt, uint32_t len) {
    static const char* const kFunc = "DetectClientBase::init_send_buf";
    if (pkt == nullptr || len < DETECT_PKT_HEAD_LEN) return;
    // The filler must come first, because the setters below overwrite parts of it. It covers len -
    // 1 bytes; the last byte is set to 0 at the end.
    const errno_t rc = memset_s(pkt, len, 0xEC, len - 1);
    if (rc != 0) ZEL_TRACE(0, kFunc, "secure function return error err=%d", rc);
    set_pkt_head(pkt);
    set_pkt_random(pkt);
    set_pkt_mark(pkt);
    set_pkt_pad(pkt);
    set_pkt_version(pkt, DETECT_PKT_VERSION);
    set_pkt_type(pkt, TYPE_AUTH);
    set_pkt_magic(pkt, DETECT_PKT_MAGIC);
    set_pkt_seq(pkt, 0);
    // Writes the stored m_test_id, so a random id placed by new_test_id is lost whenever the
    // template is built again. Call new_test_id after this method.
    set_pkt_test_id(pkt, m_test_id);
    set_pkt_level(pkt, m_level);
    set_pkt_his_num(pkt, 0);
    set_pkt_len(pkt, static_cast<uint16_t>(DETECT_PKT_BUF_LEN));
    pkt[len - 1] = 0;
}

uint32_t DetectClientBase::start_send_thread() {
    return 0;
}

void DetectClientBase::stop_and_join() {
    m_stop.store(true);
    m_thread.join();
}

uint32_t DetectClientBase::start_job(std::function<void()> body) {
    // Works only for an object owned by a shared_ptr; for one that is not, lock() yields empty and
    // no thread is started.
    std::shared_ptr<DetectBase> base = weak_from_this().lock();
    if (!base) return START_NO_RESOURCE;
    std::shared_ptr<DetectClientBase> self = std::static_pointer_cast<DetectClientBase>(base);
    // The hook owns a reference to the test, so the registry keeps the object alive until the job
    // is unregistered. Registering before the thread starts leaves no moment in which a running
    // test is unknown to the registry.
    const NetToolsJobId job = net_tools_register_job([self] { self->stop_and_join(); });
    if (job == 0) return START_NO_RESOURCE;
    // Stored before the start, because a short body may reach finish_job before start returns, and
    // finish_job needs the id.
    m_job.store(job);
    try {
        // The closure holds self as well, so the object outlives its body even if the caller drops
        // its own pointer at once.
        m_thread.start("zel_bw_ctrl", [self, body = std::move(body)] {
            body();
            self->finish_job();
        });
    } catch (const std::exception&) {
        // No thread will run finish_job in this case, so the registration is undone here.
        m_job.store(0);
        net_tools_unregister_job(job);
        return START_NO_RESOURCE;
    }
    return 0;
}

void DetectClientBase::finish_job() {
    // The exchange hands the id to one caller, so a repeated call finds 0 and does not unregister
    // twice.
    const NetToolsJobId job = m_job.exchange(0);
    if (job != 0) net_tools_unregister_job(job);
}

// Sleeping 12 ms takes slices of 5, 5 and 2, with the flag read before each, so a stop is noticed
// after about one slice. With ms = 0 it does not sleep and just reports whether the test may go
// on.
bool DetectClientBase::sleep_poll(uint32_t ms) const {
    while (ms > 0) {
        if (stopped()) return false;
        const uint32_t slice = std::min(ms, POLL_MS);
        DREM_SleepMs(slice);
        ms -= slice;
    }
    return !stopped();
}

DetectSockHandle DetectClientBase::start_socket(const SiteInfo& site, uint32_t slot, bool multi) {
    static const char* const kFunc = "DetectClientBase::start_socket";
    const uint32_t ip = site.ip.empty() ? 0 : get_addr_ipv4(site.ip.c_str());
    if (ip == 0 || site.port == 0) {
        ZEL_TRACE(0, kFunc, "para invalid(%d)! ip(%s) port(%d)", static_cast<int>(slot), site.ip.c_str(), site.port);
        return nullptr;
    }
    // Sixteen bytes hold the longest dotted address, 15 characters, and its terminator. The
    // address is rebuilt from the number, so the socket and the log get the normalised form.
    char text[16] = {0};
    ipv4_int2str(text, sizeof text, ip);
    if (!multi) ZEL_TRACE(2, kFunc, "no(%d) ip(%s) port(%d)", static_cast<int>(slot), text, site.port);
    DetectSockHandle sock = init_socket(text, site.port, static_cast<uint16_t>(LOCAL_PORT_BASE + slot));
    if (sock && multi) {
        ZEL_TRACE(2, kFunc, "no(%d) sock(%x) index(%d) ip(%s) port(%d)", static_cast<int>(slot),
                  static_cast<unsigned>(*sock), site.index, text, site.port);
    }
    return sock;
}

void DetectClientBase::new_test_id() {
    uint32_t id = 0;
    ZEL_CPYPT_RealRandom(&id, sizeof id);
    set_pkt_test_id(m_pkt_buf, id);
}

// Results are taken by value and moved on, so the host receives its own vector.
void DetectClientBase::call_back(uint32_t err, int32_t value, std::vector<BwDetectResult> results) const {
    if (m_callback == nullptr) return;
    try {
        m_callback(0, err, value, std::move(results));
    } catch (...) {
        // The host's exception must not end the controller thread.
    }
}

BwDetectResult DetectClientBase::make_result(int16_t index, int32_t score, const PktStatData& s) {
    // Value initialisation leaves is_pre at 0; the caller marks the preferred site later.
    BwDetectResult r{};
    r.index = index;
    r.score = score;
    r.a_delay = s.avg_delay;
    r.m_delay = s.max_delay;
    r.a_s_jitter = s.avg_s_jitter;
    r.m_s_jitter = s.max_s_jitter;
    r.a_r_jitter = s.avg_r_jitter;
    r.m_r_jitter = s.max_r_jitter;
    r.a_s_loss = s.avg_s_loss_rate;
    r.m_s_loss = s.max_s_loss_rate;
    r.a_r_loss = s.avg_r_loss_rate;
    r.m_r_loss = s.max_r_loss_rate;
    r.max_s_cont_loss = s.max_s_cont_loss_num;
    r.max_r_cont_loss = s.max_r_cont_loss_num;
    return r;
}

void DetectClientBase::stop_runs(std::vector<std::shared_ptr<DetectCliPktAnyTime>>& runs) {
    for (auto& run : runs) {
        // Slots may be empty when set-up ended early or after an earlier call, which makes a
        // second call harmless. The vector keeps its size, so indexes stay valid.
        if (run) run->stop_and_join();
    }
    for (auto& run : runs) run.reset();
}

bool DetectClientBase::wait_state(const std::shared_ptr<DetectCliPktAnyTime>& run, int32_t state, int polls,
                                  bool sleep_first, uint32_t poll_ms) const {
    // With sleep_first the state is first read after one interval; without it, at once, and the
    // last sleep is not followed by another read. 150 polls of 5 ms sleep at most about 750 ms. An
    // empty run counts as state 0.
    for (int i = 0; i < polls; ++i) {
        if (sleep_first && !sleep_poll(poll_ms)) return false;
        const int32_t now = run ? run->get_state() : 0;
        // A run that has finished sending may already hold its statistics.
        if (now == state || (state == 4 && now == 5)) return true;
        if (!sleep_first && !sleep_poll(poll_ms)) return false;
    }
    return false;
}

void DetectClientBase::wipe_text(std::string& text) {
    // The bytes must be overwritten before clear(), which sets the length to 0 and would leave
    // nothing to wipe.
    if (!text.empty()) memset_s(text.data(), text.size(), 0, text.size());
    text.clear();
}
