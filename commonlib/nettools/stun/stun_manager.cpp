#include "commonlib/nettools/stun/stun_manager.h"

#include <cstring>
#include <new>

#include "commonlib/commlib_trace.h"
#include "commonlib/nettools/stun/stun_message.h"
#include "platform/vardex/vardex.h"

namespace {

constexpr int kMinBuf = DREM_STUN_MIN_BUF;
constexpr int kMinBufWithHead = DREM_STUN_MIN_BUF_WITH_HEAD;
constexpr int kHeadSize = DREM_STUN_PRIVATE_HEAD_SIZE;

void WipeWithStars(std::string& s) {
    if (!s.empty()) {
        memset_s(s.data(), s.size(), '*', s.size());
    }
}

// A text of the host's record, read at most to the end of its field.
std::string FieldText(const char* field, size_t fieldSize) {
    return std::string(field, strnlen(field, fieldSize));
}

void CopyText(const std::string& from, char* to, size_t toSize, size_t* len) {
    *len = from.size() < toSize ? from.size() : toSize;
    std::memcpy(to, from.data(), *len);
}

}  // namespace

PacketInfo::~PacketInfo() {
    WipeWithStars(localPwd);
    WipeWithStars(remotePwd);
    localUfrag.clear();
    remoteUfrag.clear();
    channelId = 0;
}

StunManager& StunManager::Instance() {
    static StunManager manager;
    return manager;
}

int StunManager::StunSetIceInfo(const std::string& key, const StunIceInfo* info, int type) {
    static const char* const kFunc = "StunManager::StunSetIceInfo";
    if (info == nullptr) {
        ZEL_TRACE(0, kFunc, "StunSetIceInfo error! pStunIceInfo is null! key: [%s], type: %d", key.c_str(), type);
        return STUN_BAD_ARG;
    }
    std::string ufrag;
    std::string pwd;
    try {
        ufrag = FieldText(info->ufrag, sizeof info->ufrag);
        pwd = FieldText(info->pwd, sizeof info->pwd);
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_table.find(key);
        if (it == m_table.end()) {
            it = m_table.emplace(key, std::make_shared<PacketInfo>()).first;
        }
        PacketInfo& p = *it->second;
        if (type == 1) {
            WipeWithStars(p.localPwd);
            p.localUfrag.swap(ufrag);
            p.localPwd.swap(pwd);
        } else {
            WipeWithStars(p.remotePwd);
            p.remoteUfrag.swap(ufrag);
            p.remotePwd.swap(pwd);
        }
    } catch (const std::bad_alloc&) {
        WipeWithStars(pwd);
        ZEL_TRACE(0, kFunc, "StunSetIceInfo error! new mem failed! key: [%s], type: %d", key.c_str(), type);
        return STUN_NO_MEMORY;
    }
    ZEL_TRACE(2, kFunc, "StunSetIceInfo success! key: [%s], type: %d", key.c_str(), type);
    return STUN_OK;
}

int StunManager::StunClearIceInfo(const std::string& key) {
    std::shared_ptr<PacketInfo> gone;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_table.find(key);
        if (it != m_table.end()) {
            gone = std::move(it->second);
            m_table.erase(it);
        }
    }
    // Released (and wiped) outside the lock, or by the last build using it.
    return STUN_OK;
}

int StunManager::StunSetChannelId(const std::string& key, uint32_t channelId) {
    static const char* const kFunc = "StunManager::StunSetChannelId";
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_table.find(key);
        if (it == m_table.end()) {
            ZEL_TRACE(0, kFunc, "StunSetChannelId error! not found key! key: [%s], channelId: %u", key.c_str(),
                      channelId);
            return STUN_NOT_FOUND;
        }
        if (!it->second) {
            ZEL_TRACE(0, kFunc, "StunSetChannelId error! ice info is null! key: [%s], channelId: %u", key.c_str(),
                      channelId);
            return STUN_NO_INFO;
        }
        it->second->channelId = channelId;
    }
    ZEL_TRACE(2, kFunc, "StunSetChannelId success! key: [%s], channelId: %u", key.c_str(), channelId);
    return STUN_OK;
}

