#include "support/delay_relay.h"

#include <arpa/inet.h>
#include <linux/netfilter.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

extern "C" {
#include <libnetfilter_queue/libnetfilter_queue.h>
}

#include "support/netns_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in make_addr(const std::string& ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    return a;
}

// Binds fd to ip and a free port; the port, 0 on failure.
uint16_t bind_any(int fd, const std::string& ip) {
    sockaddr_in a = make_addr(ip, 0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 0;
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// recvfrom that also gives the kernel's receive stamp of the datagram (the
// time of the read when the socket gave none).
ssize_t recv_stamped(int fd, uint8_t* buf, size_t cap, sockaddr_in& from, timespec& arrival) {
    iovec iov{buf, cap};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
    if (n < 0) return n;
    clock_gettime(CLOCK_REALTIME, &arrival);
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
            std::memcpy(&arrival, CMSG_DATA(c), sizeof arrival);
        }
    }
    return n;
}

// Whole milliseconds to wait, held to 0..20: 300 ms left gives 20, 7.4 ms gives 7, an overdue item
// 0. The upper bound gets stop_ checked often. Rounding down can end a poll just before the item
// is due; the loop then simply goes round again.
int ms_until(Clock::time_point due) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 20));
}

}  // namespace

// ------------------------------------------------------------------ UDP

UdpDelayRelay::UdpDelayRelay(const std::string& listen_ip, const std::string& target_ip, uint16_t target_port,
                             RelayOptions options, SocketMaker make_socket)
    : target_ip_(target_ip),
      target_port_(target_port),
      options_(std::move(options)),
      make_socket_(std::move(make_socket)),
      rng_(options_.seed) {
    const int fd = open_socket(SOCK_DGRAM);
    if (fd < 0) return;
    port_ = bind_any(fd, listen_ip);
    if (port_ == 0) {
        ::close(fd);
        return;
    }
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    listen_fd_ = fd;
    thread_ = std::thread([this] { run(); });
}

UdpDelayRelay::~UdpDelayRelay() {
    stop_.store(true);
    // Join before closing: run() uses these sockets and maps. Datagrams still pending are
    // discarded unsent.
    if (thread_.joinable()) thread_.join();
    for (auto& [client, fd] : upstream_) ::close(fd);
    if (listen_fd_ >= 0) ::close(listen_fd_);
}

int UdpDelayRelay::open_socket(int type) const {
    const int fd = make_socket_ ? make_socket_(AF_INET, type, 0) : ::socket(AF_INET, type, 0);
    if (fd >= 0 && options_.recv_buffer > 0) {
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &options_.recv_buffer, sizeof options_.recv_buffer);
    }
    return fd;
}

int UdpDelayRelay::upstream_for(const std::vector<uint8_t>& client) {
    auto it = upstream_.find(client);
    if (it != upstream_.end()) return it->second;
    const int fd = open_socket(SOCK_DGRAM);
    if (fd < 0) return -1;
    const sockaddr_in target = make_addr(target_ip_, target_port_);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
        ::close(fd);
        return -1;
    }
    upstream_[client] = fd;
    client_of_[fd] = client;
    return fd;
}

Clock::time_point UdpDelayRelay::due_time() {
    int ms = options_.delay_ms;
    if (options_.jitter_ms > 0) ms += std::uniform_int_distribution<int>(0, options_.jitter_ms)(rng_);
    return Clock::now() + std::chrono::milliseconds(ms);
}

void UdpDelayRelay::take_datagrams(int fd) {
    uint8_t* buf = buf_.data();
    for (;;) {
        sockaddr_in from{};
        timespec arrival{};
        const ssize_t n = recv_stamped(fd, buf, buf_.size(), from, arrival);
        if (n < 0) return;
        Pending item{-1, false, {}, {buf, buf + n}};
        if (fd == listen_fd_) {
            ++received_;
            if (options_.drop_every_nth > 0 && received_ % static_cast<size_t>(options_.drop_every_nth) == 0) {
                ++dropped_;
                continue;
            }
            item.client.assign(reinterpret_cast<uint8_t*>(&from), reinterpret_cast<uint8_t*>(&from) + sizeof from);
            item.fd = upstream_for(item.client);
            if (item.fd < 0) continue;
            if (options_.on_client_datagram) options_.on_client_datagram(from, buf, static_cast<size_t>(n), arrival);
        } else {
            item.fd = listen_fd_;
            item.to_client = true;
            item.client = client_of_[fd];
        }
        pending_.emplace(due_time(), std::move(item));
    }
}

