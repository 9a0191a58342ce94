// The bus's registry of modules by name, and the DREM_MSG_ calls over it.
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/msg/msg_module.h"
#include "platform/msg/zel_msg.h"
#include "platform/os_adapter/no_destructor.h"

namespace zel_msg_detail {
namespace {

// errno for each result, so that callers who report the system error see a
// matching one.
uint32_t Fail(uint32_t result) {
    // Results without a case, DREM_MSG_OK among them, leave errno as it was, so a return value can
    // be wrapped without testing it first.
    switch (result) {
        case DREM_MSG_ERR_PARAM:
            errno = EINVAL;
            break;
        case DREM_MSG_ERR_NOT_FOUND:
            errno = ENOENT;
            break;
        case DREM_MSG_ERR_EXISTS:
            errno = EEXIST;
            break;
        case DREM_MSG_ERR_QUEUE_FULL:
            errno = ENOBUFS;
            break;
        case DREM_MSG_ERR_DESTROYED:
            errno = ESHUTDOWN;
            break;
        case DREM_MSG_ERR_NO_HANDLER:
            errno = ENOENT;
            break;
        case DREM_MSG_ERR_NO_MEMORY:
            errno = ENOMEM;
            break;
        case DREM_MSG_ERR_SYSTEM:
            errno = EAGAIN;
            break;
        default:
            break;
    }
    return result;
}

// Accepts 1 to DREM_MSG_NAME_MAX characters, which leaves room for the terminator in the record's
// name arrays.
bool ValidName(const char* name) {
    return name != nullptr && name[0] != '\0' && std::strlen(name) <= DREM_MSG_NAME_MAX;
}

// Maps names to modules and keeps the threads of stopped ones that could not be joined at once.
// mutex_ guards the fields, but threads are joined outside it, because a handler that is still
// running may call the bus and need the lock. When both locks are held, as when Init calls Start,
// the bus's comes first; modules release their own before running a handler, which keeps that
// order.
class Bus {
public:
    uint32_t Init(const char* name, uint32_t maxBytes, uint32_t maxMsgs) {
        // Joins threads left over from modules that were destroyed on their own thread.
        ReapFinished();
        std::shared_ptr<MsgModule> m;
        try {
            m = std::make_shared<MsgModule>(name, maxBytes, maxMsgs);
        } catch (...) {
            return DREM_MSG_ERR_NO_MEMORY;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (unloaded_) return DREM_MSG_ERR_DESTROYED;
            if (modules_.count(name) != 0) return DREM_MSG_ERR_EXISTS;
            // Started after the duplicate check and still under the lock, so a taken name starts
            // no thread and Find cannot return a module that has not been started.
            if (!m->Start()) return DREM_MSG_ERR_SYSTEM;
            try {
                modules_.emplace(name, m);
            } catch (...) {
                finished_.push_back(m->Stop());
                return DREM_MSG_ERR_NO_MEMORY;
            }
        }
        EnsureJoiner();
        return DREM_MSG_OK;
    }

    // Hands out a shared reference, so the module outlives a Destroy that runs meanwhile; sends
    // and registrations on it then get DREM_MSG_ERR_DESTROYED. std::less<> lets the map compare
    // the C string without building a std::string.
    std::shared_ptr<MsgModule> Find(const char* name) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = modules_.find(name);
        return it == modules_.end() ? nullptr : it->second;
    }

    // Erasing first frees the name: the second of two concurrent calls gets
    // DREM_MSG_ERR_NOT_FOUND, and a new module may take the name while the old one's last handler
    // still runs. Called from another thread, it returns only after that handler has ended.
    uint32_t Destroy(const char* name) {
        std::shared_ptr<MsgModule> m;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = modules_.find(name);
            if (it == modules_.end()) return DREM_MSG_ERR_NOT_FOUND;
            m = std::move(it->second);
            modules_.erase(it);
        }
        Finish(m->Stop());
        return DREM_MSG_OK;
    }

    // At unload: every module goes, every thread is joined.
    void Shutdown() {
        decltype(modules_) all;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Set under the same lock as the swap, so a later Init is refused and cannot add a
            // module that this shutdown would miss.
            unloaded_ = true;
            all.swap(modules_);
        }
        for (auto& [n, m] : all) Finish(m->Stop());
        ReapFinished();
    }

private:
    // Joins a stopped module's thread, or keeps it for later when the caller
    // is that thread.
    void Finish(std::thread t) {
        if (!t.joinable()) return;
        if (t.get_id() != std::this_thread::get_id()) {
            t.join();
            return;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        try {
            finished_.push_back(std::move(t));
        } catch (...) {
            // Out of memory: the thread is about to leave Run and holds its
            // module itself.
            t.detach();
        }
    }

    // Moves the threads out under the lock and joins them after it. With threads A and B stored
    // and the call made on A, B is joined and A stays for a later call, as a thread cannot join
    // itself.
    void ReapFinished() {
        std::vector<std::thread> ready;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto it = finished_.begin(); it != finished_.end();) {
                if (it->get_id() == std::this_thread::get_id()) {
                    ++it;
                    continue;
                }
                ready.push_back(std::move(*it));
                it = finished_.erase(it);
            }
        }
        for (std::thread& t : ready) t.join();
    }

    void EnsureJoiner();

    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<MsgModule>, std::less<>> modules_;
    std::vector<std::thread> finished_;
    bool unloaded_ = false;
};

