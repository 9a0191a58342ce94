// Poll and select with Winsock event bits and descriptor sets, both over
// poll(2) so that any descriptor number works.
#include <poll.h>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <vector>

#include "platform/os_adapter/drem_internal.h"
#include "platform/os_adapter/drem_os.h"

using drem_detail::FailSock;

namespace {

// Serves both DREM_Poll and DREM_Select through one retrying call to poll(2). DREM_Poll translates
// event bits on the way in and out, and lets a scripted hook answer first. DREM_Select merges its
// three sets into one list with an entry per handle, polls it, then shrinks each set to the
// handles that are ready. The set helpers treat a set as a plain array with a count, so a handle's
// number has no upper limit, only the number of handles.
constexpr short kWinsockPollPri = 0x400;
constexpr short kWinsockPollWrBand = 0x20;

// Error, hang-up and invalid-handle bits are not translated here, because poll(2) reports them
// unasked; they appear only in FromOsEvents.
short ToOsEvents(short ev) {
    short os = 0;
    if (ev & DREM_POLLRDNORM) os |= POLLIN;
    // Two request bits map to POLLPRI, but the way back yields only DREM_POLLRDBAND.
    if (ev & (DREM_POLLRDBAND | kWinsockPollPri)) os |= POLLPRI;
    if (ev & DREM_POLLWRNORM) os |= POLLOUT;
    if (ev & kWinsockPollWrBand) os |= POLLWRBAND;
    return os;
}

short FromOsEvents(short os) {
    short ev = 0;
    if (os & POLLIN) ev |= DREM_POLLRDNORM;
    if (os & POLLPRI) ev |= DREM_POLLRDBAND;
    if (os & POLLOUT) ev |= DREM_POLLWRNORM;
    if (os & POLLWRBAND) ev |= kWinsockPollWrBand;
    if (os & POLLERR) ev |= DREM_POLLERR;
    if (os & POLLHUP) ev |= DREM_POLLHUP;
    if (os & POLLNVAL) ev |= DREM_POLLNVAL;
    return ev;
}

// poll(2) that resumes after a signal with the time that is left, so a
// caller's time-out is neither cut short nor reported as a failure.
int PollRetrying(pollfd* fds, nfds_t n, int timeoutMs) {
    const uint64_t start = drem_detail::RealMonotonicNs();
    int left = timeoutMs;
    for (;;) {
        const int r = ::poll(fds, n, left);
        if (r >= 0 || errno != EINTR) return r;
        // An endless wait has no remaining time to work out, so it simply starts again.
        if (timeoutMs < 0) continue;
        // The time is counted from the first call, so repeated signals do not stretch the wait:
        // with a 500 ms time-out and a signal after 200 ms, the next poll gets 300 ms.
        const uint64_t spentMs = (drem_detail::RealMonotonicNs() - start) / 1000000U;
        if (spentMs >= static_cast<uint64_t>(timeoutMs)) return 0;
        // The cast cannot overflow, as spentMs is below timeoutMs at this point.
        left = timeoutMs - static_cast<int>(spentMs);
    }
}

// Small arrays stay on the stack; the callers poll at most 64 handles and
// a wake-up.
class PollBuffer {
public:
    explicit PollBuffer(size_t n) {
        // An empty heap_ is how data() knows to use the inline array, so heap_ is sized only above
        // kInline.
        if (n > kInline) heap_.resize(n);
    }
    pollfd* data() { return heap_.empty() ? inline_ : heap_.data(); }

private:
    static constexpr size_t kInline = 65;
    pollfd inline_[kInline];  // not cleared: DREM_Poll fills every entry it passes on
    std::vector<pollfd> heap_;
};

}  // namespace

int DREM_Poll(DREM_PollFd* fds, unsigned count, int timeoutMs) {
    // The flag spares ordinary calls the hook mutex. When a hook is missing or declines, the real
    // poll below still runs.
    if (drem_detail::g_socketHooksSet.load(std::memory_order_relaxed)) {
        int r = 0;
        if (drem_detail::RunPollHook(fds, count, timeoutMs, &r)) return r;
    }
    if (fds == nullptr && count > 0) {
        DREM_SetLastSocketErr(DREM_WSAEFAULT);
        return -1;
    }
    PollBuffer buf(count);
    pollfd* os = buf.data();
    for (unsigned i = 0; i < count; ++i) {
        os[i].fd = fds[i].fd;
        os[i].events = ToOsEvents(fds[i].events);
        os[i].revents = 0;
    }
    // Any negative time-out becomes -1, the value poll(2) defines as waiting without limit.
    const int r = PollRetrying(os, count, timeoutMs < 0 ? -1 : timeoutMs);
    if (r < 0) return FailSock(errno);
    for (unsigned i = 0; i < count; ++i) fds[i].revents = FromOsEvents(os[i].revents);
    return r;
}