void UdpDelayRelay::send_due() {
    while (!pending_.empty() && pending_.begin()->first <= Clock::now()) {
        const Pending& item = pending_.begin()->second;
        if (item.to_client) {
            ::sendto(item.fd, item.bytes.data(), item.bytes.size(), 0,
                     reinterpret_cast<const sockaddr*>(item.client.data()), static_cast<socklen_t>(item.client.size()));
            ++to_client_;
        } else {
            ::send(item.fd, item.bytes.data(), item.bytes.size(), 0);
        }
        ++forwarded_;
        pending_.erase(pending_.begin());
    }
}

void UdpDelayRelay::run() {
    while (!stop_.load()) {
        std::vector<pollfd> fds{{listen_fd_, POLLIN, 0}};
        for (auto& [fd, client] : client_of_) fds.push_back({fd, POLLIN, 0});
        const int wait = pending_.empty() ? 20 : ms_until(pending_.begin()->first);
        if (::poll(fds.data(), fds.size(), wait) > 0) {
            for (const pollfd& p : fds) {
                if ((p.revents & POLLIN) != 0) take_datagrams(p.fd);
            }
        }
        send_due();
    }
}

// ------------------------------------------------------------------ NFQUEUE

namespace {

// Called from nfq_handle_packet() on the thread of run(), which is why on_packet() can append to
// held_ without a lock. The id arrives in network byte order.
int on_queued_packet(nfq_q_handle* /*qh*/, nfgenmsg* /*msg*/, nfq_data* data, void* self) {
    const nfqnl_msg_packet_hdr* hdr = nfq_get_msg_packet_hdr(data);
    if (hdr != nullptr) static_cast<NfqueueDelay*>(self)->on_packet(ntohl(hdr->packet_id));
    return 0;
}

}  // namespace

NfqueueDelay::NfqueueDelay(const NetnsFixture* ns, uint16_t queue, int delay_ms, int drop_every_nth)
    : queue_(queue), delay_ms_(delay_ms), drop_every_nth_(drop_every_nth) {
    thread_ = std::thread([this, ns] { run(ns); });
    // Waits up to 500 times 10 ms, so 5 s, for run() to report success or failure.
    for (int i = 0; i < 500 && ready_.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

NfqueueDelay::~NfqueueDelay() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
}

void NfqueueDelay::on_packet(uint32_t id) {
    held_.emplace_back(Clock::now() + std::chrono::milliseconds(delay_ms_), id);
}

void NfqueueDelay::run(const NetnsFixture* ns) {
    // Moves this thread alone, and must come before nfq_open(): a netlink socket belongs to the
    // namespace it was opened in.
    if (ns != nullptr && !ns->enter()) {
        ready_.store(-1);
        return;
    }
    nfq_handle* h = nfq_open();
    nfq_q_handle* qh = h != nullptr ? nfq_create_queue(h, queue_, &on_queued_packet, this) : nullptr;
    // Metadata is enough, since a verdict needs just the packet id.
    if (qh == nullptr || nfq_set_mode(qh, NFQNL_COPY_META, 0) < 0) {
        if (qh != nullptr) nfq_destroy_queue(qh);
        if (h != nullptr) nfq_close(h);
        ready_.store(-1);
        return;
    }
    const int fd = nfq_fd(h);
    ready_.store(1);
    alignas(8) char buf[65536];
    size_t seen = 0;
    while (!stop_.load()) {
        pollfd p{fd, POLLIN, 0};
        const int wait = held_.empty() ? 20 : ms_until(held_.front().first);
        if (::poll(&p, 1, wait) > 0) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) nfq_handle_packet(h, buf, static_cast<int>(n));
        }
        while (!held_.empty() && held_.front().first <= Clock::now()) {
            ++seen;
            // Counted as packets leave, so a packet to be dropped is still held for the full delay
            // first. packets_ includes the dropped ones.
            const bool drop = drop_every_nth_ > 0 && seen % static_cast<size_t>(drop_every_nth_) == 0;
            nfq_set_verdict(qh, held_.front().second, drop ? NF_DROP : NF_ACCEPT, 0, nullptr);
            ++packets_;
            if (drop) ++dropped_;
            held_.pop_front();
        }
    }
    // Packets still held at the stop pass at once, uncounted. The verdicts go through qh, so this
    // comes before the queue is destroyed.
    for (const auto& [due, id] : held_) nfq_set_verdict(qh, id, NF_ACCEPT, 0, nullptr);
    held_.clear();
    nfq_destroy_queue(qh);
    nfq_close(h);
}
