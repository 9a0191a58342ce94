// Loader look-ups: a module handle is the load address of a shared object.
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>
#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

#include "platform/os_adapter/drem_os.h"
#include "platform/os_adapter/utf.h"

namespace {

// Finds loaded modules by name and turns load addresses back into file paths. A name look-up puts
// the wanted name in a Search and walks the loader's list with Visit, which records the first
// match and ends the walk. A null name or null handle stands for the executable, whose path is
// read from /proc/self/exe. Both public calls start afresh each time, so nothing is cached between
// them.
std::string ExecutablePath() {
    char buf[PATH_MAX];
    // readlink writes no terminator, so the string is built from the returned length.
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    return std::string(buf, static_cast<size_t>(n));
}

std::string BaseName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "libfoo.so.1" answers to "libfoo.so.1", "libfoo.so" and "libfoo".
bool NameMatches(const std::string& file, const std::string& wanted) {
    if (wanted.empty()) return false;
    if (file == wanted) return true;
    // The character after the prefix must be a dot, so "libfoo" does not pick up "libfoobar.so".
    // The size test comes first and keeps that index inside the string.
    return file.size() > wanted.size() && file.compare(0, wanted.size(), wanted) == 0 && file[wanted.size()] == '.';
}

struct Search {
    std::string wanted;
    std::string exeName;
    void* found = nullptr;
};

void* LoadAddress(const dl_phdr_info* info) {
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        if (info->dlpi_phdr[i].p_type == PT_LOAD) {
            // ELF lists PT_LOAD segments by ascending address, so the first one marks the lowest
            // mapped address. p_vaddr is relative to the load bias, hence the sum.
            return reinterpret_cast<void*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
        }
    }
    return nullptr;
}

int Visit(dl_phdr_info* info, size_t, void* data) {
    auto* s = static_cast<Search*>(data);
    const char* name = info->dlpi_name;
    // The executable comes first, with an empty name.
    const std::string file = (name == nullptr || *name == '\0') ? s->exeName : BaseName(name);
    if (!NameMatches(file, s->wanted)) return 0;
    s->found = LoadAddress(info);
    // A non-zero result stops dl_iterate_phdr. A match without a loadable segment lets the walk go
    // on.
    return s->found != nullptr ? 1 : 0;
}

}  // namespace

void* DREM_GetModuleHandleW(const wchar_t* moduleName) {
    Search s;
    s.exeName = BaseName(ExecutablePath());
    s.wanted = moduleName != nullptr ? drem_detail::WideToUtf8(moduleName) : s.exeName;
    ::dl_iterate_phdr(Visit, &s);
    return s.found;
}

uint32_t DREM_GetModuleFileNameW(void* module, wchar_t* buf, uint32_t size) {
    if (buf == nullptr || size == 0) return 0;
    std::string path;
    Dl_info info{};
    if (module == nullptr) {
        path = ExecutablePath();
    } else if (::dladdr(module, &info) != 0 && info.dli_fname != nullptr) {
        // The loader names the executable after argv[0]; the kernel knows
        // its real path.
        if (info.dli_fbase == DREM_GetModuleHandleW(nullptr) || *info.dli_fname == '\0') {
            path = ExecutablePath();
        } else {
            char real[PATH_MAX];
            // If realpath fails, for instance because the file has been deleted since loading, the
            // loader's own name is used.
            path = ::realpath(info.dli_fname, real) != nullptr ? real : info.dli_fname;
        }
    }
    // An address that belongs to no loaded object ends here, with an empty string and 0.
    if (path.empty()) {
        buf[0] = L'\0';
        return 0;
    }
    const std::wstring wide = drem_detail::Utf8ToWide(path.c_str());
    // Room is kept for the terminator: a path of 10 characters with size 5 is cut to 4, and 4 is
    // returned.
    const size_t n = std::min<size_t>(wide.size(), size - 1);
    wide.copy(buf, n);
    buf[n] = L'\0';
    return static_cast<uint32_t>(n);
}
