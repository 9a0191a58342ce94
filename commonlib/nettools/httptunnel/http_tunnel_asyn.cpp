#include "commonlib/nettools/httptunnel/http_tunnel_asyn.h"

#include <arpa/inet.h>

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "commonlib/commlib_trace.h"
#include "commonlib/nettools/httptunnel/curl_sspi.h"
#include "commonlib/nettools/httptunnel/http_tunnel.h"
#include "commonlib/nettools/httptunnel/http_tunnel_runtime.h"
#include "platform/os_adapter/drem_os.h"
#include "zel/http_proxy_data.h"

namespace {

// How long a worker waits for its connect to the proxy, in slices that
// let it notice a stop request.
constexpr int kConnectWaitMs = 10000;
constexpr int kConnectSliceMs = 50;

struct Worker {
    std::thread thread;
    // Both flags are shared with the thread, because a detached worker still uses them after its
    // list entry is gone.
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
};

class HttpTunnelWorkers {
public:
    static HttpTunnelWorkers& instance() {
        static HttpTunnelWorkers workers;
        return workers;
    }

    ~HttpTunnelWorkers() { stop_all(); }

    template <typename Fn>
    bool start(Fn&& fn) {
        std::list<Worker> finished;
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto it = m_workers.begin(); it != m_workers.end();) {
            auto next = std::next(it);
            if (it->done->load()) {
                finished.splice(finished.end(), m_workers, it);
            }
            it = next;
        }
        m_workers.emplace_back();
        Worker& worker = m_workers.back();
        try {
            worker.thread = std::thread([fn = std::forward<Fn>(fn), stop = worker.stop, done = worker.done]() {
                fn(*stop);
                done->store(true);
            });
        } catch (...) {
            m_workers.pop_back();
            join(finished);
            return false;
        }
        join(finished);
        return true;
    }

    void stop_all() {
        std::list<Worker> running;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            running.swap(m_workers);
        }
        for (Worker& worker : running) {
            worker.stop->store(true);
        }
        join(running);
    }

private:
    HttpTunnelWorkers() {
        // Built first, so destroyed after the workers have been joined.
        sspi_function_table();
        HttpProxyData::get_instance();
    }

    static void join(std::list<Worker>& workers) {
        for (Worker& worker : workers) {
            if (!worker.thread.joinable()) {
                continue;
            }
            if (worker.thread.get_id() == std::this_thread::get_id()) {
                // Stopped from its own callback: it ends right after.
                worker.thread.detach();
            } else {
                worker.thread.join();
            }
        }
    }

    std::mutex m_mutex;
    std::list<Worker> m_workers;
};

// Non-blocking connect to the proxy, waited for in slices; a connect that
// fails shows later as a failed exchange.
void connect_to_proxy(int fd, uint32_t addr, uint16_t port, const std::atomic<bool>& stop) {
    unsigned long nonblocking = 1;
    const int ret = DREM_IoctlSocket(fd, DREM_FIONBIO, &nonblocking);
    if (ret != 0) {
        ZEL_TRACE(0, "http_tunnel_proxy_connect_asyn_thread", "ioctlsocket unblock is error fd=%d ret=%d err=%d", fd,
                  ret, DREM_GetLastSocketErr());
        return;
    }
    sockaddr_in proxy{};
    proxy.sin_family = AF_INET;
    proxy.sin_port = htons(port);
    proxy.sin_addr.s_addr = addr;
    if (DREM_Connect(fd, reinterpret_cast<const sockaddr*>(&proxy), sizeof(proxy)) == 0 ||
        DREM_GetLastSocketErr() != DREM_WSAEWOULDBLOCK) {
        return;
    }
    for (int waited = 0; waited < kConnectWaitMs && !stop.load(); waited += kConnectSliceMs) {
        DREM_PollFd pfd{fd, DREM_POLLOUT, 0};
        if (DREM_Poll(&pfd, 1, kConnectSliceMs) != 0) {
            return;
        }
    }
}

void tunnel_worker(HttpTunnelRecvFunc recv_fn, uint32_t fd, const std::string& host, uint16_t port,
                   HttpTunnelResultFunc callback, const std::atomic<bool>& stop) {
    HttpProxyData* settings = HttpProxyData::get_instance();
    const uint16_t proxy_port = settings->get_proxy_port();
    const uint32_t proxy_addr = settings->get_proxy_addr();
    tagNET_TOOLS_E_ERROR code = NET_TOOLS_E_OTHER;
    // Address 0 would reach this machine and hand it the credentials.
    if (proxy_port == 0 || proxy_addr == 0) {
        ZEL_TRACE(0, "http_tunnel_proxy_connect_asyn_thread", "proxy is not configured fd=%d", static_cast<int>(fd));
    } else {
        connect_to_proxy(static_cast<int>(fd), proxy_addr, proxy_port, stop);
        code = http_tunnel_connect(recv_fn, fd, host.c_str(), port, &stop);
    }
    callback(fd, code);
}

}  // namespace

int http_tunnel_proxy_connect_asyn(HttpTunnelRecvFunc recv_fn, uint32_t fd, const char* host, uint16_t port,
                                   HttpTunnelResultFunc callback) {
    if (callback == nullptr) {
        ZEL_TRACE(0, "http_tunnel_proxy_connect_asyn", "para func is null");
        return 1;
    }
    if (host == nullptr) {
        ZEL_TRACE(0, "http_tunnel_proxy_connect_asyn", "para host is null");
        return 1;
    }
    try {
        std::string copy(host);
        const bool started = HttpTunnelWorkers::instance().start(
            [recv_fn, fd, copy = std::move(copy), port, callback](const std::atomic<bool>& stop) {
                tunnel_worker(recv_fn, fd, copy, port, callback, stop);
            });
        if (!started) {
            ZEL_TRACE(0, "http_tunnel_proxy_connect_asyn", "thread start failed");
            return 1;
        }
    } catch (const std::bad_alloc&) {
        ZEL_TRACE(0, "http_tunnel_proxy_connect_asyn", "memory alloc failed");
        return 1;
    }
    return 0;
}

void http_tunnel_stop_workers() {
    HttpTunnelWorkers::instance().stop_all();
}
