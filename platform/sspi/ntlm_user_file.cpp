#include "platform/sspi/ntlm_user_file.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

namespace ntlm {

namespace {

struct FileCloser {
    void operator()(FILE* f) const { fclose(f); }
};

// getline's buffer holds the password: wiped before it is freed.
struct LineBuffer {
    char* data = nullptr;
    size_t capacity = 0;
    ~LineBuffer() {
        wipe(data, capacity);
        free(data);
    }
};

}  // namespace

bool current_user_credential(Credential* out) {
    const char* path = getenv("NTLM_USER_FILE");
    if (path == nullptr || path[0] == '\0') {
        return false;
    }
    std::unique_ptr<FILE, FileCloser> file(fopen(path, "re"));
    if (!file) {
        return false;
    }
    LineBuffer line;
    const ssize_t n = getline(&line.data, &line.capacity, file.get());
    if (n <= 0) {
        return false;
    }
    std::string_view text(line.data, static_cast<size_t>(n));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    // The password is the rest of the line and may hold colons itself.
    const size_t first = text.find(':');
    const size_t second = first == std::string_view::npos ? first : text.find(':', first + 1);
    if (second == std::string_view::npos || second == first + 1) {
        return false;
    }
    return out->set(text.substr(0, first), text.substr(first + 1, second - first - 1), text.substr(second + 1));
}

}  // namespace ntlm