int StunManager::StunGetChannelId(const std::string& key, uint32_t* channelId) {
    static const char* const kFunc = "StunManager::StunGetChannelId";
    if (channelId == nullptr) {
        ZEL_TRACE(0, kFunc, "StunGetChannelId error! channelId is null! key: [%s]", key.c_str());
        return STUN_BAD_ARG;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_table.find(key);
    if (it == m_table.end()) {
        ZEL_TRACE(0, kFunc, "StunGetChannelId error! not found key! key: [%s]", key.c_str());
        return STUN_NOT_FOUND;
    }
    if (!it->second) {
        ZEL_TRACE(0, kFunc, "StunGetChannelId error! ice info is null! key: [%s]", key.c_str());
        return STUN_NO_INFO;
    }
    *channelId = it->second->channelId;
    return STUN_OK;
}

bool StunManager::Snapshot(const std::shared_ptr<PacketInfo>& info, stun::RequestCredentials* cred) {
    if (!info) {
        return false;
    }
    CopyText(info->localUfrag, cred->localUfrag, sizeof cred->localUfrag, &cred->localUfragLen);
    CopyText(info->remoteUfrag, cred->remoteUfrag, sizeof cred->remoteUfrag, &cred->remoteUfragLen);
    CopyText(info->localPwd, cred->localPwd, sizeof cred->localPwd, &cred->localPwdLen);
    cred->channelId = info->channelId;
    return true;
}

int StunManager::BuildRequest(const char* func, const std::string& key, const stun::RequestCredentials& cred,
                              uint8_t* data, int* dataLen) {
    size_t len = 0;
    switch (stun::BuildBindingRequest(cred, data, &len)) {
        case stun::BuildResult::HeadFailed:
            ZEL_TRACE(0, func, "StunBuildStunPacket error! AddStunHead failed! key: [%s]", key.c_str());
            return STUN_BUILD_FAILED;
        case stun::BuildResult::IntegrityFailed:
            ZEL_TRACE(0, func, "StunBuildStunPacket error! AddAttrIntegrity failed! key: [%s]", key.c_str());
            return STUN_BUILD_FAILED;
        case stun::BuildResult::Ok:
            break;
    }
    *dataLen = static_cast<int>(len);
    return STUN_OK;
}

int StunManager::StunBuildStunPacket(const std::string& key, uint8_t* data, int* dataLen) {
    static const char* const kFunc = "StunManager::StunBuildStunPacket";
    if (data == nullptr || dataLen == nullptr || *dataLen < kMinBuf) {
        ZEL_TRACE(0, kFunc, "StunBuildStunPacket error! data or dataLen is null or *dataLen < %d; key: [%s]", kMinBuf,
                  key.c_str());
        return STUN_BAD_ARG;
    }
    stun::RequestCredentials cred;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_table.find(key);
        if (it == m_table.end()) {
            ZEL_TRACE(0, kFunc, "StunBuildStunPacket error! not found key! key: [%s]", key.c_str());
            return STUN_NOT_FOUND;
        }
        if (!Snapshot(it->second, &cred)) {
            ZEL_TRACE(0, kFunc, "StunBuildStunPacket error! ice info is null! key: [%s]", key.c_str());
            return STUN_NO_INFO;
        }
    }
    int len = 0;
    int rc = BuildRequest(kFunc, key, cred, data, &len);
    if (rc == STUN_OK) {
        *dataLen = len;
        ZEL_TRACE(3, kFunc, "StunBuildStunPacket success! key: [%s], len: %d", key.c_str(), len);
    }
    return rc;
}

int StunManager::StunBuildPacket(const std::string& key, uint8_t* data, int* dataLen, bool fuzzy) {
    static const char* const kFunc = "StunManager::StunBuildPacket";
    if (data == nullptr || dataLen == nullptr || *dataLen < kMinBufWithHead) {
        ZEL_TRACE(0, kFunc, "StunBuildPacket error! data or dataLen is null or *dataLen < %d; key: [%s]",
                  kMinBufWithHead, key.c_str());
        return STUN_BAD_ARG;
    }
    stun::RequestCredentials cred;
    std::string found;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_table.end();
        if (!fuzzy) {
            it = m_table.find(key);
        } else {
            for (it = m_table.begin(); it != m_table.end() && it->first.find(key) == std::string::npos; ++it) {
            }
        }
        if (it == m_table.end()) {
            ZEL_TRACE(0, kFunc, "StunBuildPacket error! dnot found key! key: [%s]", key.c_str());
            return STUN_NOT_FOUND;
        }
        if (!Snapshot(it->second, &cred)) {
            ZEL_TRACE(0, kFunc, "StunBuildPacket error! ice info is null! key: [%s]", it->first.c_str());
            return STUN_NO_INFO;
        }
        found = it->first;
    }
    // Private media header: tag, version, packet type, media type, channel,
    // reserved, total length (set below), reserved.
    std::memset(data, 0, kHeadSize);
    data[0] = 0xFF;
    data[1] = 0x03;
    data[2] = 0x81;
    data[3] = 0x01;
    stun::Put32(data + 4, cred.channelId);
    int len = 0;
    int rc = BuildRequest("StunManager::StunBuildStunPacket", found, cred, data + kHeadSize, &len);
    if (rc != STUN_OK) {
        return rc;
    }
    const int total = kHeadSize + len;
    data[12] = static_cast<uint8_t>(total >> 8);
    data[13] = static_cast<uint8_t>(total);
    *dataLen = total;
    ZEL_TRACE(3, kFunc, "StunBuildPacket success! key: [%s], len: %d", found.c_str(), total);
    return STUN_OK;
}
