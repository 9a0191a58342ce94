// MediaSocket: events to the host and the automatic re-creation of broken
// channels and media types.
#include "commonlib/mediaSocket/MediaSocket.h"
#include "commonlib/mediaSocket/media_socket_log.h"
#include "commonlib/mediaSocket/media_stats.h"

using namespace media;

namespace {

// Reports media events to the host and rebuilds broken channels or whole media types on its own.
// Poll errors arrive with a descriptor, are matched to a channel and become a re-create event.
// Such an event goes ahead only with the record's busy claim and a free time slot; a refused
// channel is parked outside the poll set until RetryParked takes it up again. Re-creation stops
// for good at a fixed count or once the unload flag is set, and that flag is never cleared.
std::atomic<bool> g_unloading{false};

// Claims one re-creation: at least 5000 ms after the last one and fewer
// than 1000 so far. Of two threads asking at once only one gets it.
bool ClaimReCreate(std::atomic<uint64_t>& lastTime, const std::atomic<uint32_t>& count, uint64_t now) {
    if (g_unloading.load()) return false;
    // The subtraction is unsigned, so now > last must be tested first: with last 100 and now 90 it
    // would wrap to a huge interval. The exchange fails if another thread stamped the time after
    // this load. The caller raises the count itself.
    uint64_t last = lastTime.load();
    if (!(now > last && now - last >= kReCreateIntervalMs && count.load() < kReCreateLimit)) return false;
    return lastTime.compare_exchange_strong(last, now);
}

// The same time and count test without taking the slot. With an interval of 5000 ms and last at
// 10000, 14999 is too early and 15000 is due.
bool ReCreateDue(const std::atomic<uint64_t>& lastTime, const std::atomic<uint32_t>& count, uint64_t now) {
    const uint64_t last = lastTime.load();
    return now > last && now - last >= kReCreateIntervalMs && count.load() < kReCreateLimit;
}

}  // namespace

void MediaSocket::RefuseReCreationsForUnload() {
    g_unloading.store(true);
}

bool MediaSocket::Unloading() {
    return g_unloading.load();
}

void MediaSocket::CallEventCallback(const SocketInfo& info, const MediaEvent& event) {
    // Loaded once, so a callback cleared by another thread cannot turn null between the test and
    // the call. A call already under way may still use the old pointer.
    const MediaEventCallback cb = info.eventCallback.load();
    if (cb != nullptr) cb(sessionId, info.mediaType.load(), event.eventId, event.errorCode);
}

void MediaSocket::ClearSendRing(SocketInfo& info) {
    std::lock_guard<std::mutex> lock(info.sendMutex);
    if (info.sendBuffer) info.sendBuffer->Clear();
}

void MediaSocket::DoEventCallback(const std::shared_ptr<SocketInfo>& info, const MediaEvent& event) {
    if (!info) return;
    if (event.eventId == kEventRingCleared) {
        ClearSendRing(*info);
        CallEventCallback(*info, event);
        return;
    }
    if (event.eventId != kEventReCreate) {
        CallEventCallback(*info, event);
        return;
    }
    if (!ClaimBusy(*info)) return;
    if (!ClaimReCreate(info->lastReCreateTime, info->reCreateChannelCount, DREM_GetSystemTime())) {
        ReleaseBusy(*info);
        return;
    }
    ClearSendRing(*info);
    const uint32_t count = info->reCreateChannelCount.fetch_add(1) + 1;
    const std::string name = GetMediaTypeName(info->mediaType.load());
    MS_LOG("WARN", "DoEventCallback") << "DoEventCallbackOfSockChan MediaCreateChannelOfSockChan! session id: "
                                      << sessionId << ", mediaType: " << name << ", eventId: " << event.eventId
                                      << ", errorCode: " << event.errorCode
                                      << ", sockInfoPtr-> reCreateChannelCount: " << count;
    MS_LOG("INFO", "MediaReCreateChannel")
        << "ReCreate channel start. session id: " << sessionId << ", mediaType: " << name;
    const int r = ReCreateRecord(info);
    ReleaseBusy(*info);
    if (r != kMediaOk) {
        MS_LOG("WARN", "DoEventCallback")
            << "DoEventCallback  MediaReCreateChannel error! session id: " << sessionId << ", mediaType: " << name
            << ", eventId: " << event.eventId << ", errorCode: " << event.errorCode;
        return;
    }
    CallEventCallback(*info, event);
}

void MediaSocket::DoEventCallbackOfSockChan(SockChan& chan, const MediaEvent& event) {
    RaiseChanEvent(chan, event);
}

