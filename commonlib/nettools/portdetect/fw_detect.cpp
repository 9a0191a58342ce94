#include "commonlib/nettools/portdetect/fw_detect.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>

#include "commonlib/commlib_trace.h"
#include "commonlib/nettools/net_tools_jobs.h"
#include "commonlib/nettools/net_tools_util.h"
#include "commonlib/nettools/portdetect/job_thread.h"
#include "commonlib/nettools/portdetect/port_detect.h"
#include "platform/os_adapter/drem_os.h"
#include "platform/vardex/vardex.h"
#include "zel/http_proxy_data.h"

namespace {

// The port check hands back the filled block, with the request's results.
void fw_detect_ret_notify(const PortDetectInfo& info, FwDetectNotify notify) {
    // Read once when the report is made, so its items agree on the proxy flag, whatever was
    // configured when the check was requested.
    const uint32_t proxy = HttpProxyData::get_instance()->is_proxy_configed();
    std::string summary;
    if (notify != nullptr) {
        std::vector<FwDetectItem> items;
        for (int i = 0; i < port_detect_groups(info); ++i) {
            const PortDetectEntry& entry = info.group[i].entry[0];
            uint32_t ip = 0;
            // By now run_check has replaced the host's text with four binary address bytes. The
            // memcpy reads them without relying on the alignment of a char array.
            std::memcpy(&ip, entry.addr, sizeof ip);
            char text[16];
            ipv4_int2str(text, sizeof text, ip);
            FwDetectItem item;
            item.result = entry.result;
            item.transport = entry.transport;
            item.port = entry.port;
            item.index = static_cast<uint32_t>(i);
            item.proxy = proxy;
            item.addr = text;
            summary += item.addr + ":" + std::to_string(item.port) + "=" + std::to_string(item.result) + ",";
            items.push_back(std::move(item));
        }
        // The list is a local of this function, so the host must copy what it wants to keep beyond
        // the call.
        notify(0, 0, 0, &items);
    }
    ZEL_TRACE(2, "fw_detect_ret_notify", "FW_Detect_Result=%d,%s", static_cast<int>(summary.size()), summary.c_str());
}

class FwDetect : public std::enable_shared_from_this<FwDetect> {
public:
    FwDetect(std::unique_ptr<PortDetectInfo> block, FwDetectNotify notify, uint64_t deadline)
        : m_block(std::move(block)), m_notify(notify), m_deadline(deadline) {}
    // If the thread itself drops the last reference, this join runs on that same thread and hands
    // it over to a later reap instead of waiting for itself.
    ~FwDetect() { m_thread.join(); }

    void start() {
        const auto self = shared_from_this();
        std::weak_ptr<FwDetect> weak = self;
        // The registration and m_self both come before the thread starts, because the thread
        // clears them when it ends. Set afterwards, they could be left behind by a thread that had
        // already finished.
        m_job_id.store(net_tools_register_job([weak] {
            if (auto job = weak.lock()) job->stop_and_join();
        }));
        m_self = self;
        try {
            m_thread.start("zel_fw_detect", [this] { fw_detect_thread(); });
        } catch (...) {
            // No thread will do this cleanup, and a job that still referred to itself would never
            // be freed. The local self keeps the object valid until the exception leaves.
            m_self.reset();
            unregister();
            throw;
        }
    }

    void stop_and_join() {
        m_stop.store(true);
        m_thread.join();
    }

private:
    // The wait measures the adapter's clock, so a test's manual clock
    // drives it; short slices keep a stop prompt.
    bool wait_deadline() {
        for (;;) {
            // Tested before the clock, so a stopped job does not start its check even if the
            // deadline has passed meanwhile.
            if (m_stop.load()) return false;
            const uint64_t now = DREM_GetSysRunTimeEx();
            if (now >= m_deadline) return true;
            // The last slice is shortened to fit: with 20 ms left it sleeps 20, not 50. The
            // minimum is taken in 64 bits, so the cast cannot lose anything.
            DREM_SleepMs(static_cast<uint32_t>(std::min<uint64_t>(m_deadline - now, 50)));
        }
    }

