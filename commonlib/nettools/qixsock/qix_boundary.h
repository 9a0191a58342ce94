// What every tunnel socket export does at the library boundary: nothing
// thrown gets out, and a failure leaves its cause in errno, where a host on
// this platform looks for it.
#pragma once

#include <cerrno>
#include <utility>

namespace qixsock {

// The errno value of the calling thread's last socket error.
int errno_of_socket_error();

// Runs one socket-layer call. The layer fills errno only when a system call
// failed; for the arguments it refuses itself, errno is taken from its
// socket error.
template <class Call>
int call_os(Call&& call) {
    errno = 0;
    const int result = std::forward<Call>(call)();
    if (result < 0 && errno == 0) {
        errno = errno_of_socket_error();
    }
    return result;
}

void note_exception(const char* func) noexcept;

// body's result, or -1 with errno ENOMEM when it throws.
template <class Body>
int guarded(const char* func, Body&& body) noexcept {
    try {
        return std::forward<Body>(body)();
    } catch (...) {
        note_exception(func);
        errno = ENOMEM;
        return -1;
    }
}

template <class Call>
int pass_through(const char* func, Call&& call) noexcept {
    return guarded(func, [&call] { return call_os(call); });
}

// Keeps errno across the trace writes that follow a failure.
class ErrnoKeeper {
public:
    ErrnoKeeper() : m_saved(errno) {}
    ~ErrnoKeeper() { errno = m_saved; }
    ErrnoKeeper(const ErrnoKeeper&) = delete;
    ErrnoKeeper& operator=(const ErrnoKeeper&) = delete;

private:
    int m_saved;
};

}  // namespace qixsock
