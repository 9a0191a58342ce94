// Peers for tests of the HTTP CONNECT tunnel, all on loopback: real
// tinyproxy and squid started with their own configuration in a scratch
// directory on a free port, a TCP echo server (the tunnel's target), and a
// scripted proxy that says what real proxies will not.
//
// Each fixture starts in its constructor and stops in its destructor; check
// ok() (and error()) before use. A missing proxy program makes ok() false.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/ntlm_acceptor.h"
#include "support/peer_fixture.h"

// A free TCP port on 127.0.0.1 at the time of the call.
uint16_t free_loopback_port();
// Blocking TCP connect to ip:port; the descriptor or -1.
int connect_tcp(const char* ip, uint16_t port);
// Reads from fd until want bytes arrived or timeout_ms passed.
std::string read_for(int fd, size_t want, int timeout_ms);

// Waits until a TCP connect to 127.0.0.1:port succeeds.
bool wait_for_listener(uint16_t port, int timeout_ms);

// Echoes every byte back on each accepted connection.
class EchoServer {
public:
    explicit EchoServer(const char* ip = "127.0.0.2", uint16_t port = 0);
    ~EchoServer();
    EchoServer(const EchoServer&) = delete;
    EchoServer& operator=(const EchoServer&) = delete;

    bool ok() const { return listen_fd_ >= 0; }
    uint16_t port() const { return port_; }
    size_t connections() const { return connections_.load(); }

private:
    void run();

    int listen_fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<size_t> connections_{0};
    std::thread thread_;
};

struct TinyproxyOptions {
    std::string user;  // empty: no authentication
    std::string password;
    std::vector<uint16_t> connect_ports;  // empty: every port allowed
};

class Tinyproxy : public PeerFixture {
public:
    explicit Tinyproxy(const TinyproxyOptions& options = {});
    std::string log() const;
};

struct SquidOptions {
    // Basic users checked by basic_ncsa_auth (user -> password).
    std::map<std::string, std::string> basic_users;
    // NTLM: the helper program and the users its acceptor knows
    // (NTLM_USER_FILE lines DOMAIN:user:password).
    std::string ntlm_helper;
    std::string ntlm_users;
};

// Without users and helper, squid allows every CONNECT from loopback.
class Squid : public PeerFixture {
public:
    explicit Squid(const SquidOptions& options = {});
    ~Squid();
    std::string access_log() const;
    std::string cache_log() const;
};

// The squid NTLM helper program run as a child with its own user file, for
// a scripted proxy that plays the server side of an NTLM handshake: ask()
// sends one helper line ("YR <base64>", "KK <base64>") and returns the
// answer line ("TT ...", "AF ...", "NA ..."), empty on time-out or once
// the helper has gone.
class NtlmHelperClient {
public:
    NtlmHelperClient(const std::string& helper, const std::string& users_file);
    ~NtlmHelperClient();
    NtlmHelperClient(const NtlmHelperClient&) = delete;
    NtlmHelperClient& operator=(const NtlmHelperClient&) = delete;

    bool ok() const { return io_ >= 0; }
    std::string ask(const std::string& line, int timeout_ms = 5000);

private:
    PeerProcess process_;
    int io_ = -1;  // the helper's standard input and output
    std::string pending_;
};

// A proxy on 127.0.0.1 that answers each request (read up to its blank
// line) with what the handler returns (called with the request's index on
// its connection; connections are served at the same time, each on a
// thread of its own): the pieces are sent one by one with a
// pause between them, so a client sees them in separate reads. No pieces: the
// proxy keeps silent. A piece equal to ScriptedProxy::kClose closes the
// connection instead.
class ScriptedProxy {
public:
    using Handler = std::function<std::vector<std::string>(const std::string& request, size_t index)>;
    static const char* const kClose;

    explicit ScriptedProxy(Handler handler, int piece_gap_ms = 30);
    ~ScriptedProxy();
    ScriptedProxy(const ScriptedProxy&) = delete;
    ScriptedProxy& operator=(const ScriptedProxy&) = delete;

    bool ok() const { return listen_fd_ >= 0; }
    uint16_t port() const { return port_; }
    // Every request received so far, in order.
    std::vector<std::string> requests() const;
    // Bytes the client sent after the last request's blank line.
    std::string trailing() const;
    // Off: requests are answered but not kept (long runs that measure
    // memory).
    void keep_requests(bool keep) { keep_requests_ = keep; }

private:
    void run();
    void serve(int fd);

    Handler handler_;
    int piece_gap_ms_;
    int listen_fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> keep_requests_{true};
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::string trailing_;
    std::thread thread_;
};

// The server side of one NTLM handshake, played by the squid helper program
// in a child process with its own user file: the mechanism behind it keeps
// memory on every handshake, and it stays out of the test's process.
class NtlmHelperServer {
public:
    explicit NtlmHelperServer(const std::string& users_file);

    // Same meaning as NtlmAcceptor::step: raw NTLMSSP messages in and out.
    NtlmAcceptor::Step step(const std::string& in, std::string* out);
    // "DOMAIN\\user" once accepted.
    const std::string& user() const { return user_; }

private:
    NtlmHelperClient helper_;
    bool first_ = true;
    std::string user_;
};
