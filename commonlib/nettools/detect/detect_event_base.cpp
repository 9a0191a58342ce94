#include "commonlib/nettools/detect/detect_event_base.h"

#include <algorithm>

#include "commonlib/commlib_trace.h"
#include "commonlib/nettools/net_tools_asyn_dns.h"
#include "commonlib/nettools/net_tools_msg_def.h"
#include "commonlib/nettools/net_tools_timer_save.h"
#include "commonlib/nettools/socket/detect_socket.h"
#include "platform/os_adapter/drem_os.h"

namespace {
// An expiry this much before its deadline belongs to an earlier arming.
constexpr uint64_t kEarlyExpiryMs = 2;
constexpr size_t kFdsPerMsg = 32;
}  // namespace

DetectEventBase::~DetectEventBase() = default;

void DetectEventBase::recv_pkt(uint8_t* data, int length, std::shared_ptr<DetectSocket> sock,
                               std::shared_ptr<DetectBase> /*detect*/) {
    handle([&] { on_pkt(data, length, sock); });
}

void DetectEventBase::recv_http_over_proxy_resp(std::shared_ptr<DetectSocket> sock,
                                                std::shared_ptr<DetectBase> /*detect*/, tagNET_TOOLS_E_ERROR result) {
    handle([&] { on_tunnel_result(sock, result); });
}

void DetectEventBase::recv_dns(const char* host, uint32_t ip) {
    handle([&] { on_dns(host, ip); });
}

void DetectEventBase::recv_timeout(uint32_t timer) {
    // The due check sits inside the handler because the timer may be re-armed or stopped while
    // this thread waits for the event lock.
    handle([&] {
        if (!timer_is_due(timer)) {
            ZEL_TRACE(3, "DetectEventBase::recv_timeout", "timer_id(0x%x) re-armed or stopped", timer);
            return;
        }
        on_timeout(timer);
    });
}

void DetectEventBase::on_pkt(uint8_t*, int, const std::shared_ptr<DetectSocket>&) {}
void DetectEventBase::on_tunnel_result(const std::shared_ptr<DetectSocket>&, tagNET_TOOLS_E_ERROR) {}
void DetectEventBase::on_dns(const char*, uint32_t) {}
void DetectEventBase::on_timeout(uint32_t) {}

void DetectEventBase::cancel() {
    handle([&] {
        on_cancel();
        // An on_cancel that has already called end_detect does no harm: the second call finds no
        // job and no self reference.
        end_detect();
    });
}

bool DetectEventBase::has_ended() {
    std::lock_guard<std::mutex> lock(m_event_mutex);
    return m_ended;
}

// handle swallows an exception from fn, so false can also mean that fn did not run to its end.
bool DetectEventBase::run_event(const std::function<void()>& fn) {
    bool ran = false;
    handle([&] {
        fn();
        ran = true;
    });
    return ran;
}

void DetectEventBase::handle(const std::function<void()>& fn) {
    // Whoever delivers the event may drop its reference meanwhile; the
    // detector must outlive the handler and its reports.
    std::shared_ptr<DetectBase> self = weak_from_this().lock();
    bool report = false;
    {
        std::lock_guard<std::mutex> lock(m_event_mutex);
        if (m_ended) return;
        try {
            fn();
        } catch (...) {
            ZEL_TRACE(0, "DetectEventBase::handle", "event handler failed");
        }
        // Reports queued before a handler threw or ended the detection still go out. If another
        // thread is already draining, it takes them too, which keeps their order.
        if (!m_reports.empty() && !m_reporting) {
            m_reporting = true;
            report = true;
        }
    }
    if (report) flush_reports();
}

void DetectEventBase::flush_reports() {
    for (;;) {
        std::function<void()> report;
        {
            // The empty test and the clearing of m_reporting share one lock hold, so no report can
            // be queued between them and left without a thread to run it.
            std::lock_guard<std::mutex> lock(m_event_mutex);
            if (m_reports.empty()) {
                m_reporting = false;
                return;
            }
            report = std::move(m_reports.front());
            m_reports.pop_front();
        }
        try {
            report();
        } catch (...) {
            ZEL_TRACE(0, "DetectEventBase::flush_reports", "report callback failed");
        }
    }
}

