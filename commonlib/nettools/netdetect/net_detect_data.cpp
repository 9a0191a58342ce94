/*
 * Keeps one process-wide table of server names behind a mutex, filled by position and copied out
 * by index.
 */
#include "commonlib/nettools/netdetect/net_detect_data.h"

#include <algorithm>

#include "commonlib/commlib_trace.h"

NetDetectData* NetDetectData::get_instance() {
    static NetDetectData* instance = new NetDetectData;
    return instance;
}

void NetDetectData::set_multi_srv_name(const std::vector<std::string>& names) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Names past the sixth are dropped, and a shorter list leaves the remaining servers as they
    // were.
    const size_t n = std::min(names.size(), kServers);
    for (size_t i = 0; i < n; ++i) {
        if (names[i].empty()) continue;
        ZEL_TRACE(2, "NetDetectData::set_multi_srv_name", "srv[%d]=%s->len=%d", static_cast<int>(i), names[i].c_str(),
                  static_cast<int>(names[i].size()));
        m_srv_names[i] = names[i];
    }
}

std::string NetDetectData::get_srv_name(size_t index) {
    if (index >= kServers) return std::string();
    std::lock_guard<std::mutex> lock(m_mutex);
    // The copy is made while the lock is held, so a later update cannot change the caller's
    // string.
    return m_srv_names[index];
}
