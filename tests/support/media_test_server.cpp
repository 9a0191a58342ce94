#include "support/media_test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace {

int listen_on(const char* ip, uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

uint16_t port_of(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// Tests the first four bytes of a header; the caller must have them in hand. Packet types 0 to 6
// and 0x80 (keep-alive) pass, with media types 0 to 3.
bool head_ok(const uint8_t* p) {
    return p[0] == 0xFF && p[1] == 3 && (p[2] <= 6 || p[2] == 0x80) && p[3] <= 3;
}

uint32_t be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

void send_all(int fd, const uint8_t* data, size_t len) {
    while (len > 0) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error; without it SIGPIPE could end
        // the test program. After an error the remaining bytes are given up.
        const ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return;
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
}

}  // namespace

std::vector<uint8_t> make_media_frame(int pktType, int mediaType, uint32_t channel, uint32_t seq,
                                      const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> f(16 + payload.size());
    // The length field counts the header too: a 4-byte payload gives 20, stored as 0 and 20 in
    // bytes 12 and 13. It has 16 bits, so the payload must stay within 65519 bytes; the server's
    // own parser takes frames of up to 2048.
    const uint16_t total = static_cast<uint16_t>(16 + payload.size());
    f[0] = 0xFF;
    f[1] = 3;
    f[2] = static_cast<uint8_t>(pktType);
    f[3] = static_cast<uint8_t>(mediaType);
    for (int i = 0; i < 4; ++i) {
        // Big-endian: the shifts are 24, 16, 8 and 0, so channel 0x01020304 is stored as 1, 2, 3,
        // 4.
        f[4 + static_cast<size_t>(i)] = static_cast<uint8_t>(channel >> (24 - 8 * i));
        f[8 + static_cast<size_t>(i)] = static_cast<uint8_t>(seq >> (24 - 8 * i));
    }
    f[12] = static_cast<uint8_t>(total >> 8);
    f[13] = static_cast<uint8_t>(total);
    std::copy(payload.begin(), payload.end(), f.begin() + 16);
    return f;
}

MediaTestServer::MediaTestServer(bool alsoLocalhost) {
    for (int attempt = 0; attempt < 50 && listeners_.empty(); ++attempt) {
        const int a = listen_on("127.0.0.2", 0);
        if (a < 0) continue;
        const uint16_t p = port_of(a);
        if (alsoLocalhost) {
            const int b = listen_on("127.0.0.1", p);
            if (b < 0) {
                ::close(a);
                continue;
            }
            listeners_.push_back(b);
        }
        listeners_.push_back(a);
        port_ = p;
    }
    if (listeners_.empty() || ::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return;
    ok_ = true;
    thread_ = std::thread([this] { run(); });
}

MediaTestServer::~MediaTestServer() {
    // Set before the wake byte is written, so the thread finds it when poll returns. The
    // descriptors are closed after the join, when nothing polls them any more.
    stop_.store(true);
    if (wake_[1] >= 0) {
        const char b = 1;
        (void)!::write(wake_[1], &b, 1);
    }
    if (thread_.joinable()) thread_.join();
    for (auto& c : conns_)
        if (c.fd >= 0) ::close(c.fd);
    for (int fd : listeners_) ::close(fd);
    for (int fd : wake_)
        if (fd >= 0) ::close(fd);
}

void MediaTestServer::set_echo(bool echo, bool echoKeepalives) {
    std::lock_guard<std::mutex> lock(mutex_);
    echo_ = echo;
    echoKeepalives_ = echoKeepalives;
}

size_t MediaTestServer::accepted() {
    std::lock_guard<std::mutex> lock(mutex_);
    return conns_.size();
}

// The caller must hold mutex_, as a pred given to wait_for() does.
size_t MediaTestServer::open_locked() const {
    size_t n = 0;
    for (const auto& c : conns_)
        if (c.fd >= 0) ++n;
    return n;
}

std::vector<int> MediaTestServer::open_connections() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<int> out;
    for (size_t i = 0; i < conns_.size(); ++i)
        if (conns_[i].fd >= 0) out.push_back(static_cast<int>(i));
    return out;
}

std::vector<ServerPacket> MediaTestServer::packets() {
    std::lock_guard<std::mutex> lock(mutex_);
    return packets_;
}

size_t MediaTestServer::keepalives() {
    std::lock_guard<std::mutex> lock(mutex_);
    return keepalives_;
}

size_t MediaTestServer::garbage_bytes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return garbage_;
}

// pred runs with mutex_ held, so it must read through packets_locked() and open_locked();
// packets() or accepted() would lock the same non-recursive mutex again.
bool MediaTestServer::wait_for(const std::function<bool()>& pred, int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), pred);
}

bool MediaTestServer::wait_packets(size_t n, int timeoutMs) {
    return wait_for([&] { return packets_.size() >= n; }, timeoutMs);
}

bool MediaTestServer::wait_open(size_t n, int timeoutMs) {
    return wait_for([&] { return open_locked() >= n; }, timeoutMs);
}

// The ticket is the command's place in the count of all queued so far: the third waits until
// commandsDone_ reaches 3. Waiting releases mutex_, which the server thread needs to do the work.
// After 10 s the call returns regardless.
void MediaTestServer::command(Command c) {
    std::unique_lock<std::mutex> lock(mutex_);
    commands_.push_back(std::move(c));
    const uint64_t ticket = ++commandsQueued_;
    const char b = 1;
    (void)!::write(wake_[1], &b, 1);
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return commandsDone_ >= ticket; });
}