void DetectEventBase::begin_detect(std::shared_ptr<DetectBase> self) {
    m_self = std::move(self);
    // The job holds a weak reference, so its registration does not keep the detector alive.
    std::weak_ptr<DetectBase> weak = m_self;
    m_job = net_tools_register_job([weak] {
        if (std::shared_ptr<DetectBase> d = weak.lock()) static_cast<DetectEventBase*>(d.get())->cancel();
    });
}

void DetectEventBase::end_detect() {
    m_ended = true;
    if (m_job != 0) {
        net_tools_unregister_job(m_job);
        m_job = 0;
    }
    m_self.reset();
}

void DetectEventBase::queue_report(std::function<void()> report) {
    m_reports.push_back(std::move(report));
}

uint32_t DetectEventBase::create_timer(const char* name) {
    return DREM_CreateRelTimerM(NetToolsTimerSave::timeout, 0, name);
}

int DetectEventBase::arm_timer(uint32_t timer, uint32_t delay_ms) {
    // Read before the start, so the deadline is never later than the expiry.
    const uint64_t now = DREM_GetSysRunTimeEx();
    const int ret = NetToolsTimerSave::instance().start_timer(timer, delay_ms, this);
    if (ret != 0) return ret;
    auto it = std::find_if(m_armed.begin(), m_armed.end(), [&](const Armed& a) { return a.timer == timer; });
    if (it == m_armed.end()) {
        m_armed.push_back(Armed{timer, now + delay_ms});
    } else {
        it->due_ms = now + delay_ms;
    }
    return 0;
}

void DetectEventBase::disarm_timer(uint32_t timer) {
    if (timer == 0) return;
    NetToolsTimerSave::instance().stop_timer(timer);
    // Without its entry, an expiry already waiting for the event lock is no longer due and gets
    // dropped.
    std::erase_if(m_armed, [&](const Armed& a) { return a.timer == timer; });
}

void DetectEventBase::start_name_lookup(const std::vector<std::string>& names, const char* func) {
    // Set before the outcome is known, so stop_name_lookup also runs after a failed start.
    m_dns_started = true;
    const int ret = NetToolsAsynDns::instance().start_asyn_dns(names, this);
    if (ret != 0) ZEL_TRACE(1, func, "start dns ret(%d)", ret);
}

void DetectEventBase::stop_name_lookup() {
    if (!m_dns_started) return;
    NetToolsAsynDns::instance().stop_asyn_dns(this);
    m_dns_started = false;
}

void DetectEventBase::free_timer(uint32_t& timer) {
    if (timer == 0) return;
    DREM_FreeRelTimer(timer);
    timer = 0;
}

// Armed at 1000 for 1000 ms, a timer is due at 2000. If it is re-armed at 1999 for 3000 ms, the
// old expiry handled at 2000 gives 2002 against 4999 and is dropped.
bool DetectEventBase::timer_is_due(uint32_t timer) const {
    auto it = std::find_if(m_armed.begin(), m_armed.end(), [&](const Armed& a) { return a.timer == timer; });
    if (it == m_armed.end()) return false;
    return DREM_GetSysRunTimeEx() + kEarlyExpiryMs >= it->due_ms;
}

void DetectEventBase::unregister_socks(const std::vector<int>& fds) {
    // 70 descriptors go out as 32, 32 and 6.
    for (size_t i = 0; i < fds.size(); i += kFdsPerMsg) {
        const size_t n = std::min(kFdsPerMsg, fds.size() - i);
        std::vector<int32_t> body(fds.begin() + static_cast<std::ptrdiff_t>(i),
                                  fds.begin() + static_cast<std::ptrdiff_t>(i + n));
        send_detect_msg(NET_TOOLS_MSG_SOCK_DESTROY, static_cast<uint32_t>(n), 0, body.data(),
                        static_cast<uint32_t>(n * sizeof(int32_t)));
    }
}
