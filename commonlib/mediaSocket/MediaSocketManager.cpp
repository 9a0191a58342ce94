#include "commonlib/mediaSocket/MediaSocketManager.h"

#include <openssl/crypto.h>

#include <new>
#include <system_error>

#include "commonlib/mediaSocket/media_log_stream.h"
#include "commonlib/nettools/dscp/socket_dscp.h"
#include "platform/os_adapter/no_destructor.h"
#include "zel/http_proxy_data.h"
#include "zel/stun.h"

using namespace media;

namespace {

constexpr const char* kLogFile = "commonlib\\mediaSocket\\MediaSocketManager";
#define MGR_LOG(level, method) MEDIA_LOG((level), kLogFile, "MediaSocketManager::" method)

// A session is destroyed where its destructor can join its threads.
struct MediaSocketDeleter {
    // Runs on whichever thread drops the last reference. On the session's own receive or send
    // thread the destructor would make that thread join itself, so the object goes to another
    // thread instead.
    void operator()(MediaSocket* ms) const {
        if (ms->IsOwnThread()) {
            MediaSocketManager::GetInstance().DestroyElsewhere(ms);
        } else {
            delete ms;
        }
    }
};

// Stops the registry's threads and sessions when the library unloads,
// before the statics they use go.
struct ShutdownAtUnload {
    ~ShutdownAtUnload() { MediaSocketManager::GetInstance().Shutdown(); }
};

constexpr int kCreateAttempts = 3;
// 600 checks 5 ms apart let a release wait about 3 seconds for other holders before it gives up
// its own reference.
constexpr int kReleaseChecks = 600;
constexpr uint32_t kReleaseCheckMs = 5;

}  // namespace

MediaSocketManager& MediaSocketManager::GetInstance() {
    static drem_util::NoDestructor<MediaSocketManager> instance;
    // The keep-alive bursts use the STUN table and libcrypto, and connects
    // the proxy settings and the DSCP marker, until unload stops them: set
    // up first, all are torn down after the sessions ended.
    static const int stunTable = (DREM_StunGetPrivateHeadSize(), OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr),
                                  HttpProxyData::get_instance(), SocketDscp::instance(), 0);
    // Function statics are destroyed in reverse order of construction. This one is constructed
    // last, so its destructor runs Shutdown while the objects set up above still exist.
    static ShutdownAtUnload shutdown;
    (void)stunTable;
    (void)shutdown;
    return instance.get();
}

int MediaSocketManager::MediaCreateSocket(uint32_t sessionId, int mediaType, int sockNum) {
    if (sessionId == 0) {
        MGR_LOG("ERROR", "MediaCreateSocket") << "session id is 0, media type: " << mediaType;
        return kErrSessionIdZero;
    }
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
        std::shared_ptr<MediaSocket> ms;
        {
            std::unique_lock<std::shared_mutex> lock(mtx);
            if (shutDown) return kErrAlloc;
            int empty = -1;
            // The scan goes on past a free slot because the id may sit further along: with slot 0
            // free and the id in slot 1, slot 1 is used. Lookup and insertion share one exclusive
            // lock, so two creates of the same new id cannot fill two slots.
            for (int i = 0; i < kSlots; ++i) {
                const auto& slot = mediaSockets[static_cast<size_t>(i)];
                if (slot && slot->SessionId() == sessionId) ms = slot;
                if (!slot && empty < 0) empty = i;
            }
            if (!ms) {
                if (empty < 0) return kErrSessionsFull;
                try {
                    ms = std::shared_ptr<MediaSocket>(new MediaSocket(sessionId), MediaSocketDeleter());
                } catch (const std::bad_alloc&) {
                    return kErrAlloc;
                } catch (const std::system_error&) {
                    return kErrAlloc;
                }
                mediaSockets[static_cast<size_t>(empty)] = ms;
            }
        }
        // Runs without mtx, so a slow create does not hold up calls for other sessions. That gap
        // is what lets a close release the session first.
        const int r = ms->MediaCreateSocket(mediaType, sockNum);
        // The session was released between the lookup and the create: its
        // slot is free again, so the next attempt makes a fresh one.
        if (r != MediaSocket::kSessionReleased) return r;
    }
    return kErrAlloc;
}

