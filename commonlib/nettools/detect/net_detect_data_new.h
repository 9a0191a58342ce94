// The six server names of the simple QoS detector, with their addresses
// once known. Process-wide; every operation takes the table's lock, so the
// host may change the names while a detector reads them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "commonlib/nettools/net_tools_mutex.h"

struct NetDetectSrv {
    std::string name;
    uint32_t ip = 0;  // network order; 0 while not resolved
};

inline constexpr size_t NET_DETECT_NEW_SRV_NUM = 6;

class NetDetectDataNew {
public:
    using Srvs = std::array<NetDetectSrv, NET_DETECT_NEW_SRV_NUM>;

    static NetDetectDataNew& get_instance();

    // The first six names; an empty name leaves its slot as it was. A dotted
    // address is stored with its address, a host name with 0.
    void set_multi_srv_name(const std::vector<std::string>& names);
    // A copy of the slots, taken under the lock.
    Srvs get_srvs();

private:
    NetDetectDataNew() = default;

    Srvs m_srvs;
    NetToolsMutex m_mutex;
};
