// MediaSocket: construction, threads, lookups, the poll table and the
// ownership rules for the channels' sockets.
#include "commonlib/mediaSocket/MediaSocket.h"

#include "commonlib/mediaSocket/media_socket_log.h"
#include "platform/os_adapter/no_destructor.h"

using namespace media;

// Threads start in the body, when all members, also those declared after the thread objects, are
// initialised. Each flag goes up before its thread starts, so the thread cannot find it still 0.
MediaSocket::MediaSocket(uint32_t id) : sessionId(id) {
    if (!recvThreadRunning.load()) {
        recvThreadRunning.store(1);
        recvThread = std::thread([this] { SocketRecvThread(); });
    }
    if (!sendThreadRunning.load()) {
        sendThreadRunning.store(1);
        try {
            sendThread = std::thread([this] { SocketSendThread(); });
        } catch (...) {
            // The destructor does not run when a constructor throws, and destroying a joinable
            // std::thread terminates the process, so the receive thread is stopped and joined
            // here. The send flag goes back to 0 first because that thread never started.
            sendThreadRunning.store(0);
            MediaStopThread();
            throw;
        }
    }
}

MediaSocket::~MediaSocket() {
    MediaStopThread();
    // No thread of the session is left: sockets of media types the host
    // never closed can go now.
    for (auto& info : sockInfos) {
        if (!info) continue;
        for (auto& chan : info->sockMgr) {
            // A caller's shared pointer can keep a record alive past the session, so the channel
            // is set to -1 before its number is given back.
            const int fd = chan.fd.load();
            if (fd == -1) continue;
            chan.SetSocket(-1);
            DREM_CloseSocket(fd);
        }
    }
}

int MediaSocket::MediaStopThread() {
    MS_LOG("INFO", "MediaStopThread") << "MediaStopThread start";
    const auto stop = [this](std::atomic<int>& running, std::thread& thread, std::condition_variable& cv) {
        // The exchange lets one caller per thread do the stopping; a repeated call finds 0 and
        // does nothing.
        if (!running.exchange(0)) return;
        { std::lock_guard<std::mutex> lock(wakeMutex); }
        // Passing through wakeMutex between clearing the flag and notifying prevents a lost
        // wake-up: a pausing thread either tests the flag afterwards and sees 0, or is already
        // waiting and gets the notification.
        cv.notify_all();
        if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
    };
    stop(recvThreadRunning, recvThread, recvWake);
    stop(sendThreadRunning, sendThread, sendWake);
    MS_LOG("INFO", "MediaStopThread") << "MediaStopThread end";
    return 0;
}

// A joined or never started thread has the empty id, which no running thread matches.
bool MediaSocket::IsOwnThread() const {
    const auto self = std::this_thread::get_id();
    return self == recvThread.get_id() || self == sendThread.get_id();
}

void MediaSocket::PauseRecv(uint32_t ms) {
    std::unique_lock<std::mutex> lock(wakeMutex);
    recvWake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return recvThreadRunning.load() == 0; });
}

// sendPending is tested but not cleared here, so until it is cleared each further pause returns at
// once.
void MediaSocket::PauseSend(uint32_t ms) {
    std::unique_lock<std::mutex> lock(wakeMutex);
    sendWake.wait_for(lock, std::chrono::milliseconds(ms),
                      [this] { return sendThreadRunning.load() == 0 || sendPending.load(); });
}

void MediaSocket::WakeSendThread() {
    // If a wake-up is already pending, the send thread will not sleep through it, so repeated
    // calls skip the mutex and the notification.
    if (sendPending.exchange(true)) return;
    { std::lock_guard<std::mutex> lock(wakeMutex); }
    sendWake.notify_one();
}

// ---------------------------------------------------------------- lookups

bool MediaSocket::GetMediaFdsIndex(int mediaType, int& startIndex, int& endIndex) {
    return FdsSlice(mediaType, startIndex, endIndex);
}

std::string MediaSocket::GetMediaTypeName(int mediaType) {
    return MediaTypeName(mediaType);
}

uint32_t MediaSocket::GetDefaultBufSize(int mediaType) {
    return DefaultBufSize(mediaType);
}

int MediaSocket::GetDscpTrafficType(int mediaType) {
    return DscpTrafficType(mediaType);
}

// Only a snapshot: a record may be added or dropped as soon as the lock is released.
// MarkReleasedIfEmpty is the form to act on.
bool MediaSocket::IsEmpty() {
    std::shared_lock<std::shared_mutex> lock(infoMutex);
    for (const auto& info : sockInfos)
        if (info) return false;
    return true;
}

