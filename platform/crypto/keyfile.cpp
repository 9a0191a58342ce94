// Replacing a key file as a whole: the new content goes into an owner-only
// file beside it, reaches the disk, and is renamed over the old one, so a
// reader sees the old key or the new one, never half of it, and no other
// user can read it at any moment.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/crypto/crypt_api.h"
#include "platform/crypto/crypt_internal.h"

size_t crypt_detail::WriteAll(int fd, const unsigned char* data, size_t len) {
    size_t done = 0;
    while (done < len) {
        const ssize_t n = ::write(fd, data + done, len - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        done += static_cast<size_t>(n);
    }
    return done;
}

unsigned SEC_replaceFileContent(const unsigned char* data, unsigned len, const char* file) {
    if (file == nullptr || file[0] == '\0' || (data == nullptr && len != 0)) {
        return 0;
    }
    std::string tmp = std::string(file) + ".XXXXXX";
    // mkostemp creates the file with mode 0600.
    const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    const bool written = crypt_detail::WriteAll(fd, data, len) == len && ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    if (!written || !closed || std::rename(tmp.c_str(), file) != 0) {
        ::unlink(tmp.c_str());
        return 0;
    }
    return len;
}
