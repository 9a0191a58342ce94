// A media server for tests, on loopback: accepts TCP connections, cuts
// what it receives into private-header frames, records them, echoes them
// back byte for byte if asked, and on command sends raw bytes or frames,
// closes or resets a connection. One thread does all socket work, so a
// command never races the loop over a descriptor.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct ServerPacket {
    int conn = 0;  // connection number, in accept order from 0
    uint8_t pktType = 0;
    uint8_t mediaType = 0;
    uint32_t channel = 0;
    uint32_t seq = 0;
    uint16_t headLen = 0;
    std::vector<uint8_t> payload;
};

// 16-byte private header followed by payload.
std::vector<uint8_t> make_media_frame(int pktType, int mediaType, uint32_t channel, uint32_t seq,
                                      const std::vector<uint8_t>& payload);

class MediaTestServer {
public:
    // Listens on 127.0.0.2 at a free port; with alsoLocalhost on 127.0.0.1
    // at the same port too (a CONNECT that names "localhost" lands there).
    explicit MediaTestServer(bool alsoLocalhost = false);
    ~MediaTestServer();
    MediaTestServer(const MediaTestServer&) = delete;
    MediaTestServer& operator=(const MediaTestServer&) = delete;

    bool ok() const { return ok_; }
    uint16_t port() const { return port_; }

    // Echo every received frame back on its connection (keep-alives only
    // when echoKeepalives).
    void set_echo(bool echo, bool echoKeepalives = false);

    size_t accepted();
    std::vector<int> open_connections();
    std::vector<ServerPacket> packets();
    size_t keepalives();
    // Bytes that were no frame, per connection summed.
    size_t garbage_bytes();

    // Waits until pred (run under the server's lock) holds.
    bool wait_for(const std::function<bool()>& pred, int timeoutMs);
    bool wait_packets(size_t n, int timeoutMs);
    bool wait_open(size_t n, int timeoutMs);

    // Commands, carried out by the server thread before it returns.
    void send_raw(int conn, const std::vector<uint8_t>& bytes);
    void close_connection(int conn);
    void reset_connection(int conn);
    void reset_all();

    // The lock the pred of wait_for runs under; for reading state in it.
    const std::vector<ServerPacket>& packets_locked() const { return packets_; }
    size_t open_locked() const;

private:
    struct Conn {
        int fd = -1;
        std::vector<uint8_t> inbox;
    };
    struct Command {
        enum Kind { Raw, Close, Reset } kind;
        int conn;
        std::vector<uint8_t> bytes;
    };
    void run();
    void run_command(const Command& c);
    void on_readable(int index);
    void close_conn(int index, bool reset);
    void command(Command c);

    bool ok_ = false;
    uint16_t port_ = 0;
    std::vector<int> listeners_;
    int wake_[2] = {-1, -1};
    std::atomic<bool> stop_{false};
    std::thread thread_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Conn> conns_;
    std::vector<ServerPacket> packets_;
    std::vector<Command> commands_;
    uint64_t commandsDone_ = 0;
    uint64_t commandsQueued_ = 0;
    size_t keepalives_ = 0;
    size_t garbage_ = 0;
    bool echo_ = false;
    bool echoKeepalives_ = false;
};
