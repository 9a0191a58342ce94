// Differentiated-services marking by traffic type: a small stand-in for the
// quality-of-service flow API. A socket added to a flow of a traffic type has
// its IPv4 TOS byte set to the value of that type; the DSCP is the top six
// bits of that byte. Nothing here is exported from the shared library.
#pragma once

#include <netinet/in.h>
#include <cstdint>

// Traffic types, numbered as the flow API numbers them.
inline constexpr int QOS_TRAFFIC_BEST_EFFORT = 0;
inline constexpr int QOS_TRAFFIC_BACKGROUND = 1;
inline constexpr int QOS_TRAFFIC_EXCELLENT_EFFORT = 2;
inline constexpr int QOS_TRAFFIC_AUDIO_VIDEO = 3;
inline constexpr int QOS_TRAFFIC_VOICE = 4;
inline constexpr int QOS_TRAFFIC_CONTROL = 5;

inline constexpr uint32_t QOS_NON_ADAPTIVE_FLOW = 2;

using QOS_HANDLE = uintptr_t;
using QOS_FLOWID = uint32_t;

// TOS byte of a traffic type: 0x88 audio-video, 0xB8 voice, 0xE0 control,
// 0 for the other types.
uint32_t QOS_TosForTrafficType(int trafficType);

// true on success with *handle set. Only version 1.0 is known.
bool QOS_CreateHandle(uint16_t major, uint16_t minor, QOS_HANDLE* handle);
// Marks fd for the traffic type; dest, when given, is the flow's peer and is
// not needed for marking. true on success with *flowId set; false with the
// calling thread's error (QOS_GetLastError) set otherwise: a bad handle, an
// unknown traffic type or a socket that refuses the option.
bool QOS_AddSocketToFlow(QOS_HANDLE handle, int fd, const sockaddr_in* dest, int trafficType, uint32_t flags,
                         QOS_FLOWID* flowId);
bool QOS_CloseHandle(QOS_HANDLE handle);
// The calling thread's last error of this layer, as a Winsock code.
int QOS_GetLastError();
