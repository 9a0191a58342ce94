// The wake-up handle for poll loops, over eventfd(2).
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "platform/os_adapter/drem_os.h"

int DREM_WakeCreate() {
    return ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

void DREM_WakeSignal(int wake) {
    if (wake < 0) return;
    const uint64_t one = 1;
    // A counter already set stays readable: a failed add loses nothing.
    [[maybe_unused]] const ssize_t r = ::write(wake, &one, sizeof one);
}

void DREM_WakeClear(int wake) {
    if (wake < 0) return;
    uint64_t value = 0;
    [[maybe_unused]] const ssize_t r = ::read(wake, &value, sizeof value);
}

void DREM_WakeClose(int wake) {
    if (wake >= 0) ::close(wake);
}
