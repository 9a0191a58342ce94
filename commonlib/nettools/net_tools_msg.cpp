// NetToolsMsg: bringing the bus module up and down, and building the
// application messages it sends.
#include "commonlib/nettools/net_tools_msg.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "commonlib/commlib_trace.h"
#include "commonlib/nettools/net_tools_keepalive.h"
#include "commonlib/nettools/net_tools_msg_handler.h"
#include "platform/os_adapter/drem_os.h"
#include "platform/vardex/vardex.h"

namespace {

constexpr uint32_t kBusMemory = 0xA00000;
constexpr uint32_t kBusQueue = 1024;
// Together with kReadyWaitMs this bounds the wait in init: 500 waits of 10 ms, about 5 seconds.
constexpr uint32_t kReadyWaits = 500;
constexpr uint32_t kReadyWaitMs = 10;
constexpr uint32_t kRegisterFailed = 2;

// The application message for the bus: head words, body, trailing bytes.
bool build_app_msg(std::vector<uint8_t>& buf, uint32_t msg_id, uint32_t lead, uint32_t param1, uint32_t param2,
                   uint32_t param3, uint32_t body_len) {
    // Filling with zeros matters: the bytes after the head stay 0 until the sender copies the body
    // in, and the trailing bytes are never written again. The sum cannot wrap, because both
    // senders run checked_body_len first.
    try {
        buf.assign(body_len + NET_TOOLS_MSG_OVERHEAD, 0);
    } catch (...) {
        return false;
    }
    // The three parameters go in as fields of tag, length and value, each length being 4 for a
    // uint32_t. The body is the fourth field, and its length comes from body_len, so that must be
    // the corrected length from checked_body_len.
    NetToolsAppMsgHead head{};
    head.msg_id = msg_id;
    head.lead = lead;
    head.tag1 = 1;
    head.len1 = 4;
    head.param1 = param1;
    head.tag2 = 2;
    head.len2 = 4;
    head.param2 = param2;
    head.tag3 = 3;
    head.len3 = 4;
    head.param3 = param3;
    head.tag4 = 4;
    head.body_len = body_len;
    std::memcpy(buf.data(), &head, sizeof head);
    return true;
}

// Body length as sent: 0 without a body; false (logged) when too large.
bool checked_body_len(const char* func, const void* body, uint32_t& body_len) {
    // Changes the caller's variable through the reference, so a length given without a body is not
    // used for the buffer or the head.
    if (body == nullptr) body_len = 0;
    // Added in 64 bits, because a 32-bit sum could wrap and pass the limit: a body_len of
    // 0xFFFFFFFF would come out as the overhead minus 1.
    const uint64_t total = static_cast<uint64_t>(body_len) + NET_TOOLS_MSG_OVERHEAD;
    if (total > NET_TOOLS_MSG_MAX_LEN) {
        ZEL_TRACE(0, func, "msg size err(%u too large)", static_cast<unsigned>(total));
        return false;
    }
    return true;
}

}  // namespace

// Built on the first call, which the reference below makes happen while the library loads.
NetToolsMsg& NetToolsMsg::instance() {
    static NetToolsMsg msg;
    return msg;
}

namespace {
// The module exists from load to exit, as every caller expects.
[[maybe_unused]] NetToolsMsg& g_net_tools_msg_at_load = NetToolsMsg::instance();
}  // namespace

NetToolsMsg::NetToolsMsg() : m_wake_mutex(std::make_shared<std::mutex>()), m_wake_fd(DREM_WakeCreate()) {
    // The registry is built first, so it is still there when this object is
    // destroyed at exit.
    shared_obj_count();
}

NetToolsMsg::~NetToolsMsg() {
    std::lock_guard<std::mutex> life(m_life_mutex);
    stop_module();
    join_recv_threads();
    // Still on the module thread (exit() from a handler): the threads end
    // with the process.
    bool detached = false;
    for (std::thread& t : m_recv_threads) {
        if (t.joinable()) {
            t.detach();
            detached = true;
        }
    }
    // A detached thread may still poll the wake-up.
    if (!detached) DREM_WakeClose(m_wake_fd);
}

