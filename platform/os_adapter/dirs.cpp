// Directory listing: the handle owns the entry it hands out.
#include <dirent.h>
#include <sys/stat.h>
#include <memory>
#include <string>

#include "platform/os_adapter/drem_os.h"

namespace {

// Lists a directory one entry at a time through a heap handle. Open allocates it, each read
// overwrites its single entry, and close frees it, so an entry's name pointer dies with the next
// delivered entry or the close.
struct DirHandle {
    DIR* dir = nullptr;
    std::string path;
    std::string name;  // storage of the entry's name
    DREM_DirEntry entry{};
};

bool IsDirectory(const DirHandle& h, const dirent* e) {
    if (e->d_type == DT_DIR) return true;
    // Some file systems give no type, and a link's type says nothing of its target. Both go to
    // stat, which follows links: a link to a directory counts as one, a dangling link does not.
    if (e->d_type != DT_UNKNOWN && e->d_type != DT_LNK) return false;
    struct stat st {};
    const std::string full = h.path + "/" + e->d_name;
    return ::stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

DREM_DIR DREM_OpenDir(const char* dir) {
    if (dir == nullptr || *dir == '\0') return nullptr;
    DIR* d = ::opendir(dir);
    if (d == nullptr) return nullptr;
    auto h = std::make_unique<DirHandle>();
    h->dir = d;
    h->path = dir;
    return h.release();
}

int DREM_ReadDir_S(DREM_DIR dir, void** state, DREM_DirEntry** entry) {
    if (dir == nullptr || state == nullptr || entry == nullptr) return -1;
    auto* h = static_cast<DirHandle*>(dir);
    *state = h;
    for (;;) {
        const dirent* e = ::readdir(h->dir);
        if (e == nullptr) return 1;
        const std::string_view n(e->d_name);
        if (n == "." || n == "..") continue;
        h->name = e->d_name;
        h->entry.name = h->name.c_str();
        h->entry.isDir = IsDirectory(*h, e) ? 1 : 0;
        *entry = &h->entry;
        return 0;
    }
}

int DREM_CloseDir(DREM_DIR dir) {
    if (dir == nullptr) return -1;
    // Takes ownership back, so the handle is freed even when closedir reports failure.
    std::unique_ptr<DirHandle> h(static_cast<DirHandle*>(dir));
    return ::closedir(h->dir) == 0 ? 0 : -1;
}
