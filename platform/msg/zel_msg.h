// Message bus: named modules, each with one thread and one FIFO of copied
// messages, and handlers by module id that run on that thread.
//
// - An asynchronous send copies the message into the module's queue and
//   returns at once; a full queue (count or bytes) is a send failure.
// - A synchronous send returns only after the target's handler has run on
//   the module thread, or at once with a failure when the message could not
//   be queued or the module was destroyed before its handler started. It has
//   no time-out: the handler may read data the caller still owns. Called on
//   the module's own thread, it runs the handler inline.
// - After DREM_MSG_UnRegMIDByName returns, that handler is never called
//   again; a call under way on the module thread is waited for, unless the
//   caller is the module thread itself.
// - DREM_MSG_DestroyByName removes the module at once (its name can be used
//   again), fails the synchronous sends still queued, drops the rest and
//   joins the module thread after the handler under way; called on the
//   module thread, the join happens later (at the next DREM_MSG_Init or
//   when the library unloads).
//
// Failures are reported as non-zero results and in errno. Nothing here is
// exported from the shared library.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint32_t DREM_MSG_OK = 0;
inline constexpr uint32_t DREM_MSG_ERR_PARAM = 0x0B000001;       // NULL, empty or over-long name, bad size
inline constexpr uint32_t DREM_MSG_ERR_NOT_FOUND = 0x0B000002;   // no module of that name
inline constexpr uint32_t DREM_MSG_ERR_EXISTS = 0x0B000003;      // module or handler already there
inline constexpr uint32_t DREM_MSG_ERR_QUEUE_FULL = 0x0B000004;  // the module's queue is full
inline constexpr uint32_t DREM_MSG_ERR_DESTROYED = 0x0B000005;   // destroyed before the handler ran
inline constexpr uint32_t DREM_MSG_ERR_NO_HANDLER = 0x0B000006;  // no handler for the target id
inline constexpr uint32_t DREM_MSG_ERR_NO_MEMORY = 0x0B000007;
inline constexpr uint32_t DREM_MSG_ERR_SYSTEM = 0x0B000008;  // the thread could not be started

// DREM_MSG_GetStatus results.
inline constexpr uint32_t DREM_MSG_STATUS_ABSENT = 0;
inline constexpr uint32_t DREM_MSG_STATUS_STARTING = 1;  // created, thread not yet taking messages
inline constexpr uint32_t DREM_MSG_STATUS_READY = 2;     // the thread runs and accepts messages

// Longest module name, without its terminating NUL.
inline constexpr size_t DREM_MSG_NAME_MAX = 31;

inline constexpr uint32_t DREM_MSG_FLAG_SYN = 1;

// The bus's record of a message, as a handler receives it. The application
// message (msgLen bytes, copied from the sender) follows the record at
// offset 88, aligned to 8 bytes.
struct DREM_MSG_Record {
    uint32_t msgLen;                       // 0
    uint32_t seqId;                        // 4: the sender's sequence id
    uint32_t fromMid;                      // 8
    uint32_t toMid;                        // 12
    uint32_t arg;                          // 16: the sender's priority argument, handed on
    uint32_t flags;                        // 20: DREM_MSG_FLAG_SYN for synchronous sends
    char fromName[DREM_MSG_NAME_MAX + 1];  // 24
    char toName[DREM_MSG_NAME_MAX + 1];    // 56
};
inline constexpr size_t DREM_MSG_RECORD_SIZE = 88;
static_assert(sizeof(DREM_MSG_Record) == DREM_MSG_RECORD_SIZE);
static_assert(offsetof(DREM_MSG_Record, seqId) == 4);

inline unsigned char* DREM_MSG_RecordMsg(DREM_MSG_Record* record) {
    return reinterpret_cast<unsigned char*>(record) + DREM_MSG_RECORD_SIZE;
}

using DREM_MSG_ProcFunc = void (*)(DREM_MSG_Record* record);

// Creates the module and starts its thread; the module reports READY once
// the thread takes messages. maxBytes bounds the bytes of queued messages,
// maxMsgs their number (0 means no bound of that kind).
uint32_t DREM_MSG_Init(const char* name, uint32_t maxBytes, uint32_t maxMsgs);
uint32_t DREM_MSG_GetStatus(const char* name);
// Messages waiting in the module's queue, not counting the one its handler
// runs; 0 for an unknown module.
size_t DREM_MSG_QueuedCount(const char* name);
uint32_t DREM_MSG_RegisterMIDByName(const char* name, uint32_t mid, DREM_MSG_ProcFunc proc);
uint32_t DREM_MSG_UnRegMIDByName(const char* name, uint32_t mid);
uint32_t DREM_MSG_DestroyByName(const char* name);

// prio is handed to the handler in the record; the queue is one FIFO.
uint32_t DREM_MSG_AsynSend(const void* msg, uint32_t len, const char* fromName, uint32_t fromMid, const char* toName,
                           uint32_t toMid, uint32_t prio, uint32_t seqId);
// *resp (when resp is not NULL) is set to NULL: handlers give no response.
uint32_t DREM_MSG_SynSend(const void* msg, uint32_t len, const char* fromName, uint32_t fromMid, const char* toName,
                          uint32_t toMid, uint32_t prio, void** resp, uint32_t seqId);
// Releases a response of DREM_MSG_SynSend; NULL is allowed.
void DREM_MSG_SynRespFree(void* resp);

// A fresh sequence id, never 0.
uint32_t DREM_MSG_GenSeqId();
// True when the calling thread is the named module's thread.
bool DREM_MSG_IsSelfThread(const char* name);
