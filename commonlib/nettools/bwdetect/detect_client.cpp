/*
 * Runs one bandwidth test against one server on a background thread. start_client prepares the
 * socket and the packet template, then client_thread takes both through the handshake, the
 * measured run and the closing packets, in that order. Each phase rewrites the type field of the
 * shared template before it sends. The run object is kept under m_run_mutex, so another thread can
 * fetch it while the test is going or after it has ended.
 */
#include "commonlib/nettools/bwdetect/detect_client.h"

#include "commonlib/nettools/bwdetect/bw_level.h"
#include "commonlib/nettools/bwdetect/detect_cli_pkt_any_time.h"
#include "platform/os_adapter/drem_os.h"

namespace {

constexpr uint32_t kRoundMs = 10;
constexpr uint32_t kRecvLen = 2048;
constexpr uint16_t kTypeAuthAnswer = 0x0102;

}  // namespace

DetectClient::DetectClient(BwDetectCallback callback) {
    m_callback = callback;
    ZEL_TRACE(2, "DetectClient::DetectClient", "level=%d len=%d call_back=%x", m_level, static_cast<int>(m_pkt_len),
              callback_hex(callback));
}

DetectClient::~DetectClient() {
    // The controller thread must end first, since it may still store a new m_run; after that the
    // swap below takes the last one.
    stop_and_join();
    std::shared_ptr<DetectCliPktAnyTime> run;
    {
        // Only the swap happens under the lock; the join that follows can take a while and would
        // otherwise block callers of run().
        std::lock_guard<std::mutex> lock(m_run_mutex);
        run.swap(m_run);
    }
    if (run) run->stop_and_join();
}

std::shared_ptr<DetectCliPktAnyTime> DetectClient::run() const {
    std::lock_guard<std::mutex> lock(m_run_mutex);
    return m_run;
}

uint32_t DetectClient::start_client(const char* ip, uint16_t srv_port, uint16_t cli_port) {
    if (m_callback == nullptr || ip == nullptr || srv_port == 0 || cli_port == 0) {
        ZEL_TRACE(0, "DetectClientBase::start_client", "fun_callback(%x), ip(%x), srv_port(%d), cli_port(%d)",
                  callback_hex(m_callback), static_cast<unsigned>(reinterpret_cast<uintptr_t>(ip)), srv_port, cli_port);
        return START_BAD_ARG;
    }
    m_sock = init_socket(ip, srv_port, cli_port);
    if (!m_sock) return START_NO_SOCKET;
    // The template is filled before the thread starts, because client_thread then rewrites it
    // without a lock.
    init_send_buf(m_pkt_buf, DETECT_PKT_BUF_LEN);
    return start_send_thread();
}

uint32_t DetectClient::start_send_thread() {
    return start_job([this] { client_thread(); });
}

void DetectClient::send_template(uint32_t len) {
    DREM_Send(*m_sock, m_pkt_buf, static_cast<int>(len), 0);
}

uint32_t DetectClient::connect_server() {
    static const char* const kFunc = "DetectClient::connect_server";
    set_state(1);
    set_pkt_time(m_pkt_buf, static_cast<uint32_t>(get_runtime_current()));
    new_test_id();
    set_pkt_level(m_pkt_buf, m_level);
    m_pkt_len = bw_level(m_level).pkt_len;
    set_pkt_len(m_pkt_buf, static_cast<uint16_t>(m_pkt_len));
    set_pkt_type(m_pkt_buf, TYPE_AUTH);
    uint8_t buf[kRecvLen];
    for (int round = 0; round < HANDSHAKE_ROUNDS; ++round) {
        // Rounds 0, 10, up to 140 send, so an unanswered request goes out 15 times about 100 ms
        // apart, and the wait ends after 150 x 10 ms = 1.5 s.
        if (round % HANDSHAKE_SEND_EVERY == 0) send_template(m_pkt_len);
        if (!sleep_poll(kRoundMs)) break;
        const int ret = DREM_Recv(*m_sock, buf, sizeof buf, 0);
        if (ret <= 0) continue;
        const uint32_t len = static_cast<uint32_t>(ret);
        if (recv_pkt_is_valid(buf, len) == 0) {
            ZEL_TRACE(0, kFunc, "buf is invalid");
            continue;
        }
        if (get_pkt_type(buf, len) != kTypeAuthAnswer) {
            ZEL_TRACE(0, kFunc, "buf is not auth response");
            continue;
        }
        set_state(get_pkt_result(buf, len) == 0 ? 2 : 6);
        break;
    }
    // Without a usable answer the loop leaves the state at 1, so a time-out and a stop both end in
    // ERR_AUTH.
    const int32_t state = get_state();
    if (state == 2) {
        set_state(0);
        return 0;
    }
    if (state == 6) {
        ZEL_TRACE(0, kFunc, "auth is failed state=%d", state);
    } else {
        ZEL_TRACE(0, kFunc, "connect timeout state=%d", state);
    }
    return ERR_AUTH;
}

void DetectClient::client_thread() {
    if (connect_server() != 0) {
        DREM_SleepMs(kRoundMs);
        m_sock.reset();
        return;
    }
    set_pkt_level(m_pkt_buf, m_level);
    set_pkt_type(m_pkt_buf, TYPE_DATA);
    std::shared_ptr<DetectCliPktAnyTime> r;
    try {
        // At the controller's level: the level byte of the template is the
        // one the answers carry back.
        r = std::make_shared<DetectCliPktAnyTime>(m_sock, m_level, RUN_SECONDS);
    } catch (...) {
        m_sock.reset();
        return;
    }
    r->m_pkt_len = bw_level(m_level).pkt_len;
    {
        // Stored before start_SR, so that run() and the destructor can reach the run while it is
        // measuring.
        std::lock_guard<std::mutex> lock(m_run_mutex);
        m_run = r;
    }
    if (r->start_SR(m_pkt_buf, r) == 0) {
        // 350 polls of 10 ms give the 3 second run half a second to spare. Neither wait's result
        // is checked: a time-out simply moves on to stopping the run.
        wait_state(r, 4, SEND_FIN_POLLS, true, kRoundMs);
        wait_state(r, 5, GET_STAT_POLLS, false, kRoundMs);
    }
    r->stop_and_join();
    if (!stopped()) {
        set_state(4);
        set_pkt_time(m_pkt_buf, static_cast<uint32_t>(get_runtime_current()));
        set_pkt_type(m_pkt_buf, TYPE_END);
        // The end packet is repeated because UDP may drop any single one.
        for (int i = 0; i < END_PACKETS; ++i) {
            send_template(m_pkt_len);
            if (!sleep_poll(kRoundMs)) break;
        }
    }
    set_state(6);
    DREM_SleepMs(kRoundMs);
    m_sock.reset();
}
