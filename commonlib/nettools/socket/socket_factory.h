// Detection sockets made by name. The registrars of "icmp", "tcp" and
// "udp" are registered when the library loads.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "commonlib/nettools/socket/detect_socket.h"

template <typename Base>
class ISocketRegistrar {
public:
    virtual std::shared_ptr<Base> create() = 0;
    virtual ~ISocketRegistrar() = default;
};

template <typename Base, typename Impl>
class SocketRegistrar : public ISocketRegistrar<Base> {
public:
    std::shared_ptr<Base> create() override { return std::make_shared<Impl>(); }
};

template <typename Base>
class SocketFactory {
public:
    // A new socket of the registered kind; empty for an unknown name (names
    // are compared exactly).
    static std::shared_ptr<Base> get_socket(const std::string& name);
    static void register_socket(const std::string& name, ISocketRegistrar<Base>* registrar);
    // Removes the entry of name when it still holds registrar.
    static void unregister_socket(const std::string& name, ISocketRegistrar<Base>* registrar);

private:
    struct Registry {
        std::mutex mutex;
        std::map<std::string, ISocketRegistrar<Base>*> m_socket_registry;
    };
    static Registry& registry();
};

template <>
std::shared_ptr<DetectSocket> SocketFactory<DetectSocket>::get_socket(const std::string& name);
template <>
void SocketFactory<DetectSocket>::register_socket(const std::string& name, ISocketRegistrar<DetectSocket>* registrar);
template <>
void SocketFactory<DetectSocket>::unregister_socket(const std::string& name, ISocketRegistrar<DetectSocket>* registrar);
template <>
SocketFactory<DetectSocket>::Registry& SocketFactory<DetectSocket>::registry();
