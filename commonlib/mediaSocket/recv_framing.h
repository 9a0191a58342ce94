// Cuts a channel's received byte stream into packets at private headers.
// Bytes that precede a header are skipped and handed over for inspection;
// a header with an impossible length is dropped and framing goes on with
// the bytes after it. No byte of the stream is lost or delivered twice as
// long as the ring can hold 16 bytes.
#pragma once

#include <cstdint>

#include "commonlib/mediaSocket/RingBuffer.h"
#include "commonlib/mediaSocket/socket_info.h"

namespace media {

class RecvFramingSink {
public:
    // pkt is the whole packet, header included; valid during the call.
    virtual void OnPacket(SockChan& chan, const uint8_t* pkt, int len) = 0;
    // A pending header announced headLen; failedSize bytes of it are dropped.
    virtual void OnLengthError(SockChan& chan, int headLen, int failedSize, int pktType) = 0;
    // Bytes were skipped before a header; chan.dirtyBuf holds the first
    // chan.dirtyLen of them.
    virtual void OnDataLoss(SockChan& chan) = 0;
    virtual void OnReadHeadError(SockChan& chan) = 0;
    // The ring had no room for the rest of the received bytes.
    virtual void OnWriteBufferError(SockChan& chan) = 0;

protected:
    ~RecvFramingSink() = default;
};

// Appends data to ring and frames everything that is complete, using the
// channel's pktBuf/pktLen and dirtyBuf/dirtyLen. Returns 0, or the last
// error met: -982 a refused length, -984 a header could not be read, -985
// bytes that found no room.
int FrameRecvBytes(RingBuffer& ring, SockChan& chan, const uint8_t* data, int len, RecvFramingSink& sink);

}  // namespace media
