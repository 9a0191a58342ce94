// A media channel: the example runs an echo server on 127.0.0.1 that sends
// every byte back, opens one video channel of a session to it, sends a few
// RTP packets and counts the ones that come back through the receive
// callback, then prints the channel's statistics.
//
// Every packet travels behind the library's 16-byte private header, in both
// directions; the echo server returns the framed bytes as they are, so each
// packet comes back whole.
#include "zel/media.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"

namespace {

using namespace std::chrono_literals;

constexpr uint32_t kSession = 7;
constexpr int kVideo = 0;
constexpr int kRtp = 0;
constexpr int kPackets = 5;

// Callbacks run on the session's own threads.
std::mutex g_mutex;
std::vector<std::string> g_received;  // RTP payloads, in arrival order
example::Result<bool> g_all_back;

void on_packet(uint32_t, int pktType, int, const uint8_t* payload, int len) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (pktType == kRtp) {
        g_received.emplace_back(reinterpret_cast<const char*>(payload), static_cast<size_t>(len));
        if (g_received.size() == kPackets) {
            g_all_back.set(true);
        }
    }
}

void on_event(uint32_t session, int mediaType, int eventId, int errorCode) {
    std::printf("  event %d (code %d) on session %u, media type %d\n", eventId, errorCode, session, mediaType);
}

// A minimal RTP packet: version 2, payload type 96, the sequence number,
// then the text.
std::string rtp_packet(uint16_t seq, const std::string& text) {
    std::string p(12, '\0');
    p[0] = static_cast<char>(0x80);
    p[1] = 96;
    p[2] = static_cast<char>(seq >> 8);
    p[3] = static_cast<char>(seq & 0xFF);
    p[11] = 1;  // SSRC 1
    return p + text;
}

}  // namespace

int main() {
    const example::TcpEcho server;
    if (server.port() == 0) {
        std::printf("could not open the echo server\n");
        return 1;
    }
    int rc = DREM_MediaCreateSocket(kSession, kVideo, 1);
    if (rc == 0) {
        DREM_MediaRegisterRecvCallback(kSession, kVideo, on_packet);
        DREM_MediaSetEventCallback(kSession, kVideo, on_event);
        // Returns once the connect attempt ended; 127.0.0.1 is private, so
        // no proxy is used even when one is configured.
        rc = DREM_MediaCreateChannel(kSession, kVideo, "127.0.0.1", server.port(), nullptr);
    }
    std::printf("video channel of session %u to 127.0.0.1:%u: %d\n", kSession, server.port(), rc);

    std::vector<std::string> sent;
    for (int i = 0; rc == 0 && i < kPackets; ++i) {
        sent.push_back(rtp_packet(static_cast<uint16_t>(i + 1), "frame " + std::to_string(i + 1)));
        rc = DREM_MediaSend(kSession, kRtp, kVideo, sent.back().data(), static_cast<int>(sent.back().size()), 0);
    }
    const bool back = rc == 0 && g_all_back.wait(5s).value_or(false);

    // A packet is counted once its callback has returned, so the count of
    // the last one may lag the callback by a moment.
    MediaStats stats;
    std::memset(&stats, 0, sizeof stats);
    DREM_MediaGetStats(kSession, kVideo, &stats);
    for (int i = 0; back && stats.recvPacketStats.packetRtpSuccessCount < kPackets && i < 100; ++i) {
        std::this_thread::sleep_for(10ms);
        DREM_MediaGetStats(kSession, kVideo, &stats);
    }
    DREM_MediaCloseSocket(kSession, kVideo);

    std::vector<std::string> received;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        received = g_received;
    }
    std::printf("sent %zu RTP packets, %zu came back%s\n", sent.size(), received.size(),
                received == sent ? " unchanged and in order" : "");
    std::printf(
        "statistics: sends %u (%u succeeded, %u failed), RTP sent %u, RTP received %u, "
        "receive errors %u, data lost %u\n",
        stats.sendCount, stats.sendSuccessCount, stats.sendErrCount, stats.sendPacketStats.packetRtpSuccessCount,
        stats.recvPacketStats.packetRtpSuccessCount, stats.recvPacketStats.packetErrCount, stats.dataLoss);
    const bool right = back && received == sent && stats.recvPacketStats.packetRtpSuccessCount == kPackets &&
                       stats.sendPacketStats.packetRtpSuccessCount >= kPackets;
    std::printf("media channel %s\n", right ? "right" : "WRONG");
    return right ? 0 : 1;
}
