/*
 * Gives each module one thread that passes its queued messages, in order, to the handlers
 * registered for them. Post and Call queue a copied block through EnqueueLocked; Run takes one at
 * a time and hands it to Dispatch, which calls the handler with mutex_ released. Post returns at
 * once, while a Call from another thread waits on settled_ until Run or Stop has filled in its
 * SynWait. Start needs the module to be held by a shared_ptr, and after Stop no more messages or
 * handlers are accepted.
 */
#include "platform/msg/msg_module.h"

#include <cerrno>
#include <cstring>
#include <new>

#include "platform/os_adapter/drem_os.h"

namespace zel_msg_detail {

namespace {
// The array is zeroed and at most DREM_MSG_NAME_MAX characters are copied, so it stays terminated:
// a longer name is cut, a null one becomes empty.
void CopyName(char (&dst)[DREM_MSG_NAME_MAX + 1], const char* src) {
    std::memset(dst, 0, sizeof dst);
    if (src != nullptr) std::strncpy(dst, src, DREM_MSG_NAME_MAX);
}
}  // namespace

std::unique_ptr<MsgBlock> MsgBlock::Make(const void* msg, uint32_t len, const char* fromName, uint32_t fromMid,
                                         const char* toName, uint32_t toMid, uint32_t prio, uint32_t seqId, bool syn) {
    std::unique_ptr<MsgBlock> block(new (std::nothrow) MsgBlock);
    if (!block) return nullptr;
    const size_t bytes = DREM_MSG_RECORD_SIZE + static_cast<size_t>(len);
    try {
        // Rounded up to whole 64-bit words, which also aligns the record: 41 bytes take (41 + 7) /
        // 8 = 6 words.
        block->storage_.assign((bytes + sizeof(uint64_t) - 1) / sizeof(uint64_t), 0);
    } catch (...) {
        return nullptr;
    }
    DREM_MSG_Record* r = block->record();
    r->msgLen = len;
    r->seqId = seqId;
    r->fromMid = fromMid;
    r->toMid = toMid;
    r->arg = prio;
    r->flags = syn ? DREM_MSG_FLAG_SYN : 0;
    CopyName(r->fromName, fromName);
    CopyName(r->toName, toName);
    if (len != 0) std::memcpy(DREM_MSG_RecordMsg(r), msg, len);
    return block;
}

MsgModule::MsgModule(std::string name, uint32_t maxBytes, uint32_t maxMsgs)
    : name_(std::move(name)), maxBytes_(maxBytes), maxMsgs_(maxMsgs) {}

MsgModule::~MsgModule() {
    // The bus joins or hands on the thread before the last reference goes.
    if (thread_.joinable()) thread_.detach();
}

bool MsgModule::Start() {
    std::lock_guard<std::mutex> lock(mutex_);
    try {
        // The thread keeps its module alive until it has left Run.
        thread_ = std::thread([self = shared_from_this()] { self->Run(); });
    } catch (...) {
        return false;
    }
    // Run must get mutex_ before it handles anything, so this is set by then. It is kept apart
    // from thread_, which Stop moves out while the id is still needed.
    threadId_ = thread_.get_id();
    return true;
}

uint32_t MsgModule::Status() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return DREM_MSG_STATUS_ABSENT;
    return ready_ ? DREM_MSG_STATUS_READY : DREM_MSG_STATUS_STARTING;
}

size_t MsgModule::Queued() {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size();
}

bool MsgModule::OnModuleThread() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::this_thread::get_id() == threadId_;
}

uint32_t MsgModule::Register(uint32_t mid, DREM_MSG_ProcFunc proc) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return DREM_MSG_ERR_DESTROYED;
    if (!procs_.emplace(mid, proc).second) return DREM_MSG_ERR_EXISTS;
    return DREM_MSG_OK;
}

// Messages already queued for mid find no handler once the entry is erased. The wait on active_
// ensures that, for a caller on another thread, no call of the handler is still under way on
// return.
uint32_t MsgModule::Unregister(uint32_t mid) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (procs_.erase(mid) == 0) return DREM_MSG_ERR_NO_HANDLER;
    // On the module thread the call under way is the caller's own stack.
    if (std::this_thread::get_id() != threadId_) {
        settled_.wait(lock, [&] { return active_.find(mid) == active_.end(); });
    }
    return DREM_MSG_OK;
}

