// A peer program that a test starts on loopback (dnsmasq, coturn, ...):
// started with its output in a file, stopped with SIGTERM (then SIGKILL)
// and reaped when the object goes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

class PeerProcess {
public:
    PeerProcess() = default;
    ~PeerProcess() { stop(); }
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    // argv[0] is looked up in PATH; env ("NAME=value") is set in the
    // program's environment. False when the program could not be run.
    bool start(const std::vector<std::string>& argv, const std::string& outputFile,
               const std::vector<std::string>& env = {});
    // As start(), with the program's standard input and output on *io, a
    // socket the caller then owns (its standard error stays this process's).
    // A socket rather than pipes: writing to a program that has died fails
    // instead of raising SIGPIPE in the test.
    bool start_piped(const std::vector<std::string>& argv, const std::vector<std::string>& env, int* io);
    // False once the program has exited (it is then reaped).
    bool running();
    void stop(int graceMs = 3000);

private:
    // childIo >= 0: the program's standard input and output; otherwise both
    // of its outputs go to outputFile.
    bool launch(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                const std::string& outputFile, int childIo);

    pid_t pid_ = -1;
};

// A UDP port on 127.0.0.1 that was free at the time of the call.
uint16_t free_udp_port();
// Sends request to 127.0.0.1:port every 100 ms until a datagram comes back
// for which accept(reply) is true, or timeoutMs passes (or alive() turns
// false). True when such a reply came.
bool udp_wait_for_reply(uint16_t port, const std::vector<uint8_t>& request,
                        bool (*accept)(const std::vector<uint8_t>& request, const std::vector<uint8_t>& reply),
                        int timeoutMs, PeerProcess* alive);

// A UDP socket on 127.0.0.1 that takes datagrams and never answers: a
// server that has gone silent.
class SilentUdpPeer {
public:
    SilentUdpPeer();
    ~SilentUdpPeer();
    SilentUdpPeer(const SilentUdpPeer&) = delete;
    SilentUdpPeer& operator=(const SilentUdpPeer&) = delete;

    bool ok() const { return fd_ >= 0; }
    uint16_t port() const { return port_; }
    // Datagrams that arrived since the last call.
    int drain();

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};
