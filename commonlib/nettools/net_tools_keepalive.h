// The keep-alive registry: keeps a detector and its socket alive while a
// registration message is on its way to the module thread.
//
// Every hold stores its own copy of the shared pointer under a fresh token
// (never 0, never reused), so two messages in flight for one member pointer
// can never see each other's object. The token travels in the message; the
// reader takes the object with get_shared_obj and spends the hold with
// release_shared_obj. Reading with another type than the one held gives an
// empty pointer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

using SharedObjKey = uint64_t;

namespace keepalive_detail {
// One address per type: tells holds of different types apart without RTTI.
template <typename T>
inline const char kTypeTag = 0;

SharedObjKey hold(std::shared_ptr<void> obj, const void* type);
std::shared_ptr<void> get(SharedObjKey key, const void* type);
}  // namespace keepalive_detail

// A fresh token holding a copy of obj; 0 (nothing held) when obj is empty.
template <typename T>
SharedObjKey hold_shared_obj(const std::shared_ptr<T>& obj) {
    if (!obj) return 0;
    return keepalive_detail::hold(obj, &keepalive_detail::kTypeTag<T>);
}

// A copy of the held pointer; empty for key 0, an unknown key or another type.
template <typename T>
std::shared_ptr<T> get_shared_obj(SharedObjKey key) {
    if (key == 0) return nullptr;
    return std::static_pointer_cast<T>(keepalive_detail::get(key, &keepalive_detail::kTypeTag<T>));
}

// Spends the hold: the entry and its copy go. Key 0 or an unknown key does
// nothing. A token is one hold, so force changes nothing; it is kept for
// callers that drop a hold for good.
void release_shared_obj(SharedObjKey key, bool force = false);

// Drops every hold (the runtime stops: no registration message is left to
// spend them). The objects are released outside the registry's lock.
void clear_shared_objs();
size_t shared_obj_count();
