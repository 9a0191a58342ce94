// The six server names of the delay and loss probes, set by the host.
#pragma once

#include <mutex>
#include <string>
#include <vector>

class NetDetectData {
public:
    static constexpr size_t kServers = 6;

    // Made on first use, never freed.
    static NetDetectData* get_instance();

    // Position i of names (below 6) replaces server i unless it is empty.
    void set_multi_srv_name(const std::vector<std::string>& names);
    // A copy of server index's name; empty beyond the six.
    std::string get_srv_name(size_t index);

private:
    NetDetectData() = default;

    std::mutex m_mutex;  // a run may read the names while the host sets them
    std::string m_srv_names[kServers];
};
