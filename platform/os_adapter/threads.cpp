// Thread names and error texts.
#include <pthread.h>
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/os_adapter/drem_os.h"

void DREM_PthreadSetName(const char* name) {
    if (name == nullptr) return;
    // Linux keeps 15 characters and refuses a longer name outright.
    char cut[16];
    std::strncpy(cut, name, sizeof cut - 1);
    cut[sizeof cut - 1] = '\0';
    ::pthread_setname_np(::pthread_self(), cut);
}

int DREM_GetLastErr() {
    return errno;
}

int DREM_StrError_S(char* buf, size_t size, int err) {
    if (buf == nullptr || size == 0) return EINVAL;
    char tmp[256];
    // GNU strerror_r may return a static text instead of filling tmp.
    const char* text = ::strerror_r(err, tmp, sizeof tmp);
    const size_t n = std::min(std::strlen(text), size - 1);
    std::memcpy(buf, text, n);
    buf[n] = '\0';
    return 0;
}