// The registry stays usable while statics are destroyed at unload (a module
// destroyed from another static's destructor); it is never destroyed itself.
Bus& TheBus() {
    static drem_util::NoDestructor<Bus> bus;
    return bus.get();
}

void Bus::EnsureJoiner() {
    // Built after the first module thread started, so it is destroyed before
    // every static that existed then: handlers never run into torn-down
    // objects of their callers.
    struct Joiner {
        ~Joiner() { TheBus().Shutdown(); }
    };
    static Joiner joiner;
}

std::atomic<uint32_t> g_nextSeq{1};

}  // namespace
}  // namespace zel_msg_detail

using zel_msg_detail::Fail;
using zel_msg_detail::MsgBlock;
using zel_msg_detail::TheBus;
using zel_msg_detail::ValidName;

uint32_t DREM_MSG_Init(const char* name, uint32_t maxBytes, uint32_t maxMsgs) {
    if (!ValidName(name)) return Fail(DREM_MSG_ERR_PARAM);
    return Fail(TheBus().Init(name, maxBytes, maxMsgs));
}

uint32_t DREM_MSG_GetStatus(const char* name) {
    if (!ValidName(name)) return DREM_MSG_STATUS_ABSENT;
    auto m = TheBus().Find(name);
    return m ? m->Status() : DREM_MSG_STATUS_ABSENT;
}

// The message being handled is not counted, since Run takes it off the queue first. An unknown
// name gives 0 too, just like an empty queue.
size_t DREM_MSG_QueuedCount(const char* name) {
    if (!ValidName(name)) return 0;
    auto m = TheBus().Find(name);
    return m ? m->Queued() : 0;
}

uint32_t DREM_MSG_RegisterMIDByName(const char* name, uint32_t mid, DREM_MSG_ProcFunc proc) {
    if (!ValidName(name) || proc == nullptr) return Fail(DREM_MSG_ERR_PARAM);
    auto m = TheBus().Find(name);
    if (!m) return Fail(DREM_MSG_ERR_NOT_FOUND);
    return Fail(m->Register(mid, proc));
}

uint32_t DREM_MSG_UnRegMIDByName(const char* name, uint32_t mid) {
    if (!ValidName(name)) return Fail(DREM_MSG_ERR_PARAM);
    auto m = TheBus().Find(name);
    if (!m) return Fail(DREM_MSG_ERR_NOT_FOUND);
    return Fail(m->Unregister(mid));
}

uint32_t DREM_MSG_DestroyByName(const char* name) {
    if (!ValidName(name)) return Fail(DREM_MSG_ERR_PARAM);
    return Fail(TheBus().Destroy(name));
}

namespace {
// The payload is copied into the block, so an asynchronous caller may reuse msg as soon as this
// returns. prio travels in the record's arg and does not reorder the queue. A null msg is accepted
// when len is 0.
uint32_t Send(const void* msg, uint32_t len, const char* fromName, uint32_t fromMid, const char* toName, uint32_t toMid,
              uint32_t prio, uint32_t seqId, bool syn) {
    if (!ValidName(toName) || (msg == nullptr && len != 0)) return Fail(DREM_MSG_ERR_PARAM);
    auto m = TheBus().Find(toName);
    if (!m) return Fail(DREM_MSG_ERR_NOT_FOUND);
    auto block = MsgBlock::Make(msg, len, fromName, fromMid, toName, toMid, prio, seqId, syn);
    if (!block) return Fail(DREM_MSG_ERR_NO_MEMORY);
    return Fail(syn ? m->Call(std::move(block)) : m->Post(std::move(block)));
}
}  // namespace

uint32_t DREM_MSG_AsynSend(const void* msg, uint32_t len, const char* fromName, uint32_t fromMid, const char* toName,
                           uint32_t toMid, uint32_t prio, uint32_t seqId) {
    return Send(msg, len, fromName, fromMid, toName, toMid, prio, seqId, false);
}

uint32_t DREM_MSG_SynSend(const void* msg, uint32_t len, const char* fromName, uint32_t fromMid, const char* toName,
                          uint32_t toMid, uint32_t prio, void** resp, uint32_t seqId) {
    // Cleared before any check, so the caller has a defined pointer even when the send fails;
    // DREM_MSG_SynRespFree accepts null.
    if (resp != nullptr) *resp = nullptr;
    return Send(msg, len, fromName, fromMid, toName, toMid, prio, seqId, true);
}

void DREM_MSG_SynRespFree(void* resp) {
    std::free(resp);
}

uint32_t DREM_MSG_GenSeqId() {
    // Relaxed order is enough, as the ids only have to differ. After 4294967295 the counter wraps
    // to 0, which the second fetch skips, giving 1.
    uint32_t id = zel_msg_detail::g_nextSeq.fetch_add(1, std::memory_order_relaxed);
    if (id == 0) id = zel_msg_detail::g_nextSeq.fetch_add(1, std::memory_order_relaxed);
    return id;
}

// After a handler has destroyed its own module this is false even on that thread, because the name
// has left the registry.
bool DREM_MSG_IsSelfThread(const char* name) {
    if (!ValidName(name)) return false;
    auto m = TheBus().Find(name);
    return m && m->OnModuleThread();
}