MediaSocket::EventOutcome MediaSocket::RaiseChanEvent(SockChan& chan, const MediaEvent& event) {
    std::shared_ptr<SocketInfo> info = RecordOfChan(chan);
    if (!info) return EventOutcome::NoRecord;
    const int id = event.eventId;
    const bool reCreate = id == kEventReCreate || id == kEventSendFailed ||
                          (id == kEventForbidden && Load(info->stats.recvPacketStats.packetSuccessCount) != 0);
    if (!reCreate) {
        CallEventCallback(*info, event);
        return EventOutcome::Reported;
    }
    if (!ClaimBusy(*info)) return EventOutcome::Refused;
    if (!ClaimReCreate(chan.lastReCreateTime, chan.reCreateChannelCount, DREM_GetSystemTime())) {
        ReleaseBusy(*info);
        return EventOutcome::Refused;
    }
    const uint32_t chanCount = chan.reCreateChannelCount.fetch_add(1) + 1;
    const uint32_t infoCount = info->reCreateChannelCount.fetch_add(1) + 1;
    const std::string name = GetMediaTypeName(chan.mediaType.load());
    MS_LOG("WARN", "DoEventCallbackOfSockChan")
        << "DoEventCallbackOfSockChan MediaCreateChannelOfSockChan! session id: " << sessionId
        << ", mediaType: " << name << ", eventId: " << id << ", errorCode: " << event.errorCode
        << ", sockChan.reCreateChannelCount: " << chanCount << ", sockInfoPtr-> reCreateChannelCount: " << infoCount;
    MS_LOG("INFO", "MediaReCreateChannelOfSockChan")
        << "MediaReCreateChannelOfSockChan start. session id: " << sessionId << ", mediaType: " << name;
    const int r = ReCreateChan(info, chan);
    ReleaseBusy(*info);
    if (r != kMediaOk) {
        MS_LOG("WARN", "DoEventCallbackOfSockChan")
            << "DoEventCallbackOfSockChan MediaReCreateChannelOfSockChan error! session id: " << sessionId
            << ", mediaType: " << name << ", eventId: " << id << ", errorCode: " << event.errorCode;
        return EventOutcome::ReCreateFailed;
    }
    CallEventCallback(*info, event);
    return EventOutcome::ReCreated;
}

void MediaSocket::CheckAndReCreateChannel(int fd, int revents, int recvLen, int err) {
    std::shared_ptr<SocketInfo> info = GetSocketInfoByFd(fd);
    if (!info) {
        MS_LOG("WARN", "CheckAndReCreateChannel")
            << "recv poll. session id: " << sessionId << ", recvLen: " << recvLen << ", errno: " << err;
        return;
    }
    SockChan& chan = GetSockChanByFd(info, fd);
    if (chan.fd.load() == -1) return;
    CheckAndReCreateChan(info, chan, chan.gen.load(), revents, recvLen, err);
}

void MediaSocket::CheckAndReCreateChan(const std::shared_ptr<SocketInfo>& info, SockChan& chan, uint32_t gen,
                                       int revents, int recvLen, int err) {
    // Another thread gave the channel a new socket meanwhile.
    if (chan.gen.load() != gen) return;
    const uint64_t now = DREM_GetSystemTime();
    const uint32_t count = chan.reCreateChannelCount.load();
    if (now >= chan.lastReCreateTime.load() + kReCreateIntervalMs) {
        MS_LOG("WARN", "CheckAndReCreateChannel") << "session id: " << sessionId << ", revents: " << revents
                                                  << "; reCreateChannel recv poll recvLen: " << recvLen
                                                  << ", mediaType: " << GetMediaTypeName(chan.mediaType.load())
                                                  << ", errno: " << err << ", reCreateCHannelCount: " << count;
    }
    if (count < kReCreateLimit) {
        if (RaiseChanEvent(chan, MediaEvent{kEventReCreate, err}) == EventOutcome::Refused) Park(chan, err);
        return;
    }
    // Re-created for the last time: closed for good.
    if (ClaimBusy(*info)) {
        CloseChanOfRecord(*info, chan);
        ReleaseBusy(*info);
    } else {
        Park(chan, err);
    }
}

void MediaSocket::Park(SockChan& chan, int err) {
    // A dead connection keeps reporting; out of the poll set it costs
    // nothing until its re-creation is due.
    DisarmFd(chan.mediaType.load(), chan.fd.load(), false);
    chan.parkedErr.store(err);
    // A plain field, written before the atomic exchange on parked, so that RetryParked, which
    // loads parked first, sees the matching generation.
    chan.parkedGen = chan.gen.load();
    // Counts only the change from false to true, so a channel parked twice is counted once.
    if (!chan.parked.exchange(true)) parkedCount.fetch_add(1);
}

void MediaSocket::RetryParked() {
    int stillParked = 0;
    const uint64_t now = DREM_GetSystemTime();
    for (int type = 0; type < kMediaTypeCount; ++type) {
        std::shared_ptr<SocketInfo> info = GetSocketInfoByType(type);
        if (!info) continue;
        for (auto& chan : info->sockMgr) {
            if (!chan.parked.load()) continue;
            const bool replaced = chan.gen.load() != chan.parkedGen;
            // A channel at its limit is due at once, because all that remains is to close it for
            // good.
            const bool due = chan.reCreateChannelCount.load() >= kReCreateLimit ||
                             ReCreateDue(chan.lastReCreateTime, chan.reCreateChannelCount, now);
            if (!replaced && (!due || info->busy.load() != 0)) {
                ++stillParked;
                continue;
            }
            // Cleared before the retry, which may park the channel again; the check after the call
            // then counts it as still parked.
            chan.parked.store(false);
            if (replaced) continue;
            // The hang-up flag and the zero length serve only the log entry; the saved error is
            // what the event carries.
            CheckAndReCreateChan(info, chan, chan.gen.load(), DREM_POLLHUP, 0, chan.parkedErr.load());
            if (chan.parked.load()) ++stillParked;
        }
    }
    // Channels of media types closed meanwhile are forgotten with them.
    parkedCount.store(stillParked);
}

int MediaSocket::MediaSetEventCallback(int mediaType, MediaEventCallback cb) {
    int refused = kMediaOk;
    std::shared_ptr<SocketInfo> info = RecordFor(mediaType, "MediaSetEventCallback", refused);
    if (!info) return refused;
    info->eventCallback.store(cb);
    return kMediaOk;
}
