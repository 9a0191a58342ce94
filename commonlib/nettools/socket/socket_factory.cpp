#include "commonlib/nettools/socket/socket_factory.h"

#include <new>

#include "commonlib/nettools/net_tools_util.h"

template <>
SocketFactory<DetectSocket>::Registry& SocketFactory<DetectSocket>::registry() {
    static Registry r;
    return r;
}

template <>
std::shared_ptr<DetectSocket> SocketFactory<DetectSocket>::get_socket(const std::string& name) {
    static const char* const kFunc = "SocketFactory::get_socket";
    ISocketRegistrar<DetectSocket>* registrar = nullptr;
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        auto it = r.m_socket_registry.find(name);
        if (it != r.m_socket_registry.end()) registrar = it->second;
    }
    if (registrar == nullptr) {
        ZEL_TRACE(0, kFunc, "No socket found for %s", name.c_str());
        return nullptr;
    }
    ZEL_TRACE(3, kFunc, "m_socket_registry[%s]=0x%x", name.c_str(), net_log_addr(registrar));
    try {
        return registrar->create();
    } catch (const std::bad_alloc&) {
        ZEL_TRACE(0, kFunc, "new(std::nothrow) failed");
        return nullptr;
    }
}

template <>
void SocketFactory<DetectSocket>::register_socket(const std::string& name, ISocketRegistrar<DetectSocket>* registrar) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.m_socket_registry[name] = registrar;
}

template <>
void SocketFactory<DetectSocket>::unregister_socket(const std::string& name,
                                                    ISocketRegistrar<DetectSocket>* registrar) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.m_socket_registry.find(name);
    if (it != r.m_socket_registry.end() && it->second == registrar) r.m_socket_registry.erase(it);
}

namespace {

// Registered at load and removed again at exit, before the registry goes.
// This file holds get_socket too, so it is linked wherever sockets are made.
template <typename Impl>
class StaticRegistrar {
public:
    explicit StaticRegistrar(const char* name) : m_name(name) {
        SocketFactory<DetectSocket>::register_socket(m_name, &m_registrar);
    }
    ~StaticRegistrar() { SocketFactory<DetectSocket>::unregister_socket(m_name, &m_registrar); }
    StaticRegistrar(const StaticRegistrar&) = delete;
    StaticRegistrar& operator=(const StaticRegistrar&) = delete;

private:
    const char* m_name;
    SocketRegistrar<DetectSocket, Impl> m_registrar;
};

StaticRegistrar<DetectSocketICMP> g_icmp_registrar("icmp");
StaticRegistrar<DetectSocketTCP> g_tcp_registrar("tcp");
StaticRegistrar<DetectSocketUDP> g_udp_registrar("udp");

}  // namespace