// Brings things up in a fixed order: the bus module, its handlers, the wait until it is ready,
// then the receive thread, which needs the other three. A failure undoes what was done and gives
// -1. A module that is already ready returns 0 at once, so a second call starts no second thread.
int NetToolsMsg::init() {
    static const char* const kFunc = "NetToolsMsg::init";
    std::lock_guard<std::mutex> life(m_life_mutex);
    if (DREM_MSG_GetStatus(NET_TOOLS_MSG_MODULE) == DREM_MSG_STATUS_READY) return 0;

    const uint32_t ret = DREM_MSG_Init(NET_TOOLS_MSG_MODULE, kBusMemory, kBusQueue);
    if (ret != 0) {
        ZEL_TRACE(0, kFunc, "DREM_MSG_Init err. ret(%d)", static_cast<int>(ret));
        return -1;
    }
    ZEL_TRACE(2, kFunc, "DREM_MSG_Init ok");
    // Destroying the module is enough of an undo here, as this call has not started a receive
    // thread yet.
    if (register_detect_recv_msg_proc() != 0) {
        ZEL_TRACE(0, kFunc, "RegisterMsgProc err. ret(%d)", static_cast<int>(kRegisterFailed));
        DREM_MSG_DestroyByName(NET_TOOLS_MSG_MODULE);
        return -1;
    }
    ZEL_TRACE(3, kFunc, "RegisterMsgProc ok");

    // Ends as soon as the module is ready, so a quick start costs few waits. The status is read
    // again afterwards, because the loop also ends when the waits run out.
    uint32_t waits = 0;
    while (DREM_MSG_GetStatus(NET_TOOLS_MSG_MODULE) != DREM_MSG_STATUS_READY && waits < kReadyWaits) {
        DREM_SleepMs(kReadyWaitMs);
        ++waits;
    }
    if (DREM_MSG_GetStatus(NET_TOOLS_MSG_MODULE) != DREM_MSG_STATUS_READY) {
        // Without the bus no detector could ever receive: report it.
        ZEL_TRACE(1, kFunc, "media msg thread init extra 5s!");
        stop_module();
        return -1;
    }

    // Collects threads left over from a stop that ran on the module thread. If init itself runs
    // there, they stay in the list and the new thread is added behind them.
    join_recv_threads();
    m_running.store(1);
    // Each receive thread gets its own flag. Setting m_running back to 1 therefore cannot revive
    // an older thread that was stopped but not joined yet: its flag stays false.
    auto run = std::make_shared<std::atomic<bool>>(true);
    try {
        // Both the growth of the list and the creation of the thread can throw. The lambda holds
        // its own reference to the flag, so the flag stays valid after stop_module has reset
        // m_recv_run.
        m_recv_threads.emplace_back([this, run] { detect_recv_thread(run); });
    } catch (...) {
        ZEL_TRACE(0, kFunc, "start recv thread failed");
        stop_module();
        return -1;
    }
    m_recv_run = std::move(run);
    ZEL_TRACE(2, kFunc, "wait media main msg init finish count: %u", waits);
    return 0;
}

// The threads are stopped before the map is emptied, so that no delivery is under way for an entry
// being dropped. When called from a message handler the join is put off, and the rest of the
// cleanup still runs.
int NetToolsMsg::finish() {
    static const char* const kFunc = "NetToolsMsg::finish";
    std::lock_guard<std::mutex> life(m_life_mutex);
    ZEL_TRACE(2, kFunc, "Enter");
    stop_module();
    join_recv_threads();
    // Nothing can reach the registered sockets any more: let them and their
    // detectors go, and the holds of registration messages that were lost
    // with the bus module.
    std::map<int, DetectEntry> entries;
    {
        // The entries are only swapped out under the lock and destroyed after it, so the
        // destructors of sockets and detectors do not run with the map locked. The separate size
        // is reset in the same locked step to stay in agreement with the map.
        std::lock_guard<std::recursive_mutex> lock(m_map_mutex);
        entries.swap(m_detect_map);
        m_map_size.store(0);
    }
    entries.clear();
    clear_shared_objs();
    ZEL_TRACE(2, kFunc, "Leave");
    return 0;
}

