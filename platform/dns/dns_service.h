// The resolver worker behind zel_dns.h: one thread owns the c-ares channel,
// takes queries and server changes from a queue, and delivers every answer.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct ares_addrinfo;
struct pollfd;

namespace zel_dns {

// result, host, answer words (type then addresses), address count, ttl.
using Done = std::function<void(int, const char*, const uint32_t*, int, int)>;

class DnsService {
public:
    static DnsService& Instance();
    ~DnsService();
    DnsService(const DnsService&) = delete;
    DnsService& operator=(const DnsService&) = delete;

    // Queues a query; 0 when accepted (done will run exactly once, on the
    // worker), else an error and done never runs.
    int Submit(const char* name, uint32_t timeoutMs, Done done);
    int SetServers(const std::string& servers);
    void Stop();
    bool OnWorker() const;

private:
    struct Pending;
    struct Command {
        std::string name;
        uint32_t timeoutMs = 0;
        Done done;
        // Server change instead of a query when set: it receives the
        // change's result.
        std::function<void(int)> serversDone;
        std::string servers;
    };

    DnsService();
    bool EnsureRunning();  // with mutex_ held
    // The worker's loop, one call per phase.
    void Run();
    bool TakeCommands();                         // false once stopping
    int BuildPollSet(std::vector<pollfd>& fds);  // the wake fd first; the poll's time-out in ms
    void ProcessReady(const std::vector<pollfd>& fds);
    void FinishAsStopped();
    void StartQuery(Command& cmd);
    int ApplyServers(const std::string& servers);
    static void* NewChannel(const std::string& servers);
    void Deliver(Pending& p, int result, const uint32_t* answer, int count, int ttl);
    int ExpireOverdue(std::chrono::steady_clock::time_point now);  // ms to the next deadline, -1 none
    void Wake();
    static void OnAnswer(void* arg, int status, int timeouts, ::ares_addrinfo* result);
    // A forked child has no worker: it forgets the parent's (its queries,
    // channel and thread belong to the parent) and starts its own on use.
    static void BeforeFork();
    static void AfterForkInParent();
    static void AfterForkInChild();

    std::mutex mutex_;
    std::deque<Command> queue_;
    std::unique_ptr<std::thread> worker_;
    std::atomic<std::thread::id> workerId_{};
    bool running_ = false;
    bool stopping_ = false;
    // A stop that finds another one joining waits for that join: it counts
    // the stops that have completed.
    uint64_t stopsDone_ = 0;
    std::condition_variable stopped_;
    bool final_ = false;
    std::string servers_;
    int wakeFd_ = -1;

    // Touched by the worker only.
    void* channel_ = nullptr;
    std::map<uint64_t, std::unique_ptr<Pending>> pending_;
    uint64_t nextId_ = 1;
};

}  // namespace zel_dns
