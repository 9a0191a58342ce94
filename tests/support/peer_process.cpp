#include "support/peer_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

extern char** environ;

namespace {

sockaddr_in Loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// argv-style pointers into strings, ending in NULL.
std::vector<char*> Pointers(const std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (const auto& s : strings) {
        out.push_back(const_cast<char*>(s.c_str()));
    }
    out.push_back(nullptr);
    return out;
}

// This process's environment with the entries of env set over it.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& env) {
    std::vector<std::string> out;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('=') + 1);
        const bool replaced = std::any_of(
            env.begin(), env.end(), [&name](const std::string& set) { return set.compare(0, name.size(), name) == 0; });
        if (!replaced) {
            out.push_back(entry);
        }
    }
    out.insert(out.end(), env.begin(), env.end());
    return out;
}

}  // namespace

bool PeerProcess::start(const std::vector<std::string>& argv, const std::string& outputFile,
                        const std::vector<std::string>& env) {
    return launch(argv, env, outputFile, -1);
}

bool PeerProcess::start_piped(const std::vector<std::string>& argv, const std::vector<std::string>& env, int* io) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        return false;
    }
    const bool started = launch(argv, env, std::string(), ends[1]);
    // The child has its own copies as descriptors 0 and 1. Were this one left open, the caller
    // would not see end of file when the program goes.
    close(ends[1]);
    if (!started) {
        close(ends[0]);
        return false;
    }
    *io = ends[0];
    return true;
}

bool PeerProcess::launch(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         const std::string& outputFile, int childIo) {
    // One object holds one child, so an earlier one is stopped and reaped before pid_ is
    // overwritten.
    stop();
    if (argv.empty()) {
        return false;
    }
    // Everything the child needs is made before the fork: after it, in a
    // threaded test, only async-signal-safe calls are sound.
    std::vector<char*> args = Pointers(argv);
    // envp points into these strings, so the vector has to live until the exec.
    const std::vector<std::string> environment = ChildEnvironment(env);
    std::vector<char*> envp = Pointers(environment);
    int errPipe[2];
    // Close-on-exec turns the pipe into a signal: a successful exec closes the child's write end
    // and the parent reads end of file, while a failed one sends a byte.
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
        return false;
    }
    pid_t pid = fork();
    if (pid < 0) {
        close(errPipe[0]);
        close(errPipe[1]);
        return false;
    }
    if (pid == 0) {
        if (childIo >= 0) {
            // dup2 leaves close-on-exec off on the copies, so 0 and 1 survive the exec while
            // childIo itself is closed by it.
            dup2(childIo, 0);
            dup2(childIo, 1);
        } else {
            int out = open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (out >= 0) {
                dup2(out, 1);
                dup2(out, 2);
            }
            int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (devnull >= 0) {
                dup2(devnull, 0);
            }
        }
        // Its own process group, so that stop() reaches helpers it forks.
        setpgid(0, 0);
        execvpe(args[0], args.data(), envp.data());
        char failed = 1;
        ssize_t n = write(errPipe[1], &failed, 1);
        (void)n;
        // _exit skips the exit handlers and stdio buffers copied from the test process, which must
        // not run or be flushed a second time here.
        _exit(127);
    }
    // The parent's write end has to go first, or the read below would never reach end of file.
    close(errPipe[1]);
    char failed = 0;
    ssize_t n = read(errPipe[0], &failed, 1);  // EOF once exec succeeded
    close(errPipe[0]);
    pid_ = pid;
    if (n == 1) {
        // The child is on its way out with status 127; stop() reaps it and sets pid_ back to -1.
        stop();
        return false;
    }
    return true;
}

bool PeerProcess::running() {
    if (pid_ < 0) {
        return false;
    }
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        // Once reaped, the pid can be given to another process, so it is forgotten at once and a
        // later stop() does nothing.
        pid_ = -1;
        return false;
    }
    return true;
}

void PeerProcess::stop(int graceMs) {
    if (pid_ < 0) {
        return;
    }
    // The group signal reaches helpers the program forked; the one to the pid itself covers a
    // child whose group was not set up.
    kill(-pid_, SIGTERM);
    kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(graceMs);
    int status = 0;
    // Zero means still running. Both a reaped child and a waitpid error end the loop.
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(-pid_, SIGKILL);
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
}

uint16_t free_udp_port() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return 0;
    }
    // Port 0 lets the kernel choose, and getsockname() then tells which port it was. 0 is returned
    // on failure.
    sockaddr_in a = Loopback(0);
    socklen_t len = sizeof a;
    uint16_t port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
        port = ntohs(a.sin_port);
    }
    close(fd);
    return port;
}

bool udp_wait_for_reply(uint16_t port, const std::vector<uint8_t>& request,
                        bool (*accept)(const std::vector<uint8_t>&, const std::vector<uint8_t>&), int timeoutMs,
                        PeerProcess* alive) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in to = Loopback(port);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    bool ok = false;
    while (!ok && std::chrono::steady_clock::now() < deadline && (alive == nullptr || alive->running())) {
        // Sent anew each round, because a datagram that arrives before the program has bound its
        // port is lost. Silence costs 100 ms per round; a reply that accept() turns down leads to
        // the next send at once.
        sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) == 1) {
            std::vector<uint8_t> reply(2048);
            ssize_t n = recv(fd, reply.data(), reply.size(), 0);
            if (n > 0) {
                reply.resize(static_cast<size_t>(n));
                ok = accept(request, reply);
            }
        }
    }
    close(fd);
    return ok;
}

SilentUdpPeer::SilentUdpPeer() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) {
        return;
    }
    sockaddr_in a = Loopback(0);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        close(fd_);
        fd_ = -1;
        return;
    }
    port_ = ntohs(a.sin_port);
}

SilentUdpPeer::~SilentUdpPeer() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

int SilentUdpPeer::drain() {
    int n = 0;
    char buf[2048];
    // The socket is non-blocking, so an empty queue makes recv fail and ends the loop. An empty
    // datagram returns 0 and is still counted.
    while (fd_ >= 0 && recv(fd_, buf, sizeof buf, 0) >= 0) {
        ++n;
    }
    return n;
}
