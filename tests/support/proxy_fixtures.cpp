#include "support/proxy_fixtures.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/helper_base64.h"

namespace {

using Clock = std::chrono::steady_clock;

int elapsed_ms(Clock::time_point since) {
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

int listen_on(const char* ip, uint16_t port, uint16_t* bound) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    socklen_t len = sizeof(addr);
    if (inet_pton(AF_INET, ip, &addr.sin_addr) != 1 || bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        listen(fd, 16) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        close(fd);
        return -1;
    }
    *bound = ntohs(addr.sin_port);
    return fd;
}

// Accepts one connection, waiting at most timeout_ms; -1 when none came.
int accept_within(int listen_fd, int timeout_ms) {
    pollfd pfd{listen_fd, POLLIN, 0};
    if (poll(&pfd, 1, timeout_ms) <= 0) {
        return -1;
    }
    return accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
}

bool send_all(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Runs a program to its end; false when it could not be run or did not end
// within 5 s.
bool run_program(const std::vector<std::string>& argv, const std::string& output) {
    PeerProcess child;
    if (!child.start(argv, output)) {
        return false;
    }
    for (int i = 0; i < 500 && child.running(); ++i) {
        usleep(10000);
    }
    return !child.running();
}

bool chown_tree_to_proxy(const std::filesystem::path& dir) {
    const passwd* pw = getpwnam("proxy");
    if (pw == nullptr) {
        return false;
    }
    if (chown(dir.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
        return false;
    }
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        if (chown(entry.path().c_str(), pw->pw_uid, pw->pw_gid) != 0) {
            return false;
        }
    }
    return true;
}

}  // namespace

uint16_t free_loopback_port() {
    uint16_t port = 0;
    const int fd = listen_on("127.0.0.1", 0, &port);
    if (fd >= 0) {
        close(fd);
    }
    return port;
}

int connect_tcp(const char* ip, uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (inet_pton(AF_INET, ip, &addr.sin_addr) != 1 ||
        connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::string read_for(int fd, size_t want, int timeout_ms) {
    std::string got;
    const auto start = Clock::now();
    while (got.size() < want) {
        const int left = timeout_ms - elapsed_ms(start);
        if (left <= 0) {
            break;
        }
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, left) <= 0) {
            break;
        }
        char buf[4096];
        const ssize_t n = recv(fd, buf, std::min(sizeof(buf), want - got.size()), MSG_DONTWAIT);
        if (n == 0) {
            break;
        }
        if (n > 0) {
            got.append(buf, static_cast<size_t>(n));
        }
    }
    return got;
}

bool wait_for_listener(uint16_t port, int timeout_ms) {
    const auto start = Clock::now();
    while (elapsed_ms(start) < timeout_ms) {
        const int fd = connect_tcp("127.0.0.1", port);
        if (fd >= 0) {
            close(fd);
            return true;
        }
        usleep(50000);
    }
    return false;
}

// ------------------------------------------------------------------ EchoServer

EchoServer::EchoServer(const char* ip, uint16_t port) {
    listen_fd_ = listen_on(ip, port, &port_);
    if (listen_fd_ >= 0) {
        thread_ = std::thread([this] { run(); });
    }
}

EchoServer::~EchoServer() {
    stop_ = true;
    if (thread_.joinable()) {
        thread_.join();
    }
    if (listen_fd_ >= 0) {
        close(listen_fd_);
    }
}

void EchoServer::run() {
    std::vector<int> peers;
    while (!stop_) {
        std::vector<pollfd> fds{{listen_fd_, POLLIN, 0}};
        for (int p : peers) {
            fds.push_back({p, POLLIN, 0});
        }
        if (poll(fds.data(), fds.size(), 20) <= 0) {
            continue;
        }
        if ((fds[0].revents & POLLIN) != 0) {
            const int c = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) {
                peers.push_back(c);
                ++connections_;
            }
        }
        for (size_t i = 1; i < fds.size(); ++i) {
            if (fds[i].revents == 0) {
                continue;
            }
            char buf[4096];
            const ssize_t n = recv(fds[i].fd, buf, sizeof(buf), MSG_DONTWAIT);
            if (n > 0 && send_all(fds[i].fd, std::string(buf, static_cast<size_t>(n)))) {
                continue;
            }
            if (n == 0 || (n < 0 && errno != EAGAIN)) {
                close(fds[i].fd);
                peers.erase(std::find(peers.begin(), peers.end(), fds[i].fd));
            }
        }
    }
    for (int p : peers) {
        close(p);
    }
}