uint32_t MsgModule::EnqueueLocked(Entry entry) {
    if (stopping_) return DREM_MSG_ERR_DESTROYED;
    if (procs_.find(entry.block->toMid()) == procs_.end()) return DREM_MSG_ERR_NO_HANDLER;
    const uint32_t len = entry.block->msgLen();
    // A limit of 0 means none, and only payload bytes count: with maxBytes_ at 100 and 60 queued,
    // 40 more fit and 41 are refused.
    if ((maxMsgs_ != 0 && queue_.size() >= maxMsgs_) || (maxBytes_ != 0 && queuedBytes_ + len > maxBytes_)) {
        return DREM_MSG_ERR_QUEUE_FULL;
    }
    try {
        queue_.push_back(std::move(entry));
    } catch (...) {
        return DREM_MSG_ERR_NO_MEMORY;
    }
    queuedBytes_ += len;
    wake_.notify_one();
    return DREM_MSG_OK;
}

uint32_t MsgModule::Post(std::unique_ptr<MsgBlock> block) {
    std::lock_guard<std::mutex> lock(mutex_);
    return EnqueueLocked(Entry{std::move(block), nullptr});
}

uint32_t MsgModule::Call(std::unique_ptr<MsgBlock> block) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Only the module's thread empties the queue, so waiting on it here would never end. The
    // handler runs directly instead, ahead of queued messages and outside the queue limits.
    if (std::this_thread::get_id() == threadId_) {
        if (stopping_) return DREM_MSG_ERR_DESTROYED;
        return Dispatch(lock, *block);
    }
    // Can live on this stack because Run or Stop sets done under mutex_ and does not touch it
    // after releasing the lock.
    SynWait wait;
    const uint32_t queued = EnqueueLocked(Entry{std::move(block), &wait});
    if (queued != DREM_MSG_OK) return queued;
    settled_.wait(lock, [&] { return wait.done; });
    return wait.result;
}

uint32_t MsgModule::Dispatch(std::unique_lock<std::mutex>& lock, MsgBlock& block) {
    const uint32_t mid = block.toMid();
    auto it = procs_.find(mid);
    if (it == procs_.end()) return DREM_MSG_ERR_NO_HANDLER;
    const DREM_MSG_ProcFunc proc = it->second;
    // A count and not a flag: a handler that calls its own module with the same mid raises it to
    // 2, and Unregister may go on only once it is back to 0.
    ++active_[mid];
    lock.unlock();
    try {
        proc(block.record());
    } catch (...) {
        // A handler's failure must not end the thread the module runs on.
    }
    lock.lock();
    auto a = active_.find(mid);
    if (--a->second == 0) active_.erase(a);
    settled_.notify_all();
    return DREM_MSG_OK;
}

void MsgModule::Run() {
    DREM_PthreadSetName(name_.c_str());
    std::unique_lock<std::mutex> lock(mutex_);
    ready_ = true;
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        // Tested before the queue, so no queued message is started after Stop; a handler already
        // running finishes first.
        if (stopping_) break;
        Entry entry = std::move(queue_.front());
        queue_.pop_front();
        queuedBytes_ -= entry.block->msgLen();
        const uint32_t result = Dispatch(lock, *entry.block);
        if (entry.wait != nullptr) {
            entry.wait->result = result;
            entry.wait->done = true;
            settled_.notify_all();
        }
    }
}

// Synchronous callers still in the queue are released with DREM_MSG_ERR_DESTROYED, while
// asynchronous messages are dropped without notice. The caller has to join or keep the returned
// thread, which is empty on a second call.
std::thread MsgModule::Stop() {
    std::deque<Entry> dropped;
    std::thread t;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        dropped.swap(queue_);
        queuedBytes_ = 0;
        for (Entry& e : dropped) {
            if (e.wait != nullptr) {
                e.wait->result = DREM_MSG_ERR_DESTROYED;
                e.wait->done = true;
            }
        }
        wake_.notify_all();
        settled_.notify_all();
        t = std::move(thread_);
    }
    return t;
}

}  // namespace zel_msg_detail
