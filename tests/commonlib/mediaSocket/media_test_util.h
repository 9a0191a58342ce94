// What the media tests share: capture of log lines, events and received
// packets through the plain callbacks the library takes, and bounded waits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zel/media.h"

namespace media_test {

struct LogLines {
    // Guards lines, since the log callback can run on a library thread while the test reads.
    std::mutex mutex;
    std::vector<std::string> lines;
};
// The static inside an inline function gives all users in one program the same instance, and its
// first use is thread-safe. Events and Recv below are built the same way.
inline LogLines& Logs() {
    static LogLines l;
    return l;
}
inline void LogSink(const char* line) {
    std::lock_guard<std::mutex> lock(Logs().mutex);
    Logs().lines.emplace_back(line);
}

// Installs the log callback for the test's lifetime.
class LogCapture {
public:
    LogCapture() {
        // Cleared before the callback is installed, so a line logged right after the installation
        // is not lost and older lines do not show up.
        Clear();
        DREM_MediaSetLogCallback(&LogSink);
    }
    ~LogCapture() { DREM_MediaSetLogCallback(nullptr); }
    void Clear() {
        std::lock_guard<std::mutex> lock(Logs().mutex);
        Logs().lines.clear();
    }
    // Returns a copy, so callers can search it without holding the lock and without stopping the
    // threads that log.
    std::vector<std::string> All() {
        std::lock_guard<std::mutex> lock(Logs().mutex);
        return Logs().lines;
    }
    // Lines holding needle.
    std::vector<std::string> With(const std::string& needle) {
        std::vector<std::string> out;
        for (auto& l : All())
            if (l.find(needle) != std::string::npos) out.push_back(l);
        return out;
    }
    size_t Count(const std::string& needle) { return With(needle).size(); }
    // Index of the first line holding needle, or -1.
    int IndexOf(const std::string& needle) {
        // Lines are only appended between two calls of Clear, so the indexes from two calls can be
        // compared to tell which line came first.
        const auto all = All();
        for (size_t i = 0; i < all.size(); ++i)
            if (all[i].find(needle) != std::string::npos) return static_cast<int>(i);
        return -1;
    }
};

struct Event {
    uint32_t sessionId;
    int mediaType;
    int eventId;
    int errorCode;
};
struct EventLog {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Event> events;
};
inline EventLog& Events() {
    static EventLog e;
    return e;
}
inline void EventSink(uint32_t sessionId, int mediaType, int eventId, int errorCode) {
    std::lock_guard<std::mutex> lock(Events().mutex);
    Events().events.push_back({sessionId, mediaType, eventId, errorCode});
    Events().cv.notify_all();
}
// Copies the events and leaves them in the log. They go away only with ClearEvents, so a second
// call returns them again.
inline std::vector<Event> TakeEvents() {
    std::lock_guard<std::mutex> lock(Events().mutex);
    return Events().events;
}
inline void ClearEvents() {
    std::lock_guard<std::mutex> lock(Events().mutex);
    Events().events.clear();
}
// The default errorCode, 1 << 30, stands for any error code. The whole log is searched, so an
// event that came before the call also counts; call ClearEvents first to wait for a new one.
// Returns false when the time runs out.
inline bool WaitEvent(int eventId, int timeoutMs, int errorCode = 1 << 30) {
    std::unique_lock<std::mutex> lock(Events().mutex);
    return Events().cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        for (const auto& e : Events().events)
            if (e.eventId == eventId && (errorCode == (1 << 30) || e.errorCode == errorCode)) return true;
        return false;
    });
}

struct Received {
    uint32_t sessionId;
    int pktType;
    int mediaType;
    std::vector<uint8_t> payload;
};
struct RecvLog {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Received> packets;
};
inline RecvLog& Recv() {
    static RecvLog r;
    return r;
}
inline void RecvSink(uint32_t sessionId, int pktType, int mediaType, const uint8_t* payload, int len) {
    std::lock_guard<std::mutex> lock(Recv().mutex);
    // The payload is copied, so the record does not depend on the pointer after the callback
    // returns.
    Recv().packets.push_back({sessionId, pktType, mediaType, std::vector<uint8_t>(payload, payload + len)});
    Recv().cv.notify_all();
}
inline std::vector<Received> TakeRecv() {
    std::lock_guard<std::mutex> lock(Recv().mutex);
    return Recv().packets;
}
inline void ClearRecv() {
    std::lock_guard<std::mutex> lock(Recv().mutex);
    Recv().packets.clear();
}
// n is the number of packets since the last ClearRecv, not of new ones: with 3 already logged,
// WaitRecv(3, t) returns at once.
inline bool WaitRecv(size_t n, int timeoutMs) {
    std::unique_lock<std::mutex> lock(Recv().mutex);
    return Recv().cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return Recv().packets.size() >= n; });
}

// Polls pred every 5 ms, for at most timeoutMs of real time.
inline bool Eventually(const std::function<bool()>& pred, int timeoutMs) {
    // The steady clock keeps the limit right when the system time is changed.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last look after the deadline catches a condition that came true during the final sleep.
    // With a timeout of 0 it is the only look.
    return pred();
}

// An RTP payload of len bytes with the sequence number and SSRC set.
inline std::vector<uint8_t> RtpPayload(uint16_t seq, uint32_t ssrc, size_t len) {
    // len must be at least 12, as bytes up to p[11] are written without a check. The low byte of
    // seq fills the rest, including the timestamp in bytes 4 to 7, so payloads with neighbouring
    // numbers differ.
    std::vector<uint8_t> p(len, static_cast<uint8_t>(seq));
    // 0x80 is RTP version 2 without padding, extension or CSRCs, and 0x60 is payload type 96 with
    // the marker off.
    p[0] = 0x80;
    p[1] = 0x60;
    p[2] = static_cast<uint8_t>(seq >> 8);
    p[3] = static_cast<uint8_t>(seq);
    // The shifts are 24, 16, 8 and 0, so the SSRC is stored high byte first: 0x01020304 gives 1,
    // 2, 3, 4.
    for (int i = 0; i < 4; ++i) p[8 + static_cast<size_t>(i)] = static_cast<uint8_t>(ssrc >> (24 - 8 * i));
    return p;
}

}  // namespace media_test
