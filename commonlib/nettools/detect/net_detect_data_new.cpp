/*
 * Keeps one process-wide table of server names and addresses behind a mutex: the setter parses
 * names into slots, and readers work on a copy, so later changes do not reach them.
 */
#include "commonlib/nettools/detect/net_detect_data_new.h"

#include <algorithm>

#include "commonlib/commlib_trace.h"
#include "platform/os_adapter/drem_os.h"

NetDetectDataNew& NetDetectDataNew::get_instance() {
    static NetDetectDataNew instance;
    return instance;
}

void NetDetectDataNew::set_multi_srv_name(const std::vector<std::string>& names) {
    const size_t n = std::min(names.size(), NET_DETECT_NEW_SRV_NUM);
    NetToolsLockGuard lock(&m_mutex);
    for (size_t i = 0; i < n; ++i) {
        const std::string& name = names[i];
        NetDetectSrv& srv = m_srvs[i];
        // A slot with a known address is left alone when its name repeats; a new name replaces the
        // address too, so the two stay matched.
        if (name.empty() || (name == srv.name && srv.ip != 0)) continue;
        ZEL_TRACE(2, "NetDetectDataNew::set_multi_srv_name", "srv[%u]=%s->len=%u", static_cast<unsigned>(i),
                  name.c_str(), static_cast<unsigned>(name.size()));
        srv.name = name;
        uint32_t ip = 0;
        srv.ip = DREM_Inet_Pton(DREM_AF_INET, name.c_str(), &ip, sizeof ip) > 0 ? ip : 0;
    }
}

NetDetectDataNew::Srvs NetDetectDataNew::get_srvs() {
    NetToolsLockGuard lock(&m_mutex);
    return m_srvs;
}
