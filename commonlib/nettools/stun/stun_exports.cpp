// The DREM_Stun exports: a NULL key is refused at once, without a log line;
// nothing thrown inside crosses them.
#include <new>

#include "commonlib/nettools/stun/stun_manager.h"
#include "zel/stun.h"

namespace {

template <typename F>
int Guarded(const char* key, F&& f) {
    if (key == nullptr) {
        return STUN_BAD_ARG;
    }
    try {
        return f(StunManager::Instance(), std::string(key));
    } catch (const std::bad_alloc&) {
        return STUN_NO_MEMORY;
    } catch (...) {
        return STUN_BUILD_FAILED;
    }
}

}  // namespace

int DREM_StunSetLocalIceInfo(const char* key, const StunIceInfo* pStunIceInfo) {
    return Guarded(key, [&](StunManager& m, const std::string& k) { return m.StunSetIceInfo(k, pStunIceInfo, 1); });
}

int DREM_StunSetRemoteIceInfo(const char* key, const StunIceInfo* pStunIceInfo) {
    return Guarded(key, [&](StunManager& m, const std::string& k) { return m.StunSetIceInfo(k, pStunIceInfo, 2); });
}

int DREM_StunClearIceInfo(const char* key) {
    return Guarded(key, [](StunManager& m, const std::string& k) { return m.StunClearIceInfo(k); });
}

int DREM_StunSetChannelId(const char* key, uint32_t channelId) {
    return Guarded(key, [&](StunManager& m, const std::string& k) { return m.StunSetChannelId(k, channelId); });
}

int DREM_StunGetChannelId(const char* key, uint32_t* channelId) {
    return Guarded(key, [&](StunManager& m, const std::string& k) { return m.StunGetChannelId(k, channelId); });
}

int DREM_StunGetPrivateHeadSize(void) {
    StunManager::Instance();
    return DREM_STUN_PRIVATE_HEAD_SIZE;
}

int DREM_StunBuildStunPacket(const char* key, uint8_t* data, int* dataLen) {
    return Guarded(key, [&](StunManager& m, const std::string& k) { return m.StunBuildStunPacket(k, data, dataLen); });
}

int DREM_StunBuildPacket(const char* key, uint8_t* data, int* dataLen) {
    return Guarded(key,
                   [&](StunManager& m, const std::string& k) { return m.StunBuildPacket(k, data, dataLen, false); });
}

int DREM_StunBuildPacketOfFuzzyMatchKey(const char* key, uint8_t* data, int* dataLen) {
    return Guarded(key,
                   [&](StunManager& m, const std::string& k) { return m.StunBuildPacket(k, data, dataLen, true); });
}
