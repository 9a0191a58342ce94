/*
 * Resolves host names on one worker thread that polls the c-ares sockets together with an eventfd.
 * Submit and SetServers queue commands under mutex_ and write to the eventfd; the worker takes
 * them over in TakeCommands, starts the queries and reports results through Deliver. A query stays
 * in pending_ until c-ares has called OnAnswer for it, even when ExpireOverdue has already
 * reported a time-out. Stop raises stopping_, wakes the worker and joins it, and a later command
 * starts a new one. Fork handlers give a child process a state of its own.
 */
#include "platform/dns/dns_service.h"

#include <ares.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <new>
#include <vector>

#include "platform/dns/zel_dns.h"

namespace zel_dns {

using Clock = std::chrono::steady_clock;

// c-ares holds a raw pointer to this while the query runs, so its address must not change; the
// unique_ptr in pending_ sees to that.
struct DnsService::Pending {
    DnsService* service = nullptr;
    uint64_t id = 0;
    std::string name;
    Done done;
    Clock::time_point deadline;
    bool delivered = false;
};

namespace {

// Statuses without a case, such as ARES_ESERVFAIL, become a server failure. ares_destroy ends open
// queries with ARES_EDESTRUCTION, which is how a stop reaches their callbacks.
int MapStatus(int status) {
    switch (status) {
        case ARES_SUCCESS:
            return QEB_NETB_DNS_OK;
        case ARES_ENODATA:
            return QEB_NETB_DNS_ERR_NODATA;
        case ARES_ENOTFOUND:
        case ARES_ENONAME:
            return QEB_NETB_DNS_ERR_NOTFOUND;
        case ARES_EREFUSED:
        case ARES_ECONNREFUSED:
            return QEB_NETB_DNS_ERR_REFUSED;
        case ARES_EBADNAME:
            return QEB_NETB_DNS_ERR_BADNAME;
        case ARES_ETIMEOUT:
            return QEB_NETB_DNS_ERR_TIMEOUT;
        case ARES_ENOMEM:
            return QEB_NETB_DNS_ERR_NOMEM;
        case ARES_EDESTRUCTION:
        case ARES_ECANCELLED:
            return QEB_NETB_DNS_ERR_STOPPED;
        default:
            return QEB_NETB_DNS_ERR_SERVFAIL;
    }
}

ares_channel Channel(void* c) {
    return static_cast<ares_channel>(c);
}

}  // namespace

DnsService& DnsService::Instance() {
    static DnsService service;
    return service;
}

DnsService::DnsService() {
    ares_library_init(ARES_LIB_INIT_ALL);
    // Non-blocking, so neither Wake nor the read in ProcessReady can hang. If this fails, wakeFd_
    // is negative and EnsureRunning refuses work.
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    pthread_atfork(&DnsService::BeforeFork, &DnsService::AfterForkInParent, &DnsService::AfterForkInChild);
}

// Holding mutex_ across the fork keeps other threads from being halfway through a change to queue_
// or the flags when the child's copy is made.
void DnsService::BeforeFork() {
    Instance().mutex_.lock();
}

void DnsService::AfterForkInParent() {
    Instance().mutex_.unlock();
}

// Runs with mutex_ already held from BeforeFork. servers_ is kept, so the child's own worker
// starts with the servers set in the parent.
void DnsService::AfterForkInChild() {
    DnsService& self = Instance();
    // What belonged to the parent's worker is left alone, still reachable:
    // the thread object has no thread here to join, and the queries must
    // not be answered twice.
    static auto* orphans = new std::vector<void*>;
    if (self.worker_) {
        orphans->push_back(self.worker_.release());
    }
    self.running_ = false;
    self.stopping_ = false;
    // A parent's thread waiting for a stop may be counted in it; none waits here.
    ::new (static_cast<void*>(&self.stopped_)) std::condition_variable();
    // A child forked from inside a callback would otherwise still count as the worker, and Stop
    // would return without stopping anything.
    self.workerId_.store(std::thread::id());
    self.queue_.clear();
    for (auto& [id, p] : self.pending_) {
        orphans->push_back(p.release());
    }
    self.pending_.clear();
    orphans->push_back(self.channel_);
    self.channel_ = nullptr;
    // The counter is shared with the parent: a new one keeps wake-ups apart.
    if (self.wakeFd_ >= 0) {
        close(self.wakeFd_);
    }
    self.wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    self.mutex_.unlock();
}

DnsService::~DnsService() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // From here on EnsureRunning refuses, so a concurrent Submit cannot start a new worker
        // once Stop has joined the last one.
        final_ = true;
        // exit() called from inside a callback: the worker cannot join
        // itself, and it ends with the process anyway.
        if (OnWorker() && worker_) {
            worker_->detach();
        }
    }
    Stop();
    if (wakeFd_ >= 0) {
        close(wakeFd_);
    }
}

