#include "commonlib/mediaSocket/RingBuffer.h"

#include <algorithm>
#include <new>

#include "commonlib/mediaSocket/media_log_stream.h"
#include "commonlib/mediaSocket/private_head.h"
#include "platform/vardex/vardex.h"

namespace {
constexpr const char* kLogFile = "commonlib\\mediaSocket\\RingBuffer";

std::unique_ptr<uint8_t[]> AllocateZeroed(int capacity) {
    return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[static_cast<size_t>(capacity)]());
}

bool CapacityAccepted(int capacity) {
    return capacity >= 1 && capacity <= RingBuffer::kMaxCapacity;
}
}  // namespace

// A rejected capacity or failed allocation leaves data null; writes, reads and skips then return 0
// instead of failing hard.
RingBuffer::RingBuffer(int capacity) : capacity(capacity) {
    if (!CapacityAccepted(capacity)) {
        MEDIA_LOG("ERROR", kLogFile, "RingBuffer::RingBuffer") << "capacity invalid! capacity: " << capacity;
        return;
    }
    data = AllocateZeroed(capacity);
    if (!data) MEDIA_LOG("ERROR", kLogFile, "RingBuffer::RingBuffer") << "RingBuffer; new failed!";
}

int RingBuffer::Write(const uint8_t* src, int len) {
    if (!data || src == nullptr) return 0;
    const int n = std::min(len, capacity - used);
    if (n <= 0) return 0;
    int secRet = 0;
    // The copy splits at the end of the storage. With capacity 10, writePos 8 and n 5, 2 bytes go
    // to the end and 3 to the start, and writePos becomes 13 % 10 = 3.
    const int first = std::min(n, capacity - writePos);
    // A failed copy moves nothing: the ring only counts what it really holds.
    if (int r = memcpy_s(data.get() + writePos, static_cast<rsize_t>(capacity - writePos), src,
                         static_cast<rsize_t>(first))) {
        secRet += r;
    } else if (first < n) {
        secRet += memcpy_s(data.get(), static_cast<rsize_t>(capacity), src + first, static_cast<rsize_t>(n - first));
    }
    if (secRet != 0) {
        MEDIA_LOG("WARN", kLogFile, "RingBuffer::Write") << "memcpy_s failed, secRet: " << secRet;
        return 0;
    }
    used += n;
    writePos = (writePos + n) % capacity;
    return n;
}

int RingBuffer::DoRead(uint8_t* dst, int len, bool peek) {
    if (!data || dst == nullptr) return 0;
    const int n = std::min(len, used);
    if (n <= 0) return 0;
    int secRet = 0;
    const int first = std::min(n, capacity - readPos);
    if (int r = memcpy_s(dst, static_cast<rsize_t>(n), data.get() + readPos, static_cast<rsize_t>(first))) {
        secRet += r;
    } else if (first < n) {
        secRet += memcpy_s(dst + first, static_cast<rsize_t>(n - first), data.get(), static_cast<rsize_t>(n - first));
    }
    if (secRet != 0) {
        MEDIA_LOG("WARN", kLogFile, "RingBuffer::DoRead") << "memcpy_s failed, secRet: " << secRet;
        return 0;
    }
    // Positions move only after both copies succeeded, so a failed read leaves the bytes in the
    // ring, as a peek does.
    if (!peek) {
        readPos = (readPos + n) % capacity;
        used -= n;
    }
    return n;
}

int RingBuffer::Skip(int len) {
    if (!data) return 0;
    const int n = std::min(len, used);
    if (n <= 0) return 0;
    readPos = (readPos + n) % capacity;
    used -= n;
    return n;
}

void RingBuffer::Clear() {
    readPos = 0;
    writePos = 0;
    used = 0;
}

// Only four bytes are compared, but a full head must be buffered, so a true result also means the
// head can be read whole.
bool RingBuffer::IsHeader() const {
    if (!data || used < media::kHeadSize) return false;
    return media::IsHeadStart(At(0), At(1), At(2), At(3));
}

// Returns 1 for a head in front or 4 for too few bytes left, plus 2 if bytes were dropped: 3 is a
// head found after skipping. Dropped bytes are copied to out up to *len, which then holds the
// number copied; further ones are dropped uncopied.
int RingBuffer::SkipToHeader(uint8_t* out, int* len) {
    const int u0 = used;
    const int room = (len != nullptr) ? *len : 0;
    int k = 0;
    int flag;
    if (used < media::kHeadSize) {
        if (len != nullptr) *len = 0;
        return 4;
    }
    for (;;) {
        if (IsHeader()) {
            flag = 1;
            break;
        }
        if (out != nullptr && k < room) out[k++] = At(0);
        Skip(1);
        if (used < media::kHeadSize) {
            flag = 4;
            break;
        }
    }
    if (len != nullptr) *len = k;
    return flag + (used != u0 ? 2 : 0);
}

int RingBuffer::ReadOnePkt(uint8_t* out, int outLen) {
    if (out == nullptr || outLen == 0) return -1000;
    while (used >= media::kHeadSize && !IsHeader()) Skip(1);
    if (!IsHeader() || outLen < media::kHeadSize) return -1000;
    if (Read(out, media::kHeadSize) < media::kHeadSize) return -1000;
    // The length counts head and body together, so a value equal to kHeadSize is a valid packet
    // with no body.
    const int total = media::ReadHeadLen(out);
    if (total < media::kHeadSize || total > media::kMaxPacketLen || total > outLen) return -1000;
    const int body = total - media::kHeadSize;
    const int got = body > 0 ? Read(out + media::kHeadSize, body) : 0;
    return (media::kHeadSize + got == total) ? total : -1000;
}

int RingBuffer::ResetCapacity(int newCapacity) {
    if (!CapacityAccepted(newCapacity)) return 1;
    data.reset();
    data = AllocateZeroed(newCapacity);
    if (!data) MEDIA_LOG("ERROR", kLogFile, "RingBuffer::ResetCapacity") << "RingBuffer::ResetCapacity; new failed!";
    capacity = newCapacity;
    // Old contents are discarded, and the positions must restart because they could lie beyond a
    // smaller capacity.
    Clear();
    return 0;
}
