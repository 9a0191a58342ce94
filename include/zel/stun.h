/* ICE credentials and STUN Binding Requests of zel_commonlib.

   Results: 0 success; 1 the key has no credentials record; 2 bad argument
   (NULL pointer or too small a buffer); 3 allocation failed; 4 unknown key;
   5 building the request failed. */
#pragma once

#include <stdint.h>

#include "zel/export.h"

/* One side's ICE credentials: NUL-terminated texts, each read at most to the
   end of its field. */
typedef struct StunIceInfo {
    char ufrag[33];
    char pwd[257];
} StunIceInfo;

#define DREM_STUN_PRIVATE_HEAD_SIZE 16
/* Smallest buffers the builders take. */
#define DREM_STUN_MIN_BUF 256
#define DREM_STUN_MIN_BUF_WITH_HEAD 288

/* Store the local or remote credentials of key (creating the key); the other
   side's credentials and the channel id stay. */
ZEL_CAPI int DREM_StunSetLocalIceInfo(const char* key, const StunIceInfo* pStunIceInfo);
ZEL_CAPI int DREM_StunSetRemoteIceInfo(const char* key, const StunIceInfo* pStunIceInfo);
/* Removes key and wipes its passwords; 0 also for an absent key. */
ZEL_CAPI int DREM_StunClearIceInfo(const char* key);
/* Channel id written into the private header; the key must exist. */
ZEL_CAPI int DREM_StunSetChannelId(const char* key, uint32_t channelId);
ZEL_CAPI int DREM_StunGetChannelId(const char* key, uint32_t* channelId);
/* 16, the size of the private media header. */
ZEL_CAPI int DREM_StunGetPrivateHeadSize(void);
/* Binding Request (USERNAME, MESSAGE-INTEGRITY, FINGERPRINT as they fit in
   255 bytes) for key into data. *dataLen: the buffer size on entry (at least
   256), the request's length on success (unchanged on failure). */
ZEL_CAPI int DREM_StunBuildStunPacket(const char* key, uint8_t* data, int* dataLen);
/* The same behind the private media header; the buffer must hold 288. */
ZEL_CAPI int DREM_StunBuildPacket(const char* key, uint8_t* data, int* dataLen);
/* As DREM_StunBuildPacket for the first key, in byte order, that contains
   key as a substring. */
ZEL_CAPI int DREM_StunBuildPacketOfFuzzyMatchKey(const char* key, uint8_t* data, int* dataLen);
