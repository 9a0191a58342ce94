// Process-wide objects that threads may still reach while statics are being
// destroyed at unload: built on first use, never destroyed.
#pragma once

#include <new>
#include <utility>

namespace media {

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

}  // namespace media