bool DnsService::OnWorker() const {
    return std::this_thread::get_id() == workerId_.load();
}

// Starts the worker on first use and again after a stop. The caller holds mutex_ and Run locks it
// first, so workerId_ is stored before the new thread can run a callback.
bool DnsService::EnsureRunning() {
    if (final_ || stopping_ || wakeFd_ < 0) {
        return false;
    }
    if (!running_) {
        try {
            worker_ = std::make_unique<std::thread>([this] { Run(); });
        } catch (const std::system_error&) {
            return false;
        }
        workerId_.store(worker_->get_id());
        running_ = true;
    }
    return true;
}

// The counter stays readable until it is read, so a wake that lands between TakeCommands and poll
// is not lost: poll returns at once.
void DnsService::Wake() {
    uint64_t one = 1;
    ssize_t n = write(wakeFd_, &one, sizeof one);
    (void)n;  // a full counter already means "wake up"
}

int DnsService::Submit(const char* name, uint32_t timeoutMs, Done done) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!EnsureRunning()) {
            return QEB_NETB_DNS_ERR_STOPPED;
        }
        Command cmd;
        cmd.name = name;
        cmd.timeoutMs = timeoutMs;
        cmd.done = std::move(done);
        queue_.push_back(std::move(cmd));
    }
    Wake();
    return QEB_NETB_DNS_OK;
}

int DnsService::SetServers(const std::string& servers) {
    // The worker itself produces the answer, so waiting for it on that thread would never end.
    if (OnWorker()) {
        return QEB_NETB_DNS_ERR_CALLBACK;
    }
    auto result = std::make_shared<std::promise<int>>();
    std::future<int> answer = result->get_future();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!EnsureRunning()) {
            return QEB_NETB_DNS_ERR_STOPPED;
        }
        Command cmd;
        cmd.servers = servers;
        cmd.serversDone = [result](int rc) { result->set_value(rc); };
        queue_.push_back(std::move(cmd));
    }
    Wake();
    return answer.get();
}

void DnsService::Stop() {
    if (OnWorker()) {
        return;  // the worker cannot join itself
    }
    std::unique_ptr<std::thread> worker;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!running_) {
            return;
        }
        if (stopping_) {
            // Another thread holds the worker and joins it; this stop too
            // returns only once the pending queries have had their callbacks.
            const uint64_t ticket = stopsDone_;
            // Counts stops instead of watching stopping_: with stopsDone_ at 4 the wait ends at 5,
            // even if a new worker is already being stopped by the time this thread wakes.
            stopped_.wait(lock, [&] { return stopsDone_ != ticket; });
            return;
        }
        stopping_ = true;
        worker = std::move(worker_);
    }
    Wake();
    // Joined without mutex_, which the worker needs in TakeCommands and in callbacks that call
    // Submit. Until the flags are cleared below, EnsureRunning turns new commands away.
    worker->join();
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
    stopping_ = false;
    workerId_.store(std::thread::id());
    ++stopsDone_;
    stopped_.notify_all();
}

// Queries that have already been reported as timed out do not block the change. A rejected list
// leaves the old channel and servers_ as they were.
int DnsService::ApplyServers(const std::string& servers) {
    for (const auto& [id, p] : pending_) {
        if (!p->delivered) {
            return QEB_NETB_DNS_ERR_BUSY;
        }
    }
    // The resolver takes no new servers while it still runs attempts that
    // have timed out here: a new channel drops them.
    void* fresh = NewChannel(servers);
    if (fresh == nullptr) {
        return QEB_NETB_DNS_ERR_BADARG;
    }
    if (channel_ != nullptr) {
        // Ends the timed-out attempts through OnAnswer, which erases their entries, so this must
        // not be done inside a loop over pending_.
        ares_destroy(Channel(channel_));
    }
    channel_ = fresh;
    std::lock_guard<std::mutex> lock(mutex_);
    servers_ = servers;
    return QEB_NETB_DNS_OK;
}

