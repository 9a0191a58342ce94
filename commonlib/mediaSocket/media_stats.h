// Counters of MediaStats blocks. The blocks keep the host's plain layout;
// the threads that count and the host that copies a block reach each field
// through atomic references, so every counter is read and written whole.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "zel/media.h"

namespace media {

// What MediaSocket's UpdateRecvStats, UpdateSendStats and UpdateSendInfoStats
// count, named after the MediaStats field each one bumps. The three share one
// numbering; a number a call does not know counts that side's
// packetUnknowCount. Plain enumerators, so they still pass as the int the
// calls take.
enum StatsCounter : int {
    kPacketStats = 0,  // the side's PacketStats, by packet type and outcome
    kDataLoss = 1,
    kReadHeadErrCount = 2,
    kWriteBufferErrCount = 3,
    kReadOnePktErrCount = 4,
    kSendErrCount = 5,
    kSendLenErrorCount = 6,
    kSendSuccessCount = 7,
    kSendCount = 8,
};

inline void Bump(uint32_t& counter) {
    std::atomic_ref<uint32_t>(counter).fetch_add(1, std::memory_order_relaxed);
}

inline uint32_t Load(const uint32_t& counter) {
    return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(counter)).load(std::memory_order_relaxed);
}

inline std::atomic_ref<uint64_t> TimeRef(uint64_t& field) {
    return std::atomic_ref<uint64_t>(field);
}

// A consistent-per-field copy of a block that other threads keep counting.
void SnapshotStats(const MediaStats& from, MediaStats& to);

// Counts one packet of pktType on the success or the error side.
void CountPacket(PacketStats& ps, int pktType, bool success);

std::string PacketStatsText(const PacketStats& ps);

}  // namespace media