// Every caller holds m_life_mutex, which keeps m_recv_run from being changed by two threads at
// once. The flags are cleared before the wake-up, so a woken thread finds them already false. The
// results of the bus calls are ignored, and the teardown goes on to the end even if one fails.
void NetToolsMsg::stop_module() {
    m_running.store(0);
    if (m_recv_run) m_recv_run->store(false);
    m_recv_run.reset();
    wake_recv_thread();
    // Before the receive thread is joined: a delivery it is waiting for is
    // failed (or finishes) rather than holding up the join.
    un_register_detect_recv_msg_proc();
    DREM_MSG_DestroyByName(NET_TOOLS_MSG_MODULE);
}

// On the module thread this returns at once and leaves the threads in m_recv_threads for a later
// init, finish or the destructor. Elsewhere the list is emptied by the swap, so no thread is
// joined twice.
void NetToolsMsg::join_recv_threads() {
    if (net_tools_in_msg_handler()) return;
    std::vector<std::thread> threads;
    threads.swap(m_recv_threads);
    for (std::thread& t : threads) {
        if (t.joinable()) t.join();
    }
}

void NetToolsMsg::wake_recv_thread() {
    std::shared_ptr<std::mutex> wake = m_wake_mutex;
    std::lock_guard<std::mutex> lock(*wake);
    m_wake_cond.notify_all();
    DREM_WakeSignal(m_wake_fd);
}

// Both message ids lead to the same handler, ProcessDREMMsg. The bus's own code is only traced;
// the caller sees kRegisterFailed, and init then destroys the module, which is why a first
// successful registration is not taken back here.
uint32_t NetToolsMsg::register_detect_recv_msg_proc() {
    static const char* const kFunc = "NetToolsMsg::register_detect_recv_msg_proc";
    uint32_t ret = DREM_MSG_RegisterMIDByName(NET_TOOLS_MSG_MODULE, NET_TOOLS_MID_DETECT_RECV, ProcessDREMMsg);
    if (ret != 0) {
        ZEL_TRACE(0, kFunc, "DREM_MSG_RegisterMIDByName err(detectRecv) ret(%u)", ret);
        return kRegisterFailed;
    }
    ret = DREM_MSG_RegisterMIDByName(NET_TOOLS_MSG_MODULE, NET_TOOLS_MID_DETECT_MAIN, ProcessDREMMsg);
    if (ret != 0) {
        ZEL_TRACE(0, kFunc, "DREM_MSG_RegisterMIDByName err(detectMain) ret(%u)", ret);
        return kRegisterFailed;
    }
    return 0;
}

// Reverses register_detect_recv_msg_proc in the same order. stop_module does not look at the
// result, because it destroys the module next in either case.
uint32_t NetToolsMsg::un_register_detect_recv_msg_proc() {
    static const char* const kFunc = "NetToolsMsg::finish";
    uint32_t ret = DREM_MSG_UnRegMIDByName(NET_TOOLS_MSG_MODULE, NET_TOOLS_MID_DETECT_RECV);
    if (ret != 0) {
        ZEL_TRACE(0, kFunc, "DREM_MSG_UnRegMIDByName err(detectRecv) ret(%u)", ret);
        return kRegisterFailed;
    }
    ZEL_TRACE(2, kFunc, "DREM_MSG_UnRegMIDByName ok(detectRecv)");
    ret = DREM_MSG_UnRegMIDByName(NET_TOOLS_MSG_MODULE, NET_TOOLS_MID_DETECT_MAIN);
    if (ret != 0) {
        ZEL_TRACE(0, kFunc, "DREM_MSG_UnRegMIDByName err(detectMain) ret(%u)", ret);
        return kRegisterFailed;
    }
    ZEL_TRACE(2, kFunc, "DREM_MSG_UnRegMIDByName ok(detectMain)");
    return 0;
}

