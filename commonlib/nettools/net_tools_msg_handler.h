// Reading the application message out of a bus record, for the handlers.
#pragma once

#include <cstdint>

#include "commonlib/nettools/net_tools_msg_def.h"
#include "platform/msg/zel_msg.h"

struct NetToolsAppMsg {
    NetToolsAppMsgHead head;
    const uint8_t* body;  // head.body_len bytes, inside the record
    uint32_t seq_id;
    bool syn;  // delivered by a synchronous send
};

// False (logged under func) for a record too short for its head, or whose
// body length runs past the bytes the bus delivered.
bool net_tools_parse_app_msg(const char* func, DREM_MSG_Record* record, NetToolsAppMsg& msg);

// True on the module thread while one of the handlers runs.
bool net_tools_in_msg_handler();
