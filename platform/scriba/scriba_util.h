// Small helpers shared by the logging layer's files.
#pragma once

namespace scriba {

inline const char* orEmpty(const char* s) {
    return s == nullptr ? "" : s;
}

}  // namespace scriba