// An empty list keeps the servers c-ares took from the system configuration. The options here
// steer c-ares's own retries; the caller's limit is the deadline in Pending.
void* DnsService::NewChannel(const std::string& servers) {
    ares_options opts{};
    opts.timeout = 1000;
    opts.tries = 3;
    ares_channel channel = nullptr;
    if (ares_init_options(&channel, &opts, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES) != ARES_SUCCESS) {
        return nullptr;
    }
    if (!servers.empty() && ares_set_servers_ports_csv(channel, servers.c_str()) != ARES_SUCCESS) {
        ares_destroy(channel);
        return nullptr;
    }
    return channel;
}

void DnsService::StartQuery(Command& cmd) {
    auto p = std::make_unique<Pending>();
    p->service = this;
    p->id = nextId_++;
    p->name = std::move(cmd.name);
    p->done = std::move(cmd.done);
    p->deadline = Clock::now() + std::chrono::milliseconds(cmd.timeoutMs);
    Pending* raw = p.get();
    if (channel_ == nullptr) {
        Deliver(*raw, QEB_NETB_DNS_ERR_NOMEM, nullptr, 0, 0);
        return;
    }
    // Must come before ares_getaddrinfo: an immediate answer runs OnAnswer inside that call, which
    // erases the entry and frees raw. For the same reason raw is not used afterwards.
    pending_.emplace(raw->id, std::move(p));
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_INET;
    hints.ai_flags = ARES_AI_NOSORT;
    // May answer at once (numeric names, the hosts file); this runs on the
    // worker either way.
    ares_getaddrinfo(Channel(channel_), raw->name.c_str(), nullptr, &hints, &DnsService::OnAnswer, raw);
}

// The delivered flag is set before the callback runs, so an OnAnswer that follows a time-out does
// nothing here. Call it without mutex_, since the callback may call Submit, which locks it. A null
// answer is replaced by the lone type word.
void DnsService::Deliver(Pending& p, int result, const uint32_t* answer, int count, int ttl) {
    if (p.delivered) {
        return;
    }
    p.delivered = true;
    const uint32_t none[1] = {QEB_NETB_DNS_IPV4};
    Done done = std::move(p.done);
    if (done) {
        done(result, p.name.c_str(), answer != nullptr ? answer : none, count, ttl);
    }
}

// Runs on the worker, inside a c-ares call. Two IPv4 nodes give the type word plus two addresses
// and a count of 2, with the ttl of the first. A successful result without such a node becomes
// QEB_NETB_DNS_ERR_NODATA.
void DnsService::OnAnswer(void* arg, int status, int /*timeouts*/, ::ares_addrinfo* result) {
    auto* p = static_cast<Pending*>(arg);
    DnsService* self = p->service;
    std::vector<uint32_t> words{QEB_NETB_DNS_IPV4};
    int ttl = 0;
    int rc = MapStatus(status);
    if (status == ARES_SUCCESS && result != nullptr) {
        for (ares_addrinfo_node* n = result->nodes; n != nullptr; n = n->ai_next) {
            if (n->ai_family == AF_INET && n->ai_addr != nullptr) {
                if (words.size() == 1) {
                    ttl = n->ai_ttl;
                }
                words.push_back(reinterpret_cast<const sockaddr_in*>(n->ai_addr)->sin_addr.s_addr);
            }
        }
        if (words.size() == 1) {
            rc = QEB_NETB_DNS_ERR_NODATA;
        }
    }
    if (result != nullptr) {
        ares_freeaddrinfo(result);
    }
    self->Deliver(*p, rc, words.data(), static_cast<int>(words.size() - 1), ttl);
    // Comes last because it frees p, whose name Deliver passes to the callback.
    self->pending_.erase(p->id);
}

// Expired entries stay in the map, as c-ares still points to them. With 250 ms and 40 ms left on
// two queries it returns 40; 2300 ms is capped at 1000.
int DnsService::ExpireOverdue(Clock::time_point now) {
    int next = -1;
    for (auto& [id, p] : pending_) {
        if (p->delivered) {
            continue;
        }
        if (p->deadline <= now) {
            // The resolver's own attempt runs on and ends in OnAnswer, which
            // then finds the query already answered.
            Deliver(*p, QEB_NETB_DNS_ERR_TIMEOUT, nullptr, 0, 0);
            continue;
        }
        // Rounded up: 0.4 ms left becomes 1, where 0 would make poll spin until the deadline.
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(p->deadline - now).count();
        int left = static_cast<int>(std::min<int64_t>(ms, 1000));
        next = next < 0 ? left : std::min(next, left);
    }
    return next;
}

