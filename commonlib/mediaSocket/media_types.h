// Media types of the transport, their per-type constants and the media
// result codes.
#pragma once

#include <cstdint>

namespace media {

inline constexpr int kMediaVideo = 0;
inline constexpr int kMediaAudio = 1;
inline constexpr int kMediaAux = 2;
inline constexpr int kMediaMS = 3;
inline constexpr int kMediaTypeCount = 4;
// Media type of a record or channel not yet given one.
inline constexpr int kMediaTypeUnset = 4;

inline bool IsValidMediaType(int mediaType) {
    return static_cast<unsigned>(mediaType) < kMediaTypeCount;
}

inline const char* MediaTypeName(int mediaType) {
    switch (mediaType) {
        case kMediaVideo:
            return "Video";
        case kMediaAudio:
            return "Audio";
        case kMediaAux:
            return "Aux";
        case kMediaMS:
            return "MS";
        default:
            return "Unknow";
    }
}

// Poll table of a session: Audio 0-3, Video 4, MS 5, Aux 6.
inline constexpr int kFdsCount = 7;
inline constexpr short kPollReadable = 0x300;

// Half-open slice of the poll table of a media type; false (0, 0) for any
// other value.
inline bool FdsSlice(int mediaType, int& begin, int& end) {
    switch (mediaType) {
        case kMediaVideo:
            begin = 4;
            end = 5;
            return true;
        case kMediaAudio:
            begin = 0;
            end = 4;
            return true;
        case kMediaAux:
            begin = 6;
            end = 7;
            return true;
        case kMediaMS:
            begin = 5;
            end = 6;
            return true;
        default:
            begin = 0;
            end = 0;
            return false;
    }
}

inline int DefaultChannelCount(int mediaType) {
    return mediaType == kMediaAudio ? 4 : 1;
}

inline uint32_t DefaultBufSize(int mediaType) {
    switch (mediaType) {
        case kMediaVideo:
        case kMediaAux:
            return 614400;
        case kMediaMS:
            return 262144;
        default:
            return 30720;
    }
}

// Ring sizes the host may set, and the size of a ring made when one is
// found missing.
inline constexpr int kMinChannelBufSize = 30720;
inline constexpr int kMaxChannelBufSize = 1024000;
inline constexpr int kFallbackRingSize = 30720;

// Traffic type handed to zel_set_socket_dscp.
inline int DscpTrafficType(int mediaType) {
    switch (mediaType) {
        case kMediaVideo:
        case kMediaAux:
            return 3;
        case kMediaAudio:
        case kMediaMS:
            return 4;
        default:
            return 0;
    }
}

// Key prefix of the keep-alive burst's ICE data; NULL for MS.
inline const char* StunKeyPrefix(int mediaType) {
    switch (mediaType) {
        case kMediaVideo:
            return "stun_video";
        case kMediaAudio:
            return "stun_audio";
        case kMediaAux:
            return "stun_aux";
        default:
            return nullptr;
    }
}

// Channel states.
inline constexpr uint32_t kChanClosed = 0;
inline constexpr uint32_t kChanConnecting = 1;
inline constexpr uint32_t kChanConnected = 2;

// Media result codes.
inline constexpr int kMediaOk = 0;
inline constexpr int kErrConnectEvents = -974;
inline constexpr int kErrQueuedNoSocket = -975;
inline constexpr int kErrChanNotConnected = -976;
inline constexpr int kErrWsaNotInitialised = -977;
inline constexpr int kErrSendOther = -978;
inline constexpr int kErrSendInterrupted = -979;
inline constexpr int kErrSendWouldBlock = -980;
inline constexpr int kErrSendZero = -981;
inline constexpr int kErrRecvLength = -982;
inline constexpr int kErrNoSendRing = -983;
inline constexpr int kErrRingShort = -984;
inline constexpr int kErrRingFull = -985;
inline constexpr int kErrUnknownChannel = -986;
inline constexpr int kErrNoSocket = -987;
inline constexpr int kErrAlloc = -988;
inline constexpr int kErrConnGone = -989;
inline constexpr int kErrConnectTimeout = -990;
inline constexpr int kErrProxyRefused = -992;
inline constexpr int kErrProxyOther = -993;
inline constexpr int kErrNotCreated = -994;
inline constexpr int kErrParam = -995;
inline constexpr int kErrAlreadyCreated = -996;
inline constexpr int kErrNoSession = -997;
inline constexpr int kErrSessionsFull = -998;
inline constexpr int kErrSessionIdZero = -999;
inline constexpr int kErrFailed = -1000;

// Events raised to the host.
inline constexpr int kEventReCreate = 1;
inline constexpr int kEventSendFailed = 2;
inline constexpr int kEventRingCleared = 3;
inline constexpr int kEventForbidden = 4;
inline constexpr int kEventConnectFailed = 5;
inline constexpr int kEventProxyDomain = 6;
inline constexpr int kEventDirtyData = 7;

// Automatic re-creation: at least this long between two of one channel or
// media type, and at most this many of each.
inline constexpr uint64_t kReCreateIntervalMs = 5000;
inline constexpr uint32_t kReCreateLimit = 1000;

}  // namespace media