// ------------------------------------------------------------------ Tinyproxy

Tinyproxy::Tinyproxy(const TinyproxyOptions& options) {
    const auto launch_for = [&](uint16_t port) {
        std::ostringstream conf;
        conf << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 50\nAllow 127.0.0.1\n"
             << "LogLevel Info\nDisableViaHeader Yes\n";
        if (!options.user.empty()) {
            conf << "BasicAuth " << options.user << " " << options.password << "\n";
        }
        for (uint16_t p : options.connect_ports) {
            conf << "ConnectPort " << p << "\n";
        }
        return Launch{{"tinyproxy", "-d", "-c", dir_.write("tinyproxy.conf", conf.str())}, {}};
    };
    start(free_loopback_port, "tinyproxy.log", launch_for, [](uint16_t port) { return wait_for_listener(port, 5000); });
}

std::string Tinyproxy::log() const {
    return ScratchDir::read(dir_.file("tinyproxy.log"));
}

// ------------------------------------------------------------------ Squid

Squid::Squid(const SquidOptions& options) {
    const std::string d = dir_.path().string();
    std::ostringstream auth;
    if (!options.basic_users.empty()) {
        const std::string passwd = dir_.file("passwd");
        bool first = true;
        for (const auto& [user, pwd] : options.basic_users) {
            std::vector<std::string> argv{"htpasswd", "-b"};
            if (first) {
                argv.push_back("-c");
            }
            argv.insert(argv.end(), {passwd, user, pwd});
            if (!run_program(argv, dir_.file("htpasswd.log"))) {
                error_ = "htpasswd failed";
                return;
            }
            first = false;
        }
        auth << "auth_param basic program /usr/lib/squid/basic_ncsa_auth " << passwd << "\n"
             << "auth_param basic children 2\nauth_param basic realm zeltest\n";
    }
    // squid hands its environment to its helpers.
    std::vector<std::string> env;
    if (!options.ntlm_helper.empty()) {
        env.push_back("NTLM_USER_FILE=" + dir_.write("ntlm_users", options.ntlm_users));
        auth << "auth_param ntlm program " << options.ntlm_helper << "\n"
             << "auth_param ntlm children 2 startup=1 idle=1\nauth_param ntlm keep_alive on\n";
    }
    const bool needs_auth = !options.basic_users.empty() || !options.ntlm_helper.empty();
    // squid writes its files as user proxy; what root writes later, it only reads.
    if (!chown_tree_to_proxy(dir_.path())) {
        error_ = "cannot hand the squid directory to user proxy";
        return;
    }
    const auto launch_for = [&](uint16_t port) {
        std::ostringstream conf;
        conf << "http_port 127.0.0.1:" << port << "\n"
             << "pid_filename " << d << "/squid.pid\n"
             << "cache_log " << d << "/cache.log\n"
             << "access_log " << d << "/access.log\n"
             << "coredump_dir " << d << "\n"
             << "cache deny all\n"
             << "visible_hostname zeltest\n"
             << "shutdown_lifetime 0 seconds\n"
             << "pinger_enable off\n"
             << "acl loopback src 127.0.0.0/8\n"
             << auth.str();
        if (needs_auth) {
            conf << "acl authed proxy_auth REQUIRED\nhttp_access allow loopback authed\n";
        } else {
            conf << "http_access allow loopback\n";
        }
        conf << "http_access deny all\n";
        return Launch{{"squid", "-N", "-f", dir_.write("squid.conf", conf.str())}, env};
    };
    start(free_loopback_port, "squid.out", launch_for, [](uint16_t port) { return wait_for_listener(port, 15000); });
    if (!ok()) {
        error_ += cache_log();
    }
}

Squid::~Squid() {
    process_.stop(10000);
}

std::string Squid::access_log() const {
    return ScratchDir::read(dir_.file("access.log"));
}

std::string Squid::cache_log() const {
    return ScratchDir::read(dir_.file("cache.log"));
}

// ------------------------------------------------------------------ ScriptedProxy

const char* const ScriptedProxy::kClose = "\x01close\x01";