int MediaSocketManager::MediaCloseSocket(uint32_t sessionId, int mediaType) {
    if (sessionId == 0) {
        MGR_LOG("ERROR", "MediaCloseSocket") << "session id is 0, media type: " << mediaType;
        return kErrSessionIdZero;
    }
    std::shared_ptr<MediaSocket> ms;
    size_t index = 0;
    {
        std::unique_lock<std::shared_mutex> lock(mtx);
        for (size_t i = 0; i < mediaSockets.size(); ++i) {
            if (mediaSockets[i] && mediaSockets[i]->SessionId() == sessionId) {
                ms = mediaSockets[i];
                index = i;
                break;
            }
        }
    }
    if (!ms) return kErrNoSession;
    const int r = ms->MediaCloseSocket(mediaType);
    if (ms->IsEmpty()) {
        bool removed = false;
        {
            std::unique_lock<std::shared_mutex> lock(mtx);
            // Another close may have emptied the slot, or a create may have
            // added a media type meanwhile; only the thread that takes the
            // session out releases it.
            if (mediaSockets[index] == ms && ms->MarkReleasedIfEmpty()) {
                mediaSockets[index].reset();
                removed = true;
                if (mediaType == kMediaAux || mediaType == kMediaMS) DREM_SleepMs(100);
            }
        }
        if (removed) {
            MGR_LOG("INFO", "MediaCloseSocket")
                << "MediaSocket is empty. free MediaSocket. session id: " << sessionId << ", media type: " << mediaType;
            StartRelease(std::move(ms));
        }
    }
    MGR_LOG("INFO", "MediaCloseSocket") << "MediaCloseSocket end. session id: " << sessionId
                                        << ", media type: " << mediaType;
    return r;
}

void MediaSocketManager::StartRelease(std::shared_ptr<MediaSocket> ms) {
    auto body = [ms](const std::atomic<bool>& stop) mutable {
        for (int i = 0; i < kReleaseChecks && !stop.load(); ++i) {
            // A count of 1 means only this body still holds the session: its registry slot is
            // already empty, so no new references are handed out. StartRelease's own parameter
            // counts too until that function returns.
            if (ms.use_count() == 1) {
                ms.reset();
                break;
            }
            DREM_SleepMs(kReleaseCheckMs);
        }
        MEDIA_LOG("INFO", kLogFile, "MediaSocketManager::MediaCloseSocket") << "MediaSocket destructor end.";
        // Still held elsewhere: the last holder destroys it.
        ms.reset();
    };
    if (!releaseThreads.Start(std::move(body))) {
        // No thread to wait on: the last holder destroys it, never on one
        // of its own threads (see the deleter).
        MGR_LOG("ERROR", "MediaCloseSocket") << "release thread not started";
    }
}

void MediaSocketManager::DestroyElsewhere(MediaSocket* ms) {
    // The box is shared with the thread body so that this function still has it if the start
    // fails; release() then keeps the unique_ptr from deleting the session here.
    auto box = std::make_shared<std::unique_ptr<MediaSocket>>(ms);
    if (!releaseThreads.Start([box](const std::atomic<bool>&) { box->reset(); })) {
        // Destroying it here would join the thread we run on.
        (void)box->release();
        MGR_LOG("ERROR", "MediaCloseSocket") << "MediaSocket left undestroyed: no thread";
    }
}

std::shared_ptr<MediaSocket> MediaSocketManager::MediaGetMediaSocketPtr(uint32_t sessionId) {
    if (sessionId == 0) {
        MGR_LOG("ERROR", "MediaGetMediaSocketPtr") << "session id is 0";
        return nullptr;
    }
    std::shared_lock<std::shared_mutex> lock(mtx);
    // The returned copy counts as a holder, so the session outlives its removal from the slots
    // while a caller still uses it.
    for (const auto& slot : mediaSockets)
        if (slot && slot->SessionId() == sessionId) return slot;
    return nullptr;
}

