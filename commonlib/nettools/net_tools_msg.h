// The network tools message module: one module of the message bus,
// "net_tools_detect", whose thread registers detectors' sockets and hands
// them their packets; the map from descriptor to {socket, detector}; and the
// receive thread that polls the registered sockets.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "commonlib/nettools/bwdetect/detect_base.h"
#include "commonlib/nettools/net_tools_msg_def.h"
#include "platform/msg/zel_msg.h"

class DetectSocket;

// A socket-map entry. The handle keeps the descriptor open while the entry
// exists, whatever the socket object does with its own handle meanwhile, so
// the receive thread never polls or reads a descriptor number that was
// closed and given to someone else.
struct DetectEntry {
    std::shared_ptr<DetectSocket> sock;
    std::shared_ptr<DetectBase> detect;
    DetectSockHandle handle;
    explicit operator bool() const { return sock && detect; }
};

class NetToolsMsg {
public:
    static NetToolsMsg& instance();

    NetToolsMsg();
    virtual ~NetToolsMsg();
    NetToolsMsg(const NetToolsMsg&) = delete;
    NetToolsMsg& operator=(const NetToolsMsg&) = delete;

    // 0 when the module is up (also when it already was), -1 on failure.
    int init();
    // Stops the receive thread and joins it, unregisters the handlers and
    // destroys the bus module. Always 0.
    int finish();

    // 0 sent, -1 too large, 2 no memory, else the bus's result.
    static uint32_t net_tools_msg_asyn_send(uint32_t msg_id, uint32_t lead, uint32_t param1, uint32_t param2,
                                            uint32_t param3, const void* body, uint32_t body_len, const char* from_name,
                                            uint32_t from_mid, const char* to_name, uint32_t to_mid, uint32_t bus_arg);
    // Returns after the receiving handler has run. 0 delivered, -1 too
    // large, 1 no memory, else the bus's result.
    static uint32_t net_tools_msg_syn_send(uint32_t msg_id, uint32_t lead, uint32_t param1, uint32_t param2,
                                           uint32_t param3, const void* body, uint32_t body_len, const char* from_name,
                                           uint32_t from_mid, const char* to_name, uint32_t to_mid, uint32_t bus_arg,
                                           void** resp);

    uint32_t register_detect_recv_msg_proc();
    uint32_t un_register_detect_recv_msg_proc();

    void register_detect(int fd, std::shared_ptr<DetectSocket> sock, std::shared_ptr<DetectBase> detect);
    int un_register_detect(int fd);
    DetectEntry get_detect(int fd);
    size_t detect_count();

    // Message 0x00 (and a detector group's base id): the body is a
    // DetectSockCreateMsg. The registered handle, empty when nothing was registered.
    DetectSockHandle create_socket(const DetectSockCreateMsg& msg);
    // Message 0x04: register, then tunnel the socket through the HTTP proxy.
    void create_proxy_socket(const DetectSockCreateMsg& msg);
    // The tunnel under way on fd (empty when none), no longer under way.
    DetectEntry take_tunnel(int fd);
    // fd is registered, for sock.
    bool is_registered(int fd, const std::shared_ptr<DetectSocket>& sock);
    // Unregisters fd when it is still registered for sock.
    void un_register_detect_if(int fd, const std::shared_ptr<DetectSocket>& sock);

    bool is_running() const { return m_running.load() != 0; }

    // Receive thread (net_tools_recv_thread.cpp); runs while *run is set.
    void detect_recv_thread(std::shared_ptr<std::atomic<bool>> run);
    void recv_one_packet(int fd);
    void tcp_is_connected(int fd);

private:
    // Hands one delivery to the module thread.
    void deliver(int fd, DetectRecvMsg& msg, const DetectEntry& entry, int attempt);
    void register_entry(int fd, DetectEntry entry);
    // The finish steps short of joining the receive thread, shared with the
    // destructor.
    void stop_module();
    // Joins the stopped receive threads, or keeps them for later when called
    // on the module thread (a delivery may be waiting for that very thread).
    void join_recv_threads();
    void wake_recv_thread();

    std::atomic<uint8_t> m_running{0};
    const uint32_t m_recv_per_event = 100;
    const uint32_t m_poll_timeout = 2;
    const uint32_t m_syn_arg = 10;
    std::map<int, DetectEntry> m_detect_map;
    std::recursive_mutex m_map_mutex;
    std::atomic<size_t> m_map_size{0};  // readable under the wake-up mutex alone
    std::shared_ptr<std::mutex> m_wake_mutex;
    std::condition_variable m_wake_cond;
    // Polled beside the sockets; signalled with the condition.
    int m_wake_fd = -1;

    // Tunnels of message 0x04 under way: the entry keeps the descriptor open
    // for the tunnel's worker until its result arrives.
    std::map<int, DetectEntry> m_tunnels;

    std::mutex m_life_mutex;  // serialises init and finish
    std::shared_ptr<std::atomic<bool>> m_recv_run;
    std::vector<std::thread> m_recv_threads;  // the running one, and stopped ones not yet joined
};

// The bus handler of both endpoints, and the group handlers.
void ProcessDREMMsg(DREM_MSG_Record* record);
void ProcessCommonMsg(DREM_MSG_Record* record);
void ProcessNearbySimpleDetectMsg(DREM_MSG_Record* record);
void ProcessConnectivityDetectMsg(DREM_MSG_Record* record);
void ProcessSimpleQosDetectMsg(DREM_MSG_Record* record);

// The check before a packet delivery: both references there and not empty.
bool message_check(const std::shared_ptr<DetectSocket>* sock, const std::shared_ptr<DetectBase>* detect,
                   uint32_t msg_id, uint32_t seq_id);
// Result of the asynchronous tunnel of message 0x04, on the tunnel's worker.
void tcp_over_http_proxy_cb(uint32_t fd, tagNET_TOOLS_E_ERROR result);