// Takes the queue and reads stopping_ under one lock. EnsureRunning accepts nothing once that flag
// is set, so the pass that sees it holds the last commands, and each of them is still answered.
bool DnsService::TakeCommands() {
    std::deque<Command> commands;
    bool stop = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        commands.swap(queue_);
        stop = stopping_;
    }
    for (auto& cmd : commands) {
        if (cmd.serversDone) {
            cmd.serversDone(stop ? QEB_NETB_DNS_ERR_STOPPED : ApplyServers(cmd.servers));
        } else if (stop) {
            Pending p;
            p.name = std::move(cmd.name);
            p.done = std::move(cmd.done);
            Deliver(p, QEB_NETB_DNS_ERR_STOPPED, nullptr, 0, 0);
        } else {
            StartQuery(cmd);
        }
    }
    return !stop;
}

int DnsService::BuildPollSet(std::vector<pollfd>& fds) {
    fds.assign(1, pollfd{wakeFd_, POLLIN, 0});
    int timeout = ExpireOverdue(Clock::now());
    if (channel_ != nullptr) {
        ares_socket_t socks[ARES_GETSOCK_MAXNUM];
        int bits = ares_getsock(Channel(channel_), socks, ARES_GETSOCK_MAXNUM);
        for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
            short ev = 0;
            ev |= ARES_GETSOCK_READABLE(bits, i) ? POLLIN : 0;
            ev |= ARES_GETSOCK_WRITABLE(bits, i) ? POLLOUT : 0;
            if (ev != 0) {
                fds.push_back({socks[i], ev, 0});
            }
        }
        timeval maxTv{1, 0};
        timeval tv{};
        if (timeval* t = ares_timeout(Channel(channel_), &maxTv, &tv)) {
            // Rounded up as well: 1500 microseconds give 2 ms, so poll does not return just before
            // c-ares has something due.
            int aresMs = static_cast<int>(t->tv_sec * 1000 + (t->tv_usec + 999) / 1000);
            timeout = timeout < 0 ? aresMs : std::min(timeout, aresMs);
        }
    }
    return timeout < 0 ? 1000 : timeout;
}

void DnsService::ProcessReady(const std::vector<pollfd>& fds) {
    // Drained before the next TakeCommands, so a command queued after that swap leaves a fresh
    // count and wakes the next poll.
    if (fds[0].revents & POLLIN) {
        uint64_t drained = 0;
        ssize_t n = read(wakeFd_, &drained, sizeof drained);
        (void)n;
    }
    if (channel_ == nullptr) {
        return;
    }
    bool any = false;
    for (size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents != 0) {
            any = true;
            // An error or hang-up counts as readable, so that c-ares reads the socket and finds
            // the failure itself.
            bool r = fds[i].revents & (POLLIN | POLLERR | POLLHUP);
            bool w = fds[i].revents & POLLOUT;
            ares_process_fd(Channel(channel_), r ? fds[i].fd : ARES_SOCKET_BAD, w ? fds[i].fd : ARES_SOCKET_BAD);
        }
    }
    if (!any) {
        // Lets the resolver retry or time out its own attempts.
        ares_process_fd(Channel(channel_), ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    }
}

void DnsService::FinishAsStopped() {
    // Every query still running ends here, through OnAnswer, as stopped.
    if (channel_ != nullptr) {
        ares_destroy(Channel(channel_));
        channel_ = nullptr;
    }
    for (auto& [id, p] : pending_) {
        Deliver(*p, QEB_NETB_DNS_ERR_STOPPED, nullptr, 0, 0);
    }
    pending_.clear();
}

// A null channel does not end the loop: queries are answered with QEB_NETB_DNS_ERR_NOMEM until a
// server change brings a working one.
void DnsService::Run() {
    std::string servers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        servers = servers_;
    }
    channel_ = NewChannel(servers);
    std::vector<pollfd> fds;
    while (TakeCommands()) {
        const int timeout = BuildPollSet(fds);
        // A failed or interrupted poll leaves every revents 0: the resolver
        // is then given its time-out turn in ProcessReady.
        poll(fds.data(), fds.size(), timeout);
        ProcessReady(fds);
        // Done after ProcessReady, so an answer read in this pass wins over a deadline that passed
        // during the poll.
        ExpireOverdue(Clock::now());
    }
    FinishAsStopped();
}

}  // namespace zel_dns
