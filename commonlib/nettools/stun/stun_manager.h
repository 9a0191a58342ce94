// StunManager: the process-wide table of ICE credentials and channel ids by
// key, and the Binding Request builder over it. Safe from any thread: the
// host sets and clears credentials while media and probe threads build.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "zel/stun.h"

namespace stun {
struct RequestCredentials;
}

// One key's credentials. Passwords are overwritten with '*' before they are
// replaced or released.
struct PacketInfo {
    uint32_t channelId = 0;
    std::string localUfrag;
    std::string localPwd;
    std::string remoteUfrag;
    std::string remotePwd;

    PacketInfo() = default;
    ~PacketInfo();
    PacketInfo(const PacketInfo&) = delete;
    PacketInfo& operator=(const PacketInfo&) = delete;
};

// Result codes of the STUN exports.
enum StunResult : int {
    STUN_OK = 0,
    STUN_NO_INFO = 1,
    STUN_BAD_ARG = 2,
    STUN_NO_MEMORY = 3,
    STUN_NOT_FOUND = 4,
    STUN_BUILD_FAILED = 5,
};

class StunManager {
public:
    static StunManager& Instance();
    StunManager(const StunManager&) = delete;
    StunManager& operator=(const StunManager&) = delete;

    // type 1: local credentials, 2: remote.
    int StunSetIceInfo(const std::string& key, const StunIceInfo* info, int type);
    int StunClearIceInfo(const std::string& key);
    int StunSetChannelId(const std::string& key, uint32_t channelId);
    int StunGetChannelId(const std::string& key, uint32_t* channelId);
    int StunBuildStunPacket(const std::string& key, uint8_t* data, int* dataLen);
    // fuzzy: take the first key, in byte order, that contains key.
    int StunBuildPacket(const std::string& key, uint8_t* data, int* dataLen, bool fuzzy);

private:
    StunManager() = default;
    ~StunManager() = default;

    // Copies what a build needs while the table is locked; false when the
    // entry has no record.
    bool Snapshot(const std::shared_ptr<PacketInfo>& info, stun::RequestCredentials* cred);
    int BuildRequest(const char* func, const std::string& key, const stun::RequestCredentials& cred, uint8_t* data,
                     int* dataLen);

    std::mutex m_mutex;  // every access to m_table and to the records in it
    std::map<std::string, std::shared_ptr<PacketInfo>> m_table;
};
