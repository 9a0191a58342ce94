/*
 * Gives a test its own network namespace, joined to the host by a veth pair. The constructor
 * claims a numbered slot through a file lock, derives all names and addresses from the number, and
 * create() builds them with the ip tool. Code gets inside through enter(), which thread_in() and
 * socket_in() build on, or as a shell command through exec(). The destructor takes the links down
 * and gives up the slot last.
 */
#include "support/netns_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace {

constexpr const char* kLockDir = "/tmp/zel_netns_locks";
constexpr int kFirstIndex = 1;
// The index becomes the third part of an IPv4 address, so it must not exceed 255.
constexpr int kLastIndex = 250;

}  // namespace

// Runs a program with its output discarded and returns its exit status, or -1 if it could not be
// started or was ended by a signal. argv must name at least the program.
int run_command(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

NetnsFixture::NetnsFixture() {
    mkdir(kLockDir, 0777);
    for (int i = kFirstIndex; i <= kLastIndex && lock_fd_ < 0; ++i) {
        const std::string path = std::string(kLockDir) + "/" + std::to_string(i) + ".lock";
        // Close-on-exec keeps the lock out of the programs run here; a child that inherited the
        // descriptor would hold the slot as well.
        const int fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666);
        if (fd < 0) continue;
        // Does not wait: a slot in use is passed over. The kernel drops the lock when its holder
        // dies, so a crash frees the slot although the file remains.
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            lock_fd_ = fd;
            index_ = i;
        } else {
            ::close(fd);
        }
    }
    if (lock_fd_ < 0) {
        error_ = "no free namespace slot";
        return;
    }
    name_ = "zelns" + std::to_string(index_);
    host_if_ = "zv" + std::to_string(index_) + "a";
    peer_if_ = "zv" + std::to_string(index_) + "b";
    host_ip_ = "10.213." + std::to_string(index_) + ".1";
    peer_ip_ = "10.213." + std::to_string(index_) + ".2";
    ok_ = create();
}

bool NetnsFixture::create() {
    // Whatever a crashed test left under this slot goes first.
    run_command({"ip", "netns", "del", name_});
    run_command({"ip", "link", "del", host_if_});
    // The order matters: the namespace must exist before the peer end moves into it, and the peer
    // gets its address after the move, because moving an interface clears its addresses.
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "netns", "add", name_},
        {"ip", "link", "add", host_if_, "type", "veth", "peer", "name", peer_if_},
        {"ip", "link", "set", peer_if_, "netns", name_},
        {"ip", "addr", "add", host_ip_ + "/24", "dev", host_if_},
        {"ip", "link", "set", host_if_, "up"},
        {"ip", "-n", name_, "addr", "add", peer_ip_ + "/24", "dev", peer_if_},
        {"ip", "-n", name_, "link", "set", peer_if_, "up"},
        {"ip", "-n", name_, "link", "set", "lo", "up"},
    };
    for (const auto& step : steps) {
        if (run_command(step) != 0) {
            error_ = "failed:";
            for (const auto& a : step) error_ += " " + a;
            return false;
        }
    }
    return true;
}

NetnsFixture::~NetnsFixture() {
    // An empty name means that no slot was won, so there is nothing to remove.
    if (!name_.empty()) {
        // The veth pair goes with the namespace.
        run_command({"ip", "netns", "del", name_});
        run_command({"ip", "link", "del", host_if_});
    }
    // Released last, so that no other test takes the slot during the teardown.
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

uint32_t NetnsFixture::peer_addr() const {
    in_addr a{};
    inet_pton(AF_INET, peer_ip_.c_str(), &a);
    // In network byte order, as inet_pton() stores it.
    return a.s_addr;
}

int NetnsFixture::exec(const std::string& command) const {
    return run_command({"ip", "netns", "exec", name_, "sh", "-c", command});
}

// Switches the calling thread alone and offers no way back, so use a thread that can stay there.
bool NetnsFixture::enter() const {
    const std::string path = "/var/run/netns/" + name_;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool entered = setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    return entered;
}

std::thread NetnsFixture::thread_in(std::function<void()> fn) const {
    // The fixture must outlive the thread. If entering fails, fn is not run.
    return std::thread([this, fn = std::move(fn)] {
        if (enter()) fn();
    });
}

// A socket stays in the namespace it was made in, so a short-lived thread makes it and any thread
// can use it afterwards. The result is -1 if entering or socket() failed.
int NetnsFixture::socket_in(int domain, int type, int protocol) const {
    int fd = -1;
    std::thread t = thread_in([&] { fd = ::socket(domain, type, protocol); });
    t.join();
    return fd;
}
