// ICE credentials of both ends and a channel id for the STUN check of a
// media channel, stored under key ("stun_video_<session>" and the like).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "zel/stun.h"

inline void SetTestIce(const std::string& key, uint32_t channelId) {
    StunIceInfo local{};
    std::strcpy(local.ufrag, "locU");
    std::strcpy(local.pwd, "local-password-0123");
    StunIceInfo remote{};
    std::strcpy(remote.ufrag, "remU");
    std::strcpy(remote.pwd, "remote-password-4567");
    ASSERT_EQ(DREM_StunSetLocalIceInfo(key.c_str(), &local), 0);
    ASSERT_EQ(DREM_StunSetRemoteIceInfo(key.c_str(), &remote), 0);
    ASSERT_EQ(DREM_StunSetChannelId(key.c_str(), channelId), 0);
}
