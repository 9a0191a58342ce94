// Registry of the live media sessions (six at the most), each a shared
// MediaSocket. Creating with an id not seen yet makes the session; closing
// its last media type hands the final release to a tracked helper thread.
// That way neither a caller's thread nor a thread of the session itself
// ever runs the session's destructor.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>

#include "commonlib/mediaSocket/MediaSocket.h"
#include "commonlib/mediaSocket/media_threads.h"
#include "platform/os_adapter/no_destructor.h"

class MediaSocketManager {
public:
    static constexpr int kSlots = 6;

    // Built on first use and never destroyed; its sessions and threads are
    // stopped when the library unloads.
    static MediaSocketManager& GetInstance();

    int MediaCreateSocket(uint32_t sessionId, int mediaType, int sockNum);
    int MediaCloseSocket(uint32_t sessionId, int mediaType);
    std::shared_ptr<MediaSocket> MediaGetMediaSocketPtr(uint32_t sessionId);

    int MediaCreateChannel(uint32_t sessionId, int mediaType, const std::string& serverAddr, int port,
                           const std::string& serverDomain);
    int MediaGetChannelBufSize(uint32_t sessionId, int mediaType);
    int MediaGetStats(uint32_t sessionId, int mediaType, MediaStats* out);
    int MediaReCreateChannel(uint32_t sessionId, int mediaType);
    int MediaRegisterRecvCallback(uint32_t sessionId, int mediaType, MediaRecvCallback cb);
    int MediaSend(uint32_t sessionId, int pktType, int mediaType, const uint8_t* data, int len, uint32_t channel);
    int MediaSetChannelBufSize(uint32_t sessionId, int mediaType, int size);
    int MediaSetEventCallback(uint32_t sessionId, int mediaType, MediaEventCallback cb);
    int MediaSetTcpBufSize(uint32_t sessionId, int mediaType, int size, int isRecv);
    int MediaGetFirstSessionId() { return 1; }

    // Keep-alive bursts run here, so that unload can stop them.
    bool StartBurst(media::MediaThreadTracker::Body body) { return burstThreads.Start(std::move(body)); }
    // Destroys a session whose last reference went on one of its own
    // threads, on a thread of its own.
    void DestroyElsewhere(MediaSocket* ms);

    // Stops bursts and pending releases, then destroys every session.
    void Shutdown();
    // Deferred releases and bursts still running (for tests).
    size_t PendingThreads() { return releaseThreads.Running() + burstThreads.Running(); }

private:
    MediaSocketManager() = default;
    template <typename Fn>
    int Forward(uint32_t sessionId, Fn&& fn);
    void StartRelease(std::shared_ptr<MediaSocket> ms);

    std::array<std::shared_ptr<MediaSocket>, kSlots> mediaSockets;
    std::shared_mutex mtx;
    bool shutDown = false;
    media::MediaThreadTracker releaseThreads;
    media::MediaThreadTracker burstThreads;

    template <typename T>
    friend class drem_util::NoDestructor;
};