void DREM_FD_ZERO(DREM_FdSet* set) {
    if (set != nullptr) set->count = 0;
}

void DREM_FD_SET(DREM_SOCKET fd, DREM_FdSet* set) {
    if (set == nullptr || DREM_FD_ISSET(fd, set)) return;
    // A handle already present is not added twice, and one that finds the set full is dropped
    // without an error.
    if (set->count < DREM_FD_SETSIZE) set->fds[set->count++] = fd;
}

void DREM_FD_CLR(DREM_SOCKET fd, DREM_FdSet* set) {
    if (set == nullptr) return;
    // The count is a field the caller can change, so it is capped before it bounds a walk over the
    // array.
    const unsigned n = std::min(set->count, DREM_FD_SETSIZE);
    // remove moves the later handles down and keeps their order.
    DREM_SOCKET* end = std::remove(set->fds, set->fds + n, fd);
    set->count = static_cast<unsigned>(end - set->fds);
}

int DREM_FD_ISSET(DREM_SOCKET fd, const DREM_FdSet* set) {
    if (set == nullptr) return 0;
    const unsigned n = std::min(set->count, DREM_FD_SETSIZE);
    return std::find(set->fds, set->fds + n, fd) != set->fds + n ? 1 : 0;
}

namespace {

constexpr short kSelectRead = POLLIN | POLLHUP | POLLERR;  // as select(2) on Linux
constexpr short kSelectWrite = POLLOUT | POLLERR;
constexpr short kSelectExcept = POLLPRI;

// Returns -1 for an endless wait and -2 for a negative field, which DREM_Select turns into an
// error.
int TimeoutToMs(const DREM_TimeVal* tv) {
    if (tv == nullptr) return -1;
    if (tv->sec < 0 || tv->usec < 0) return -2;
    // Microseconds round up, so a wait of 1 us becomes 1 ms rather than an immediate return; 1 s
    // and 500 us give 1001. A zero time-out stays 0.
    const long long ms = static_cast<long long>(tv->sec) * 1000 + (tv->usec + 999) / 1000;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

void AddToPoll(std::vector<pollfd>& list, const DREM_FdSet* set, short events) {
    if (set == nullptr) return;
    const unsigned n = std::min(set->count, DREM_FD_SETSIZE);
    for (unsigned i = 0; i < n; ++i) {
        // A handle in both the read and write sets gets one entry asking for POLLIN and POLLOUT,
        // so its result serves both sets.
        auto it = std::find_if(list.begin(), list.end(), [&](const pollfd& p) { return p.fd == set->fds[i]; });
        if (it != list.end()) {
            it->events |= events;
        } else {
            list.push_back(pollfd{set->fds[i], events, 0});
        }
    }
}

// Keeps in set only the handles whose poll result matches mask; the number kept.
int KeepReady(DREM_FdSet* set, const std::vector<pollfd>& list, short mask) {
    if (set == nullptr) return 0;
    const unsigned n = std::min(set->count, DREM_FD_SETSIZE);
    unsigned kept = 0;
    for (unsigned i = 0; i < n; ++i) {
        auto it = std::find_if(list.begin(), list.end(), [&](const pollfd& p) { return p.fd == set->fds[i]; });
        // Writing in place works because kept never passes i. If 7 and 9 are ready in {4, 7, 9},
        // the set becomes {7, 9}.
        if (it != list.end() && (it->revents & mask) != 0) set->fds[kept++] = set->fds[i];
    }
    set->count = kept;
    return static_cast<int>(kept);
}

}  // namespace

int DREM_Select(int /*nfds*/, DREM_FdSet* readSet, DREM_FdSet* writeSet, DREM_FdSet* exceptSet,
                const DREM_TimeVal* timeout) {
    const int ms = TimeoutToMs(timeout);
    if (ms == -2) {
        DREM_SetLastSocketErr(DREM_WSAEINVAL);
        return -1;
    }
    std::vector<pollfd> list;
    // Three full sets fit without a reallocation.
    list.reserve(3 * DREM_FD_SETSIZE);
    AddToPoll(list, readSet, POLLIN);
    AddToPoll(list, writeSet, POLLOUT);
    AddToPoll(list, exceptSet, POLLPRI);
    const int r = PollRetrying(list.data(), list.size(), ms);
    if (r < 0) return FailSock(errno);
    // One invalid handle fails the whole call. This check runs before KeepReady, so the caller's
    // sets are still unchanged on that path.
    for (const pollfd& p : list) {
        if (p.revents & POLLNVAL) {
            DREM_SetLastSocketErr(DREM_WSAENOTSOCK);
            return -1;
        }
    }
    // The sum counts a handle once for each set it is ready in, which can exceed the result of
    // poll. After a time-out all the sets given end up empty and the sum is 0.
    return KeepReady(readSet, list, kSelectRead) + KeepReady(writeSet, list, kSelectWrite) +
           KeepReady(exceptSet, list, kSelectExcept);
}
