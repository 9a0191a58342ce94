// Process-wide state that must stay usable while other statics are being
// destroyed at unload (a detector freeing its timers from a destructor, a
// socket call from a late thread, a media session's last thread): built on
// first use, never destroyed.
#pragma once

#include <new>
#include <utility>

namespace drem_util {

template <typename T>
class NoDestructor {
public:
    template <typename... Args>
    explicit NoDestructor(Args&&... args) {
        ::new (static_cast<void*>(&value_)) T(std::forward<Args>(args)...);
    }
    ~NoDestructor() {}
    NoDestructor(const NoDestructor&) = delete;
    NoDestructor& operator=(const NoDestructor&) = delete;
    T& get() { return value_; }

private:
    union {
        T value_;
    };
};

}  // namespace drem_util
