// MediaSocket: the keep-alive burst that takes fresh TCP connections of a
// media type through slow start before media flows.
#include <string>

#include "commonlib/mediaSocket/MediaSocket.h"
#include "commonlib/mediaSocket/MediaSocketManager.h"
#include "commonlib/mediaSocket/media_socket_log.h"
#include "zel/stun.h"

using namespace media;

namespace {

// Sends a paced run of STUN keep-alive packets over a media type's channels on a background
// thread. The member function checks the type and its record, then hands the manager a task that
// owns plain copies of the session id and type. The task looks up its STUN channel id once, then
// builds and sends one packet per round. 100 rounds of 50 ms make the 5000 ms that the log
// reports.
constexpr int kBurstPackets = 100;
constexpr uint32_t kBurstIntervalMs = 50;
constexpr int kBurstTimeMs = 5000;
constexpr int kBurstBufSize = 256;

// Holds only the session id and the media type: every packet goes through
// the registry, so the burst outlives a closed session harmlessly.
void RunBurst(uint32_t sessionId, int mediaType, const std::atomic<bool>& stop) {
    uint8_t buffer[kBurstBufSize] = {};
    const char* prefix = StunKeyPrefix(mediaType);
    if (prefix == nullptr) return;
    const std::string key = std::string(prefix) + "_" + std::to_string(sessionId);
    uint32_t channelId = 0;
    if (DREM_StunGetChannelId(key.c_str(), &channelId) != 0) {
        MS_LOG("WARN", "MediaSocketTcpAccelerateSlowStart")
            << "DREM_StunGetChannelId error! session id: " << sessionId << ", mediaType: " << mediaType;
        return;
    }
    int left = kBurstPackets;
    int succCount = 0;
    for (;;) {
        // The length is passed by pointer and serves as buffer size going in and packet size
        // coming out, so it is set back to 256 each round.
        int len = kBurstBufSize;
        --left;
        if (DREM_StunBuildStunPacket(key.c_str(), buffer, &len) == 0) {
            const int r = DREM_MediaSend(sessionId, kPktTypeKeepAlive, mediaType, buffer, len, channelId);
            // The session or its media type is gone, so further packets have no target. Other send
            // errors do not end the burst.
            if (r == kErrNotCreated) break;
            ++succCount;
        }
        if (stop.load()) break;
        DREM_SleepMs(kBurstIntervalMs);
        // After packet 100 left is 0 and becomes -1, so a logged count of -1 means a full run,
        // while 0 or more means an early end with that many packets unsent.
        if (left == 0) {
            left = -1;
            break;
        }
    }
    MS_LOG("INFO", "MediaSocketTcpAccelerateSlowStart")
        << "accelerate slow start end. session id: " << sessionId << ", mediaType: " << MediaTypeName(mediaType)
        << ", time: " << kBurstTimeMs << ", intv: " << kBurstIntervalMs << ", count: " << left
        << ", succCount: " << succCount;
}

}  // namespace

void MediaSocket::MediaSocketTcpAccelerateSlowStart(int mediaType) {
    const std::string name = GetMediaTypeName(mediaType);
    if (!IsValidMediaType(mediaType)) {
        MS_LOG("ERROR", "MediaSocketTcpAccelerateSlowStart")
            << "Invalid param! session id: " << sessionId << ", mediaType: " << name;
        return;
    }
    if (!GetSocketInfoByType(mediaType)) {
        MS_LOG("ERROR", "MediaSocketTcpAccelerateSlowStart")
            << "no create! session id: " << sessionId << ", mediaType: " << name;
        return;
    }
    // Copied to a local so that the task captures no pointer to this object, which may be
    // destroyed first.
    const uint32_t id = sessionId;
    if (!MediaSocketManager::GetInstance().StartBurst(
            [id, mediaType](const std::atomic<bool>& stop) { RunBurst(id, mediaType, stop); })) {
        MS_LOG("ERROR", "MediaSocketTcpAccelerateSlowStart")
            << "burst thread not started. session id: " << sessionId << ", mediaType: " << name;
    }
}
