// One module of the message bus: its thread, its queue and its handlers.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/msg/zel_msg.h"

namespace zel_msg_detail {

// A message as the bus keeps it: the record followed by the copied
// application message, in 8-byte aligned storage.
class MsgBlock {
public:
    static std::unique_ptr<MsgBlock> Make(const void* msg, uint32_t len, const char* fromName, uint32_t fromMid,
                                          const char* toName, uint32_t toMid, uint32_t prio, uint32_t seqId, bool syn);
    DREM_MSG_Record* record() { return reinterpret_cast<DREM_MSG_Record*>(storage_.data()); }
    uint32_t toMid() { return record()->toMid; }
    uint32_t msgLen() { return record()->msgLen; }

private:
    std::vector<uint64_t> storage_;
};

class MsgModule : public std::enable_shared_from_this<MsgModule> {
public:
    MsgModule(std::string name, uint32_t maxBytes, uint32_t maxMsgs);
    ~MsgModule();
    MsgModule(const MsgModule&) = delete;
    MsgModule& operator=(const MsgModule&) = delete;

    // Starts the thread; false when it cannot be started.
    bool Start();
    uint32_t Status();
    size_t Queued();
    uint32_t Register(uint32_t mid, DREM_MSG_ProcFunc proc);
    uint32_t Unregister(uint32_t mid);
    uint32_t Post(std::unique_ptr<MsgBlock> block);
    uint32_t Call(std::unique_ptr<MsgBlock> block);
    // Refuses further messages, fails the queued ones and hands back the
    // thread, which ends after the handler under way. The caller joins it,
    // or keeps it for later when it is the module thread itself.
    std::thread Stop();
    bool OnModuleThread();

private:
    struct SynWait {
        bool done = false;
        uint32_t result = 0;
    };
    struct Entry {
        std::unique_ptr<MsgBlock> block;
        SynWait* wait = nullptr;  // set for a synchronous send waiting on another thread
    };

    void Run();
    uint32_t EnqueueLocked(Entry entry);
    // Runs the handler of block's target id with the lock released; the
    // lock is held again on return.
    uint32_t Dispatch(std::unique_lock<std::mutex>& lock, MsgBlock& block);

    const std::string name_;
    const uint32_t maxBytes_;
    const uint32_t maxMsgs_;

    std::mutex mutex_;
    std::condition_variable wake_;     // module thread: queue filled, or stop
    std::condition_variable settled_;  // a handler call ended, a synchronous send completed
    std::deque<Entry> queue_;
    uint64_t queuedBytes_ = 0;
    std::map<uint32_t, DREM_MSG_ProcFunc> procs_;
    std::map<uint32_t, unsigned> active_;  // module id -> handler calls under way
    bool ready_ = false;
    bool stopping_ = false;
    std::thread thread_;
    std::thread::id threadId_;
};

}  // namespace zel_msg_detail