void MediaTestServer::send_raw(int conn, const std::vector<uint8_t>& bytes) {
    command({Command::Raw, conn, bytes});
}
void MediaTestServer::close_connection(int conn) {
    command({Command::Close, conn, {}});
}
void MediaTestServer::reset_connection(int conn) {
    command({Command::Reset, conn, {}});
}
void MediaTestServer::reset_all() {
    for (int c : open_connections()) reset_connection(c);
}

void MediaTestServer::run_command(const Command& c) {
    if (c.conn < 0 || static_cast<size_t>(c.conn) >= conns_.size() || conns_[static_cast<size_t>(c.conn)].fd < 0)
        return;
    switch (c.kind) {
        case Command::Raw:
            send_all(conns_[static_cast<size_t>(c.conn)].fd, c.bytes.data(), c.bytes.size());
            break;
        case Command::Close:
            close_conn(c.conn, false);
            break;
        case Command::Reset:
            close_conn(c.conn, true);
            break;
    }
}

void MediaTestServer::close_conn(int index, bool reset) {
    Conn& c = conns_[static_cast<size_t>(index)];
    if (c.fd < 0) return;
    if (reset) {
        // Lingering for zero seconds makes close() send a reset instead of an orderly end.
        linger l{1, 0};
        ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    ::close(c.fd);
    c.fd = -1;
}

// Reads once, then takes every whole frame out of the inbox. Runs on the server thread with mutex_
// held.
void MediaTestServer::on_readable(int index) {
    uint8_t buf[65536];
    Conn& c = conns_[static_cast<size_t>(index)];
    const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
    if (n <= 0) {
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
        close_conn(index, false);
        return;
    }
    c.inbox.insert(c.inbox.end(), buf, buf + n);
    size_t off = 0;
    while (c.inbox.size() - off >= 16) {
        const uint8_t* p = c.inbox.data() + off;
        const uint16_t len = static_cast<uint16_t>((p[12] << 8) | p[13]);
        // No frame starts here, so one byte is counted as garbage and the search moves on by one.
        // This finds the next frame after stray bytes: 5 of them before a header add 5 to
        // garbage_, unless some of them look like a header.
        if (!head_ok(p) || len < 16 || len > 2048) {
            ++garbage_;
            ++off;
            continue;
        }
        // The frame is incomplete; its bytes stay in the inbox until more arrive.
        if (c.inbox.size() - off < len) break;
        ServerPacket pkt;
        pkt.conn = index;
        pkt.pktType = p[2];
        pkt.mediaType = p[3];
        pkt.channel = be32(p + 4);
        pkt.seq = be32(p + 8);
        pkt.headLen = len;
        pkt.payload.assign(p + 16, p + len);
        if (pkt.pktType == 0x80) ++keepalives_;
        if (echo_ && (pkt.pktType != 0x80 || echoKeepalives_)) send_all(c.fd, p, len);
        packets_.push_back(std::move(pkt));
        off += len;
    }
    // Erased once at the end, since p points into the inbox while frames are being cut.
    c.inbox.erase(c.inbox.begin(), c.inbox.begin() + static_cast<std::ptrdiff_t>(off));
}

void MediaTestServer::run() {
    std::vector<pollfd> pfds;
    while (!stop_.load()) {
        pfds.clear();
        // The wake pipe is entry 0, the listeners follow, then the open connections. With two
        // listeners connections start at entry 3, and indexes[0] holds the connection number for
        // that entry.
        pfds.push_back({wake_[0], POLLIN, 0});
        for (int fd : listeners_) pfds.push_back({fd, POLLIN, 0});
        std::vector<int> indexes;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (size_t i = 0; i < conns_.size(); ++i) {
                if (conns_[i].fd < 0) continue;
                pfds.push_back({conns_[i].fd, POLLIN, 0});
                indexes.push_back(static_cast<int>(i));
            }
        }
        // Polls without the lock, so tests can read state meanwhile. The 100 ms limit gets stop_
        // checked even if no wake byte comes.
        if (::poll(pfds.data(), pfds.size(), 100) < 0 && errno != EINTR) break;
        std::lock_guard<std::mutex> lock(mutex_);
        if (pfds[0].revents) {
            char sink[64];
            // The pipe is non-blocking, so the loop ends once it is empty.
            while (::read(wake_[0], sink, sizeof sink) > 0) {
            }
        }
        for (size_t l = 0; l < listeners_.size(); ++l) {
            if (!(pfds[1 + l].revents & POLLIN)) continue;
            const int fd = ::accept4(listeners_[l], nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            // Appended behind the connections polled this round, so indexes still fits; the new
            // one is read from the next round on.
            conns_.push_back(Conn{fd, {}});
        }
        const size_t base = 1 + listeners_.size();
        for (size_t k = 0; k < indexes.size(); ++k) {
            if (pfds[base + k].revents == 0) continue;
            if (conns_[static_cast<size_t>(indexes[k])].fd != pfds[base + k].fd) continue;
            on_readable(indexes[k]);
        }
        // Commands come after the reads, so what was read this round is recorded before a close
        // takes effect.
        for (const auto& c : commands_) run_command(c);
        commandsDone_ += commands_.size();
        commands_.clear();
        changed_.notify_all();
    }
    // Commands queued too late to run are counted as done, so that their callers do not sit out
    // the 10 s.
    std::lock_guard<std::mutex> lock(mutex_);
    commandsDone_ += commands_.size();
    commands_.clear();
    changed_.notify_all();
}
