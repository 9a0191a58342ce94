/*
 * Cuts a received byte stream into packets and hands them to a sink. FrameRecvBytes feeds input
 * into the ring and FrameRing drains it, alternating until the input is used up. A packet split
 * across calls waits in the channel's pktBuf, with pktLen telling how much has arrived, so a
 * channel's bytes must come in stream order.
 */
#include "commonlib/mediaSocket/recv_framing.h"

namespace media {

namespace {

// Frames what the ring holds; afterwards it holds at most 15 bytes, or none
// while the payload of a pending header is incomplete.
int FrameRing(RingBuffer& ring, SockChan& chan, RecvFramingSink& sink) {
    int result = kMediaOk;
    for (;;) {
        if (chan.pktLen >= kHeadSize) {
            const int headLen = ReadHeadLen(chan.pktBuf);
            const int pktType = chan.pktBuf[2];
            // A valid length is at least what has been collected and at most 2048, which also
            // bounds the read below. On failure the collected bytes are dropped and the search for
            // a header resumes.
            if (headLen < chan.pktLen || headLen > kMaxPacketLen) {
                const int failedSize = chan.pktLen;
                chan.pktLen = 0;
                sink.OnLengthError(chan, headLen, failedSize, pktType);
                result = kErrRecvLength;
            } else {
                const int need = headLen - chan.pktLen;
                const int got = need > 0 ? ring.Read(chan.pktBuf + chan.pktLen, need) : 0;
                if (got < need) {
                    // Keeps a partial packet for the next call. With headLen 176 and 16 bytes
                    // held, 160 are needed; if the ring gives 100, pktLen becomes 116 and 60
                    // remain.
                    chan.pktLen = static_cast<uint16_t>(chan.pktLen + got);
                    return result;
                }
                chan.pktLen = static_cast<uint16_t>(headLen);
                // The next packet reuses pktBuf, so the sink must use or copy the bytes before
                // returning.
                sink.OnPacket(chan, chan.pktBuf, headLen);
                chan.pktLen = 0;
            }
        }
        int captured = kMaxPacketLen;
        const int flag = ring.SkipToHeader(chan.dirtyBuf, &captured);
        // Loss is reported before the stop bit is tested, because one search can set both.
        if (flag & 2) {
            chan.dirtyLen = static_cast<uint32_t>(captured);
            sink.OnDataLoss(chan);
            chan.dirtyLen = 0;
        }
        if (flag & 4) return result;
        if (ring.Read(chan.pktBuf, kHeadSize) < kHeadSize) {
            chan.pktLen = 0;
            sink.OnReadHeadError(chan);
            return kErrRingShort;
        }
        chan.pktLen = kHeadSize;
    }
}

}  // namespace

// With null data it only frames what the ring already holds. Input larger than the free space goes
// in over several rounds.
int FrameRecvBytes(RingBuffer& ring, SockChan& chan, const uint8_t* data, int len, RecvFramingSink& sink) {
    int result = kMediaOk;
    int offset = 0;
    for (;;) {
        int written = 0;
        if (data != nullptr && offset < len) {
            written = ring.Write(data + offset, len - offset);
            offset += written;
        }
        const int r = FrameRing(ring, chan, sink);
        // A later good round doesn't clear an earlier error, though framing carries on with the
        // remaining bytes.
        if (r != kMediaOk) result = r;
        if (data == nullptr || offset >= len) return result;
        // Nothing was written and framing freed no space, so another round would loop forever; the
        // input from offset on is left unread.
        if (written == 0 && ring.Free() == 0) {
            sink.OnWriteBufferError(chan);
            return kErrRingFull;
        }
    }
}

}  // namespace media
