// A network namespace made for one test and deleted with it, joined to this
// one by a veth pair: this side has 10.213.N.1/24, the namespace side
// 10.213.N.2/24, with N held under a lock file so that tests running in
// parallel never share a subnet, a namespace or an interface name. Needs root.
//
// Commands run inside with exec(); sockets made with socket_in() live in
// the namespace and can be used from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

class NetnsFixture {
public:
    NetnsFixture();
    ~NetnsFixture();
    NetnsFixture(const NetnsFixture&) = delete;
    NetnsFixture& operator=(const NetnsFixture&) = delete;

    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }
    const std::string& name() const { return name_; }
    // Dotted addresses of this side and of the namespace side.
    const std::string& host_ip() const { return host_ip_; }
    const std::string& peer_ip() const { return peer_ip_; }
    // The namespace side's address in network byte order.
    uint32_t peer_addr() const;

    // Runs command with sh -c inside the namespace; its exit status, -1 when
    // it could not be run.
    int exec(const std::string& command) const;
    // A socket made inside the namespace, -1 on failure.
    int socket_in(int domain, int type, int protocol) const;
    // A thread that runs fn inside the namespace.
    std::thread thread_in(std::function<void()> fn) const;
    // Moves the calling thread into the namespace; false on failure.
    bool enter() const;

private:
    bool create();

    int lock_fd_ = -1;
    int index_ = -1;
    std::string name_;
    std::string host_if_;
    std::string peer_if_;
    std::string host_ip_;
    std::string peer_ip_;
    bool ok_ = false;
    std::string error_;
};

// Runs argv (argv[0] looked up in PATH) with its output discarded; its exit
// status, -1 when it could not be run.
int run_command(const std::vector<std::string>& argv);