// Checks the size, builds head and body in one buffer and passes it to the bus without asking for
// a response. The size refusal of -1 reaches the caller as 0xFFFFFFFF, the return type being
// unsigned.
uint32_t NetToolsMsg::net_tools_msg_asyn_send(uint32_t msg_id, uint32_t lead, uint32_t param1, uint32_t param2,
                                              uint32_t param3, const void* body, uint32_t body_len,
                                              const char* from_name, uint32_t from_mid, const char* to_name,
                                              uint32_t to_mid, uint32_t bus_arg) {
    static const char* const kFunc = "NetToolsMsg::net_tools_msg_asyn_send";
    if (!checked_body_len(kFunc, body, body_len)) return static_cast<uint32_t>(-1);
    const uint32_t total = body_len + NET_TOOLS_MSG_OVERHEAD;
    std::vector<uint8_t> buf;
    if (!build_app_msg(buf, msg_id, lead, param1, param2, param3, body_len)) {
        ZEL_TRACE(0, kFunc, "new fail!! size(%u)", total);
        return 2;
    }
    // body can be null only when body_len is 0, so testing the length keeps a null pointer away
    // from memcpy_s. The destination size is what remains of the buffer behind the head.
    if (body_len != 0 &&
        memcpy_s(buf.data() + NET_TOOLS_MSG_HEAD_LEN, buf.size() - NET_TOOLS_MSG_HEAD_LEN, body, body_len) != 0) {
        ZEL_TRACE(0, kFunc, "msg_buf memcpy_s err");
    }
    // The same number goes into the trace and into the bus call, so a message can be followed by
    // its sequence id.
    const uint32_t seq = DREM_MSG_GenSeqId();
    ZEL_TRACE(3, kFunc,
              "DREM_MSG_AsynSend seqId: [%u], msg_id = 0x%08x[%u], ulParam123 = [%u, %u, %u], from [%s] to [%s], "
              "from id [%u] to [%u], size: [%u]",
              seq, msg_id, msg_id, param1, param2, param3, from_name, to_name, from_mid, to_mid, total);
    const uint32_t ret = DREM_MSG_AsynSend(buf.data(), total, from_name, from_mid, to_name, to_mid, bus_arg, seq);
    if (ret != 0) {
        // Read directly after the failed send, before the text lookup and the trace, which could
        // change the last error.
        const int err = DREM_GetLastErr();
        char text[64] = {0};
        DREM_StrError_S(text, sizeof text, err);
        ZEL_TRACE(0, kFunc, "ret(%08x) system errno is %d: %s", ret, err, text);
    }
    return ret;
}

uint32_t NetToolsMsg::net_tools_msg_syn_send(uint32_t msg_id, uint32_t lead, uint32_t param1, uint32_t param2,
                                             uint32_t param3, const void* body, uint32_t body_len,
                                             const char* from_name, uint32_t from_mid, const char* to_name,
                                             uint32_t to_mid, uint32_t bus_arg, void** resp) {
    static const char* const kFunc = "NetToolsMsg::net_tools_msg_syn_send";
    if (!checked_body_len(kFunc, body, body_len)) return static_cast<uint32_t>(-1);
    const uint32_t total = body_len + NET_TOOLS_MSG_OVERHEAD;
    std::vector<uint8_t> buf;
    if (!build_app_msg(buf, msg_id, lead, param1, param2, param3, body_len)) {
        ZEL_TRACE(0, kFunc, "mediaNew fail!! size(%d)", static_cast<int>(total));
        return 1;
    }
    if (body_len != 0 &&
        memcpy_s(buf.data() + NET_TOOLS_MSG_HEAD_LEN, buf.size() - NET_TOOLS_MSG_HEAD_LEN, body, body_len) != 0) {
        ZEL_TRACE(0, kFunc, "NetToolsMsg::NetToolsMsgSynSend msg->arucBody memcpy_s err");
    }
    if (resp != nullptr) *resp = nullptr;
    const uint32_t seq = DREM_MSG_GenSeqId();
    ZEL_TRACE(3, kFunc,
              "DREM_MSG_SynSend seqId: [%u], msg_id = 0x%08x[%u], ulParam123 = [%u, %u, %u], from [%s] to [%s], "
              "from id [%u] to [%u]",
              seq, msg_id, msg_id, param1, param2, param3, from_name, to_name, from_mid, to_mid);
    const uint32_t ret = DREM_MSG_SynSend(buf.data(), total, from_name, from_mid, to_name, to_mid, bus_arg, resp, seq);
    if (ret != 0) {
        const int err = DREM_GetLastErr();
        char text[64] = {0};
        DREM_StrError_S(text, sizeof text, err);
        ZEL_TRACE(0, kFunc,
                  "DREM_MSG_SynSend error:%#x, errno:%d[%s], seqId: [%u], msg_id = 0x%08x[%u], ulParam123 = [%u, %u, "
                  "%u], from [%s] to [%s], from id [%u] to [%u]",
                  ret, err, text, seq, msg_id, msg_id, param1, param2, param3, from_name, to_name, from_mid, to_mid);
    }
    return ret;
}
