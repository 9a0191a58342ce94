// Fixed-capacity byte ring of the media transport. Writes are partial and
// never overwrite unread bytes; it knows the private header well enough to
// find the next packet start and take one whole packet out. No lock: the
// users serialise access.
#pragma once

#include <cstdint>
#include <memory>

class RingBuffer {
public:
    static constexpr int kMaxCapacity = 0x100000;

    explicit RingBuffer(int capacity);
    ~RingBuffer() = default;
    RingBuffer(const RingBuffer&) = delete;
    RingBuffer& operator=(const RingBuffer&) = delete;

    int Write(const uint8_t* src, int len);
    int DoRead(uint8_t* dst, int len, bool peek);
    int Read(uint8_t* dst, int len) { return DoRead(dst, len, false); }
    int Peek(uint8_t* dst, int len) { return DoRead(dst, len, true); }
    int Skip(int len);
    void Clear();
    bool IsHeader() const;
    // 1 header at once, 3 header after skipping, 4 fewer than 16 bytes and
    // nothing skipped, 6 skipped until fewer than 16 bytes remained. The
    // first skipped bytes (at most *len) go to out; *len says how many.
    int SkipToHeader(uint8_t* out, int* len);
    // One whole packet, header included: its length, or -1000.
    int ReadOnePkt(uint8_t* out, int outLen);
    int ResetCapacity(int capacity);

    int Used() const { return used; }
    // Capacity that can actually take bytes: 0 for a ring without storage.
    int Capacity() const { return data ? capacity : 0; }
    int Free() const { return Capacity() - used; }

private:
    uint8_t At(int offset) const { return data[(readPos + offset) % capacity]; }

    int readPos = 0;
    int writePos = 0;
    int used = 0;
    int capacity = 0;
    std::unique_ptr<uint8_t[]> data;
};
