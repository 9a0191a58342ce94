// Lexical path normalisation.
#include <cstring>
#include <string>
#include <vector>

#include "platform/os_adapter/drem_os.h"

namespace {

// Resolves "." and ".." by text alone, without asking the file system, so links are not followed
// and the path need not exist. The path is cut into segments, each kept with the separator before
// it, and then joined again.
constexpr size_t kMaxPath = 260;

bool IsSep(char c) {
    return c == '/' || c == '\\';
}

struct Segment {
    char sep;  // the separator written before it
    std::string text;
};

}  // namespace

// The caller's buffer must hold 260 bytes, as no size is passed. On failure it is left untouched.
bool DREM_PathCanonicalizeA(char* out, const char* path) {
    if (out == nullptr || path == nullptr) return false;
    const size_t len = std::strlen(path);
    const bool absolute = len > 0 && IsSep(path[0]);
    const bool trailing = len > 1 && IsSep(path[len - 1]);
    char sep = absolute ? path[0] : '\0';
    std::vector<Segment> kept;
    size_t i = 0;
    while (i < len) {
        if (IsSep(path[i])) {
            sep = path[i++];
            continue;
        }
        size_t j = i;
        while (j < len && !IsSep(path[j])) ++j;
        std::string seg(path + i, j - i);
        i = j;
        if (seg == ".") continue;
        if (seg == "..") {
            // A kept ".." cannot be cancelled by another: "../../a" stays as it is, while "a/../b"
            // becomes "b".
            if (!kept.empty() && kept.back().text != "..") {
                kept.pop_back();
                continue;
            }
            if (absolute) continue;  // nothing lies above the root
        }
        // The first kept segment carries no separator, since the root is added separately. In
        // "a\b/../c" the segment "b" is dropped and "c" keeps its own slash, giving "a/c".
        kept.push_back({kept.empty() ? '\0' : sep, std::move(seg)});
    }
    std::string result;
    if (absolute) result += path[0];
    for (const Segment& s : kept) {
        if (s.sep != '\0') result += s.sep;
        result += s.text;
    }
    if (trailing && !kept.empty()) result += path[len - 1];
    // "a/.." resolves to ".", but an empty input stays empty.
    if (result.empty() && len != 0) result.push_back('.');
    // The longest result is 259 characters plus the terminator.
    if (result.size() >= kMaxPath) return false;
    std::memcpy(out, result.c_str(), result.size() + 1);
    return true;
}