template <typename Fn>
int MediaSocketManager::Forward(uint32_t sessionId, Fn&& fn) {
    // This local reference keeps the session alive while fn runs without mtx. An id of 0 ends in
    // kErrNoSession like an unknown one, because the lookup returns null for both.
    std::shared_ptr<MediaSocket> ms = MediaGetMediaSocketPtr(sessionId);
    if (!ms) return kErrNoSession;
    return fn(*ms);
}

int MediaSocketManager::MediaCreateChannel(uint32_t sessionId, int mediaType, const std::string& serverAddr, int port,
                                           const std::string& serverDomain) {
    return Forward(sessionId,
                   [&](MediaSocket& ms) { return ms.MediaCreateChannel(mediaType, serverAddr, port, serverDomain); });
}

int MediaSocketManager::MediaGetChannelBufSize(uint32_t sessionId, int mediaType) {
    return Forward(sessionId, [&](MediaSocket& ms) { return ms.MediaGetChannelBufSize(mediaType); });
}

int MediaSocketManager::MediaGetStats(uint32_t sessionId, int mediaType, MediaStats* out) {
    return Forward(sessionId, [&](MediaSocket& ms) { return ms.MediaGetStats(mediaType, out); });
}

int MediaSocketManager::MediaReCreateChannel(uint32_t sessionId, int mediaType) {
    return Forward(sessionId, [&](MediaSocket& ms) { return ms.MediaReCreateChannel(mediaType); });
}

// Needs a session made by an earlier MediaCreateSocket; without one it returns kErrNoSession and
// the callback is not registered.
int MediaSocketManager::MediaRegisterRecvCallback(uint32_t sessionId, int mediaType, MediaRecvCallback cb) {
    return Forward(sessionId, [&](MediaSocket& ms) { return ms.MediaRegisterRecvCallback(mediaType, cb); });
}

int MediaSocketManager::MediaSend(uint32_t sessionId, int pktType, int mediaType, const uint8_t* data, int len,
                                  uint32_t channel) {
    return Forward(sessionId, [&](MediaSocket& ms) { return ms.MediaSend(pktType, mediaType, data, len, channel); });
}

int MediaSocketManager::MediaSetChannelBufSize(uint32_t sessionId, int mediaType, int size) {
    return Forward(sessionId, [&](MediaSocket& ms) { return ms.MediaSetChannelBufSize(mediaType, size); });
}

int MediaSocketManager::MediaSetEventCallback(uint32_t sessionId, int mediaType, MediaEventCallback cb) {
    return Forward(sessionId, [&](MediaSocket& ms) { return ms.MediaSetEventCallback(mediaType, cb); });
}

int MediaSocketManager::MediaSetTcpBufSize(uint32_t sessionId, int mediaType, int size, int isRecv) {
    return Forward(sessionId, [&](MediaSocket& ms) { return ms.MediaSetTcpBufSize(mediaType, size, isRecv); });
}

void MediaSocketManager::Shutdown() {
    MediaSocket::RefuseReCreationsForUnload();
    burstThreads.StopAll();
    // A waiting release sees the stop flag at its next check, about 5 ms later at most, and drops
    // its reference without waiting for the count to reach 1.
    releaseThreads.StopAll();
    std::array<std::shared_ptr<MediaSocket>, kSlots> sessions;
    {
        std::unique_lock<std::shared_mutex> lock(mtx);
        // Set together with the swap: from here lookups find empty slots, and a create that gets
        // the lock later returns kErrAlloc instead of adding a session after the sweep.
        shutDown = true;
        sessions.swap(mediaSockets);
    }
    // The references go outside mtx, because destroying a session joins its threads, and one of
    // them may be waiting for mtx in a registry call.
    for (auto& ms : sessions) ms.reset();
    // Sessions whose last holder let go on their own threads meanwhile.
    releaseThreads.StopAll();
}