ScriptedProxy::ScriptedProxy(Handler handler, int piece_gap_ms)
    : handler_(std::move(handler)), piece_gap_ms_(piece_gap_ms) {
    listen_fd_ = listen_on("127.0.0.1", 0, &port_);
    if (listen_fd_ >= 0) {
        thread_ = std::thread([this] { run(); });
    }
}

ScriptedProxy::~ScriptedProxy() {
    stop_ = true;
    if (thread_.joinable()) {
        thread_.join();
    }
    if (listen_fd_ >= 0) {
        close(listen_fd_);
    }
}

std::vector<std::string> ScriptedProxy::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

std::string ScriptedProxy::trailing() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return trailing_;
}

void ScriptedProxy::run() {
    struct Connection {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::vector<Connection> connections;
    while (!stop_) {
        const int fd = accept_within(listen_fd_, 20);
        if (fd >= 0) {
            auto done = std::make_shared<std::atomic<bool>>(false);
            connections.push_back(Connection{std::thread([this, fd, done] {
                                                 serve(fd);
                                                 close(fd);
                                                 *done = true;
                                             }),
                                             done});
        }
        // Served connections are joined as they end, so a long run of them
        // does not pile up threads.
        for (auto it = connections.begin(); it != connections.end();) {
            if (*it->done) {
                it->thread.join();
                it = connections.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (Connection& c : connections) {
        c.thread.join();
    }
}

void ScriptedProxy::serve(int fd) {
    std::string pending;
    size_t index = 0;
    while (!stop_) {
        const size_t end = pending.find("\r\n\r\n");
        if (end != std::string::npos) {
            const std::string request = pending.substr(0, end + 4);
            pending.erase(0, end + 4);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (keep_requests_) {
                    requests_.push_back(request);
                }
                trailing_ = pending;
            }
            for (const std::string& piece : handler_(request, index++)) {
                if (piece == kClose) {
                    return;
                }
                if (!send_all(fd, piece)) {
                    return;
                }
                usleep(static_cast<useconds_t>(piece_gap_ms_) * 1000);
            }
            continue;
        }
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, 20) <= 0) {
            continue;
        }
        char buf[4096];
        const ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN)) {
            return;
        }
        if (n > 0) {
            pending.append(buf, static_cast<size_t>(n));
            std::lock_guard<std::mutex> lock(mutex_);
            trailing_ = pending;
        }
    }
}

// ------------------------------------------------------------------ NtlmHelperClient

NtlmHelperClient::NtlmHelperClient(const std::string& helper, const std::string& users_file) {
    process_.start_piped({helper}, {"NTLM_USER_FILE=" + users_file}, &io_);
}

NtlmHelperClient::~NtlmHelperClient() {
    if (io_ >= 0) {
        close(io_);
    }
}

std::string NtlmHelperClient::ask(const std::string& line, int timeout_ms) {
    const std::string request = line + "\n";
    if (io_ < 0 || !send_all(io_, request)) {
        return {};
    }
    const auto start = Clock::now();
    for (;;) {
        const size_t end = pending_.find('\n');
        if (end != std::string::npos) {
            std::string answer = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return answer;
        }
        const int left = timeout_ms - elapsed_ms(start);
        pollfd pfd{io_, POLLIN, 0};
        if (left <= 0 || poll(&pfd, 1, left) <= 0) {
            return {};
        }
        char buf[4096];
        const ssize_t n = recv(io_, buf, sizeof(buf), 0);
        if (n <= 0) {
            return {};
        }
        pending_.append(buf, static_cast<size_t>(n));
    }
}

// ------------------------------------------------------------------ NtlmHelperServer

NtlmHelperServer::NtlmHelperServer(const std::string& users_file) : helper_(ZEL_SQUID_NTLM_HELPER, users_file) {}

NtlmAcceptor::Step NtlmHelperServer::step(const std::string& in, std::string* out) {
    const std::string answer = helper_.ask((first_ ? "YR " : "KK ") + helper_base64::encode(in));
    first_ = false;
    out->clear();
    if (answer.rfind("TT ", 0) == 0) {
        *out = helper_base64::decode(answer.substr(3));
        return NtlmAcceptor::Step::Continue;
    }
    if (answer.rfind("AF ", 0) == 0) {
        user_ = answer.substr(3);
        return NtlmAcceptor::Step::Accepted;
    }
    *out = answer;
    return NtlmAcceptor::Step::Refused;
}
