// The DREM_Media exports: each finds the session in the registry and
// forwards to it. No exception leaves them.
#include <new>
#include <string>

#include "commonlib/mediaSocket/MediaSocketManager.h"
#include "zel/media.h"

using media::kErrAlloc;
using media::kErrFailed;

namespace {

// Gives the media transport its C interface: an entry point wraps its arguments in a lambda, and
// one template fetches the manager singleton and calls the lambda with it. The manager's result
// goes back to the caller unchanged. A C caller cannot handle a C++ exception, so an allocation
// failure becomes kErrAlloc and any other exception kErrFailed. The singleton is fetched inside
// the try block, so a failure while it is first built is turned into a code too.
template <typename Fn>
int Guarded(Fn&& fn) {
    try {
        return fn(MediaSocketManager::GetInstance());
    } catch (const std::bad_alloc&) {
        return kErrAlloc;
    } catch (...) {
        return kErrFailed;
    }
}

}  // namespace

ZEL_CAPI int DREM_MediaCreateSocket(uint32_t sessionId, int mediaType, int sockNum) {
    return Guarded([&](MediaSocketManager& m) { return m.MediaCreateSocket(sessionId, mediaType, sockNum); });
}

ZEL_CAPI int DREM_MediaCreateChannel(uint32_t sessionId, int mediaType, const char* serverAddr, int port,
                                     const char* serverDomain) {
    return Guarded([&](MediaSocketManager& m) {
        // Constructing std::string from a null pointer is undefined, so null is mapped to an empty
        // string first. The copies are made inside the lambda because they may allocate: out here
        // a bad_alloc would escape to the C caller, in there Guarded turns it into kErrAlloc.
        const std::string addr = serverAddr != nullptr ? serverAddr : "";
        const std::string domain = serverDomain != nullptr ? serverDomain : "";
        return m.MediaCreateChannel(sessionId, mediaType, addr, port, domain);
    });
}

ZEL_CAPI int DREM_MediaCloseSocket(uint32_t sessionId, int mediaType) {
    return Guarded([&](MediaSocketManager& m) { return m.MediaCloseSocket(sessionId, mediaType); });
}

ZEL_CAPI int DREM_MediaReCreateChannel(uint32_t sessionId, int mediaType) {
    return Guarded([&](MediaSocketManager& m) { return m.MediaReCreateChannel(sessionId, mediaType); });
}

ZEL_CAPI int DREM_MediaSend(uint32_t sessionId, int pktType, int mediaType, const void* data, int len,
                            uint32_t channel) {
    return Guarded([&](MediaSocketManager& m) {
        return m.MediaSend(sessionId, pktType, mediaType, static_cast<const uint8_t*>(data), len, channel);
    });
}

ZEL_CAPI int DREM_MediaRegisterRecvCallback(uint32_t sessionId, int mediaType, MediaRecvCallback cb) {
    return Guarded([&](MediaSocketManager& m) { return m.MediaRegisterRecvCallback(sessionId, mediaType, cb); });
}

ZEL_CAPI int DREM_MediaSetEventCallback(uint32_t sessionId, int mediaType, MediaEventCallback cb) {
    return Guarded([&](MediaSocketManager& m) { return m.MediaSetEventCallback(sessionId, mediaType, cb); });
}

ZEL_CAPI int DREM_MediaSetChannelBufSize(uint32_t sessionId, int mediaType, int size) {
    return Guarded([&](MediaSocketManager& m) { return m.MediaSetChannelBufSize(sessionId, mediaType, size); });
}

ZEL_CAPI int DREM_MediaGetChannelBufSize(uint32_t sessionId, int mediaType) {
    return Guarded([&](MediaSocketManager& m) { return m.MediaGetChannelBufSize(sessionId, mediaType); });
}

ZEL_CAPI int DREM_MediaGetStats(uint32_t sessionId, int mediaType, MediaStats* out) {
    return Guarded([&](MediaSocketManager& m) { return m.MediaGetStats(sessionId, mediaType, out); });
}

ZEL_CAPI int DREM_MediaSetTcpBufSize(uint32_t sessionId, int mediaType, int size, int isRecv) {
    return Guarded([&](MediaSocketManager& m) { return m.MediaSetTcpBufSize(sessionId, mediaType, size, isRecv); });
}

// The int carries either the manager's answer or, after an exception, kErrAlloc or kErrFailed, so
// a caller has to tell error codes from ids.
ZEL_CAPI int DREM_MediaGetFirstSessionId(void) {
    return Guarded([](MediaSocketManager& m) { return m.MediaGetFirstSessionId(); });
}
