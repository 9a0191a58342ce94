// Media transport exports of zel_commonlib.
#pragma once

#include <stdint.h>

#include "zel/export.h"

typedef void (*MediaRecvCallback)(uint32_t sessionId, int pktType, int mediaType, const uint8_t* payload, int len);
typedef void (*MediaEventCallback)(uint32_t sessionId, int mediaType, int eventId, int errorCode);
typedef void (*MediaLogCallback)(const char* line);

// Installs the process-wide media log callback (NULL switches the output
// off) and returns the value passed.
ZEL_CAPI MediaLogCallback DREM_MediaSetLogCallback(MediaLogCallback cb);
