/*
 * Keeps type-erased shared pointers in one map under increasing tokens, all guarded by a single
 * mutex. hold stores a pointer with its type tag, get copies it out when the tag matches, and
 * release_shared_obj removes the entry. The mutex is not recursive, so objects are let go after it
 * is unlocked: a destructor that comes back to this registry would otherwise block on it.
 */
#include "commonlib/nettools/net_tools_keepalive.h"

#include <map>
#include <mutex>
#include <utility>

namespace keepalive_detail {
namespace {

struct Held {
    std::shared_ptr<void> obj;
    const void* type;
};

struct Registry {
    std::mutex mutex;
    std::map<SharedObjKey, Held> entries;
    SharedObjKey next = 1;
};

Registry& registry() {
    static Registry r;
    return r;
}

}  // namespace

SharedObjKey hold(std::shared_ptr<void> obj, const void* type) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // The token is used up before the insertion, so a failed insertion leaves a gap in the numbers
    // but never leads to a token being given out twice.
    const SharedObjKey key = r.next++;
    try {
        r.entries.emplace(key, Held{std::move(obj), type});
    } catch (...) {
        return 0;
    }
    return key;
}

std::shared_ptr<void> get(SharedObjKey key, const void* type) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.entries.find(key);
    if (it == r.entries.end() || it->second.type != type) return nullptr;
    return it->second.obj;
}

}  // namespace keepalive_detail

void release_shared_obj(SharedObjKey key, bool /*force*/) {
    if (key == 0) return;
    std::shared_ptr<void> last;  // released after the lock
    auto& r = keepalive_detail::registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.entries.find(key);
    if (it == r.entries.end()) return;
    last = std::move(it->second.obj);
    r.entries.erase(it);
}

void clear_shared_objs() {
    // Declared outside the locked block, so the swapped-out objects are destroyed at the end of
    // the function, with the mutex already free.
    std::map<SharedObjKey, keepalive_detail::Held> all;
    {
        auto& r = keepalive_detail::registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        all.swap(r.entries);
    }
}

size_t shared_obj_count() {
    auto& r = keepalive_detail::registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.entries.size();
}