bool MediaSocket::MarkReleasedIfEmpty() {
    // The test and the flag share one exclusive hold, so no record can be stored under infoMutex
    // between them.
    std::unique_lock<std::shared_mutex> lock(infoMutex);
    for (const auto& info : sockInfos)
        if (info) return false;
    released = true;
    return true;
}

bool MediaSocket::HasOpenSockChan(const std::vector<SockChan>& chans) {
    for (const auto& chan : chans)
        if (chan.fd.load() != -1) return true;
    return false;
}

// The returned pointer keeps the record alive even after DropRecord has taken it out of the table,
// so a holder may be working on a record that is already closed.
std::shared_ptr<SocketInfo> MediaSocket::GetSocketInfoByType(int mediaType) {
    if (!IsValidMediaType(mediaType)) return nullptr;
    std::shared_lock<std::shared_mutex> lock(infoMutex);
    for (const auto& info : sockInfos)
        if (info && info->mediaType.load() == mediaType) return info;
    return nullptr;
}

std::shared_ptr<SocketInfo> MediaSocket::GetSocketInfoByFd(int fd) {
    // Channels without a socket hold -1, so searching for it would match an unrelated record.
    if (fd == -1) return nullptr;
    std::shared_lock<std::shared_mutex> lock(infoMutex);
    for (const auto& info : sockInfos) {
        if (!info) continue;
        for (const auto& chan : info->sockMgr)
            if (chan.fd.load() == fd) return info;
    }
    return nullptr;
}

// The reference points into the record's sockMgr, so the caller has to hold info for as long as it
// uses the channel.
SockChan& MediaSocket::GetSockChanByFd(const std::shared_ptr<SocketInfo>& info, int fd) {
    // Shared by every session and thread; nobody writes into it.
    static drem_util::NoDestructor<SockChan> placeholder;
    if (info && fd != -1) {
        for (auto& chan : info->sockMgr)
            if (chan.fd.load() == fd) return chan;
    }
    return placeholder.get();
}

std::shared_ptr<SocketInfo> MediaSocket::RecordOfChan(const SockChan& chan) {
    std::shared_lock<std::shared_mutex> lock(infoMutex);
    for (const auto& info : sockInfos)
        if (info && info->Owns(chan)) return info;
    return nullptr;
}

// result is written only on failure; on success it keeps whatever the caller put there.
std::shared_ptr<SocketInfo> MediaSocket::RecordFor(int mediaType, const char* method, int& result) {
    const std::string function = std::string("MediaSocket::") + method;
    if (!IsValidMediaType(mediaType)) {
        MEDIA_LOG("ERROR", kMediaSocketLogFile, function)
            << "Invalid param! session id: " << sessionId << ", mediaType: " << GetMediaTypeName(mediaType);
        result = kErrParam;
        return nullptr;
    }
    std::shared_ptr<SocketInfo> info = GetSocketInfoByType(mediaType);
    if (!info) {
        MEDIA_LOG("ERROR", kMediaSocketLogFile, function)
            << "no create! session id: " << sessionId << ", mediaType: " << GetMediaTypeName(mediaType);
        result = kErrNotCreated;
    }
    return info;
}

// Takes no lock, so entries may stem from different moments. Reading fd before events mirrors the
// arming methods, which store events first: whoever sees a newly armed fd also sees its events.
void MediaSocket::GetFds(DREM_PollFd out[kFdsCount]) const {
    for (int i = 0; i < kFdsCount; ++i) {
        out[i].fd = fds[static_cast<size_t>(i)].fd.load();
        out[i].events = fds[static_cast<size_t>(i)].events.load();
        out[i].revents = 0;
    }
}

// ---------------------------------------------------------------- poll table

void MediaSocket::ArmSlice(const SocketInfo& info) {
    int start = 0;
    int end = 0;
    if (!GetMediaFdsIndex(info.mediaType.load(), start, end)) return;
    std::lock_guard<std::mutex> lock(fdsMutex);
    // Tested under fdsMutex because CloseRecord sets closed before it disarms under the same
    // mutex. Either this arming comes first and is undone there, or it sees the flag and leaves
    // the table alone.
    if (info.closed.load()) return;
    // Channel i goes to entry start + i, and end is exclusive: a slice from 4 to 8 takes the first
    // four channels at most.
    for (size_t i = 0; i < info.sockMgr.size() && start + static_cast<int>(i) < end; ++i) {
        FdEntry& e = fds[static_cast<size_t>(start) + i];
        e.events.store(kPollReadable);
        e.fd.store(info.sockMgr[i].fd.load());
    }
}

