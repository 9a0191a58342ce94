// Small helpers shared by the logging layer's files.
#pragma once

namespace scriba {

// A process-wide T that is built on first use and never destroyed: library
// code writes trace lines and diagnostics from static destructors that may
// run after this one would have.
template <class T>
T& immortal()
{
    union Holder {
        T value;
        Holder() : value() {}
        ~Holder() {}
    };
    static Holder holder;
    return holder.value;
}

inline const char* orEmpty(const char* s)
{
    return s == nullptr ? "" : s;
}

}  // namespace scriba
