// The test seam: manual clock and scripted socket results.
#include <mutex>

#include "platform/os_adapter/drem_internal.h"
#include "platform/os_adapter/drem_os.h"
#include "platform/os_adapter/drem_os_seam.h"
#include "platform/os_adapter/timer_service.h"

namespace drem_detail {

// Lets a test replace socket results and drive the clock. Setters store a hook under the mutex and
// refresh this flag; the socket calls read the flag first and enter a Run function only when it is
// set. Run copies the hook, calls it unlocked and reports whether it handled the call. The clock
// functions pass through to the TimerService, except for ManualNow, which reads an atomic
// directly.
std::atomic<bool> g_socketHooksSet{false};

namespace {

struct Hooks {
    std::mutex mutex;
    drem_seam::SendHook send;
    drem_seam::RecvHook recv;
    drem_seam::ConnectHook connect;
    drem_seam::PollHook poll;

    void Publish() { g_socketHooksSet.store(send || recv || connect || poll, std::memory_order_relaxed); }
};

Hooks& TheHooks() {
    static NoDestructor<Hooks> hooks;
    return hooks.get();
}

// Runs a copy of the hook outside the lock, so a hook may itself make
// socket calls and another thread may replace it meanwhile.
template <typename Hook, typename... Args>
bool Run(Hook Hooks::*member, int* result, Args... args) {
    Hook hook;
    {
        Hooks& h = TheHooks();
        std::lock_guard<std::mutex> lock(h.mutex);
        hook = h.*member;
    }
    // The flag covers all four hooks, so it can be set while this one is empty. False sends the
    // caller on to the real call.
    if (!hook) return false;
    int r = 0;
    int err = 0;
    // A hook that returns false declines the call: its result and error are thrown away.
    if (!hook(args..., &r, &err)) return false;
    *result = r;
    // The code is stored as given, with no errno translation, so hooks supply Winsock codes. An
    // err left at 0 clears the thread's last error.
    DREM_SetLastSocketErr(err);
    return true;
}

template <typename Hook>
void Set(Hook Hooks::*member, Hook hook) {
    Hooks& h = TheHooks();
    std::lock_guard<std::mutex> lock(h.mutex);
    h.*member = std::move(hook);
    h.Publish();
}

}  // namespace

bool RunSendHook(int fd, const void* buf, int len, int* result) {
    return Run(&Hooks::send, result, fd, buf, len);
}

bool RunRecvHook(int fd, void* buf, int len, int* result) {
    return Run(&Hooks::recv, result, fd, buf, len);
}

bool RunConnectHook(int fd, int* result) {
    return Run(&Hooks::connect, result, fd);
}

bool RunPollHook(DREM_PollFd* fds, unsigned count, int timeoutMs, int* result) {
    return Run(&Hooks::poll, result, fds, count, timeoutMs);
}

}  // namespace drem_detail

namespace drem_seam {

using drem_detail::TimerService;

void UseManualClock(uint64_t startMs) {
    TimerService::Instance().UseManualClock(startMs);
}

void AdvanceClock(uint64_t ms) {
    TimerService::Instance().AdvanceClock(ms);
}

size_t ManualSleepers() {
    return TimerService::Instance().ManualSleepers();
}

uint64_t ManualNow() {
    return drem_detail::g_manualNowMs.load(std::memory_order_acquire);
}

void UseRealClock() {
    TimerService::Instance().UseRealClock();
}

void SetSendHook(SendHook hook) {
    drem_detail::Set(&drem_detail::Hooks::send, std::move(hook));
}

void SetRecvHook(RecvHook hook) {
    drem_detail::Set(&drem_detail::Hooks::recv, std::move(hook));
}

void SetConnectHook(ConnectHook hook) {
    drem_detail::Set(&drem_detail::Hooks::connect, std::move(hook));
}

void SetPollHook(PollHook hook) {
    drem_detail::Set(&drem_detail::Hooks::poll, std::move(hook));
}

void ClearSocketHooks() {
    drem_detail::Hooks& h = drem_detail::TheHooks();
    // One lock covers all four resets, so no setter can slip in between them and Publish sees them
    // all empty.
    std::lock_guard<std::mutex> lock(h.mutex);
    h.send = nullptr;
    h.recv = nullptr;
    h.connect = nullptr;
    h.poll = nullptr;
    h.Publish();
}

}  // namespace drem_seam
