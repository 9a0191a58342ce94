#include "commonlib/nettools/qixsock/qix_boundary.h"

#include "commonlib/commlib_trace.h"
#include "platform/os_adapter/drem_os.h"

namespace qixsock {

int errno_of_socket_error() {
    // Only the layer's own refusals get here (bad arguments, unknown options,
    // families and handles), and each of their codes has one errno value
    // that the layer translates into it; errno values without a Winsock
    // counterpart it passes through unchanged, which the search finds too.
    const int wsa = DREM_GetLastSocketErr();
    constexpr int kHighestErrno = 255;
    for (int err = 1; err <= kHighestErrno; ++err) {
        if (DREM_ErrnoToWsa(err) == wsa) {
            return err;
        }
    }
    return EIO;
}

void note_exception(const char* func) noexcept {
    try {
        ZEL_TRACE(0, func, "exception caught");
    } catch (...) {
    }
}

}  // namespace qixsock
