/*
 * Marks sockets with a TOS byte chosen by traffic type, behind handles that are plain numbers in a
 * mutex-guarded set. A handle must be open when a socket is added, but it keeps no record of the
 * socket, so closing it leaves the marking in place. Failures store a translated errno per thread,
 * which later successes do not reset.
 */
#include "platform/qos/qos.h"

#include <sys/socket.h>
#include <cerrno>
#include <mutex>
#include <set>

#include "platform/os_adapter/drem_os.h"

namespace {

thread_local int t_last_error = 0;

struct HandleTable {
    std::mutex mutex;
    std::set<QOS_HANDLE> open;
    QOS_HANDLE next = 1;
};

HandleTable& handles() {
    static HandleTable table;
    return table;
}

bool is_open(QOS_HANDLE handle) {
    HandleTable& table = handles();
    std::lock_guard<std::mutex> lock(table.mutex);
    return table.open.count(handle) != 0;
}

bool fail(int err) {
    t_last_error = DREM_ErrnoToWsa(err);
    return false;
}

}  // namespace

uint32_t QOS_TosForTrafficType(int trafficType) {
    switch (trafficType) {
        case QOS_TRAFFIC_AUDIO_VIDEO:
            // The DSCP sits above the two low bits: 34 * 4 = 136 = 0x88.
            return 0x88;
        case QOS_TRAFFIC_VOICE:
            return 0xB8;
        case QOS_TRAFFIC_CONTROL:
            return 0xE0;
        default:
            // Adding a socket with one of these types also clears a TOS value set earlier.
            return 0;
    }
}

bool QOS_CreateHandle(uint16_t major, uint16_t minor, QOS_HANDLE* handle) {
    if (handle == nullptr || major != 1 || minor != 0) {
        return fail(EINVAL);
    }
    HandleTable& table = handles();
    std::lock_guard<std::mutex> lock(table.mutex);
    *handle = table.next++;
    // Numbers start at 1 and count up, so 0 is not handed out and a closed handle does not become
    // valid again through a later create.
    table.open.insert(*handle);
    return true;
}

bool QOS_AddSocketToFlow(QOS_HANDLE handle, int fd, const sockaddr_in* /*dest*/, int trafficType, uint32_t /*flags*/,
                         QOS_FLOWID* flowId) {
    if (flowId == nullptr || trafficType < QOS_TRAFFIC_BEST_EFFORT || trafficType > QOS_TRAFFIC_CONTROL) {
        return fail(EINVAL);
    }
    if (!is_open(handle)) {
        return fail(EBADF);
    }
    const int tos = static_cast<int>(QOS_TosForTrafficType(trafficType));
    if (setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof(tos)) != 0) {
        return fail(errno);
    }
    // One flow per socket; the descriptor identifies it well enough.
    *flowId = static_cast<QOS_FLOWID>(fd);
    return true;
}

bool QOS_CloseHandle(QOS_HANDLE handle) {
    HandleTable& table = handles();
    std::lock_guard<std::mutex> lock(table.mutex);
    // Nothing erased means the handle was unknown or already closed, so a second close fails with
    // EBADF.
    if (table.open.erase(handle) == 0) {
        return fail(EBADF);
    }
    return true;
}

int QOS_GetLastError() {
    return t_last_error;
}