    void fw_detect_thread() {
        if (wait_deadline()) run_check();
        unregister();
        // This may be the last reference, and then the object is destroyed here. No member may be
        // touched after it.
        m_self.reset();
    }

    void run_check() {
        PortDetectInfo& block = *m_block;
        for (int i = 0; i < port_detect_groups(block); ++i) {
            char* addr = block.group[i].entry[0].addr;
            const uint32_t ip = get_addr_ipv4(addr);
            std::memcpy(addr, &ip, sizeof ip);
        }
        ZEL_TRACE(2, "fw_detect_thread", "fw_detect_any: num=%08x detect_num=%d", block.num, block.group_num);
        const FwDetectNotify notify = m_notify;
        auto check = std::make_shared<PortDetect>(&block, PortDetect::Notify([notify](void* result) {
            fw_detect_ret_notify(*static_cast<const PortDetectInfo*>(result), notify);
        }));
        // The check works on its own copy of the block.
        check->start(block.num, check);
        m_block.reset();
    }

    void unregister() {
        // The exchange gives the id to one caller and 0 to a later one, so the job is unregistered
        // at most once.
        const NetToolsJobId id = m_job_id.exchange(0);
        if (id != 0) net_tools_unregister_job(id);
    }

    JobThread m_thread;  // first: joined last
    std::unique_ptr<PortDetectInfo> m_block;
    FwDetectNotify m_notify;
    uint64_t m_deadline;
    std::atomic<bool> m_stop{false};
    std::atomic<NetToolsJobId> m_job_id{0};
    std::shared_ptr<FwDetect> m_self;
};

}  // namespace

int32_t fw_detect_start(uint32_t num, const std::vector<FwDetectItem>* items, FwDetectNotify notify) {
    static const char* const kFunc = "zel_fw_detect_start";
    if (items == nullptr || items->empty()) {
        ZEL_TRACE(2, kFunc, "size is zero");
        return 1;
    }
    // One group per item, and the block has seven.
    if (items->size() > PORT_DETECT_MAX_GROUPS) {
        ZEL_TRACE(0, kFunc, "size is over range(%d)", static_cast<int>(items->size()));
        return 1;
    }
    std::unique_ptr<PortDetectInfo> block(new (std::nothrow) PortDetectInfo);
    if (!block) {
        ZEL_TRACE(0, kFunc, "malloc failed");
        return 3;
    }
    if (memset_s(block.get(), sizeof *block, 0, sizeof *block) != 0) {
        ZEL_TRACE(0, kFunc, "secure function return error");
    }
    block->group_num = static_cast<int32_t>(items->size());
    block->num = num;
    block->mode = PORT_DETECT_MODE_ANY;
    // Any non-zero value makes the check hand back the filled block; the host
    // callback travels in the job, not in this 32-bit word.
    block->raw_result = 1;
    // Refused texts are counted and traced once after the loop; the request goes on with its other
    // targets.
    int copy_errors = 0;
    for (size_t i = 0; i < items->size(); ++i) {
        const FwDetectItem& item = (*items)[i];
        PortDetectGroup& group = block->group[i];
        group.count = 1;
        group.result = 0;
        PortDetectEntry& entry = group.entry[0];
        entry.port = item.port;
        entry.transport = item.transport;
        entry.result = item.result;
        // Terminator included: a text of 128 bytes or more is refused.
        if (strcpy_s(entry.addr, sizeof entry.addr, item.addr.c_str()) != 0) ++copy_errors;
    }
    if (copy_errors != 0) ZEL_TRACE(0, kFunc, "secure function return error");
    try {
        // The deadline is absolute, so the time needed to start the thread counts towards the
        // delay: a call at clock 5000 waits until 35000. The job must be owned by a shared_ptr,
        // because start calls shared_from_this.
        auto job = std::make_shared<FwDetect>(std::move(block), notify, DREM_GetSysRunTimeEx() + FW_DETECT_DELAY_MS);
        job->start();
    } catch (const std::exception& e) {
        ZEL_TRACE(0, kFunc, "%s", e.what());
        return 3;
    }
    return 0;
}