// Takes whichever entry is free, so an entry's position does not tell which channel it serves.
// False means an unknown type, a closed record or a full slice.
bool MediaSocket::ArmFirstFree(const SocketInfo& info, int fd) {
    int start = 0;
    int end = 0;
    if (!GetMediaFdsIndex(info.mediaType.load(), start, end)) return false;
    std::lock_guard<std::mutex> lock(fdsMutex);
    if (info.closed.load()) return false;
    for (int i = start; i < end; ++i) {
        FdEntry& e = fds[static_cast<size_t>(i)];
        if (e.fd.load() != -1) continue;
        e.events.store(kPollReadable);
        e.fd.store(fd);
        return true;
    }
    return false;
}

void MediaSocket::DisarmSlice(int mediaType) {
    int start = 0;
    int end = 0;
    if (!GetMediaFdsIndex(mediaType, start, end)) return;
    std::lock_guard<std::mutex> lock(fdsMutex);
    for (int i = start; i < end; ++i) fds[static_cast<size_t>(i)].fd.store(-1);
}

void MediaSocket::DisarmFd(int mediaType, int fd, bool firstOnly) {
    int start = 0;
    int end = 0;
    if (fd == -1 || !GetMediaFdsIndex(mediaType, start, end)) return;
    std::lock_guard<std::mutex> lock(fdsMutex);
    for (int i = start; i < end; ++i) {
        FdEntry& e = fds[static_cast<size_t>(i)];
        if (e.fd.load() != fd) continue;
        e.fd.store(-1);
        if (firstOnly) return;
    }
}

// ---------------------------------------------------------------- socket ownership

bool MediaSocket::ClaimBusy(SocketInfo& info) {
    int expected = 0;
    return info.busy.compare_exchange_strong(expected, 1);
}

// busy is cleared before closed is read, while CloseRecord sets closed before it tries to claim,
// so at least one side sees the other. Example: a close during an operation finds busy at 1 and
// leaves; this call then stores 0, sees closed, claims and closes the sockets. That last claim is
// kept, so no later operation can start on the record.
void MediaSocket::ReleaseBusy(SocketInfo& info) {
    info.busy.store(0);
    // A close that came while the operation ran left the sockets to us.
    if (info.closed.load() && ClaimBusy(info)) CloseRecordSockets(info);
}

// Takes fdMutex exclusively, so the caller must not hold it, not even shared. The poll entry and
// the channel's fd go first, so that no thread newly picks up the number while this one waits for
// the hold.
void MediaSocket::CloseChanSocket(SockChan& chan) {
    const int fd = chan.fd.load();
    if (fd == -1) return;
    DisarmFd(chan.mediaType.load(), fd, false);
    chan.SetSocket(-1);
    // The receive and send threads use a socket only under the shared hold
    // and after checking that the channel still has it, so once this hold
    // is ours the number can be given back.
    std::unique_lock<std::shared_mutex> lock(fdMutex);
    DREM_CloseSocket(fd);
}

// Port and state are reset even when the socket was already gone.
void MediaSocket::CloseChan(SockChan& chan) {
    CloseChanSocket(chan);
    chan.localPort.store(0);
    chan.state.store(kChanClosed);
}

void MediaSocket::CloseRecordSockets(SocketInfo& info) {
    for (auto& chan : info.sockMgr) CloseChan(chan);
}

void MediaSocket::DropRecord(const std::shared_ptr<SocketInfo>& info) {
    const int type = info->mediaType.load();
    if (!IsValidMediaType(type)) return;
    std::unique_lock<std::shared_mutex> lock(infoMutex);
    auto& slot = sockInfos[static_cast<size_t>(type)];
    // After an earlier drop the slot may hold a newer record of the same type; the comparison
    // keeps that one in place.
    if (slot == info) slot.reset();
}

void MediaSocket::CloseRecord(const std::shared_ptr<SocketInfo>& info) {
    // Set before anything else: ArmSlice, ArmFirstFree and ReleaseBusy rely on it to notice the
    // close.
    info->closed.store(true);
    const int type = info->mediaType.load();
    for (auto& chan : info->sockMgr) {
        // The shared hold keeps an operation on the record from closing fd between the load and
        // the shutdown, when the number could already belong to another socket. It ends with each
        // round, since CloseRecordSockets below needs the mutex exclusively.
        std::shared_lock<std::shared_mutex> lock(fdMutex);
        const int fd = chan.fd.load();
        if (fd == -1) continue;
        DisarmFd(type, fd, false);
        // Wakes a connect that waits on it and fails sends at once; the
        // number itself stays ours until the sockets are closed below or
        // by the operation that holds the record.
        DREM_Shutdown(fd, DREM_SD_BOTH);
    }
    DropRecord(info);
    // If the claim fails, an operation is still running and its ReleaseBusy closes the sockets.
    // The slot is already free by then, so the old sockets may outlast the record's place in the
    // table.
    if (ClaimBusy(*info)) CloseRecordSockets(*info);
}
