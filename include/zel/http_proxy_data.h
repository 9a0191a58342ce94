// The process-wide HTTP proxy settings of zel_commonlib: proxy user name and
// password, proxy host (as given and as an IPv4 address), port, and the
// local and gateway addresses the detectors report. Every member takes the
// settings' own recursive lock, so the host may change them while the
// library's threads read them.
#pragma once

#ifndef __cplusplus
#error "zel/http_proxy_data.h is a C++ header: include it from C++17 or later"
#elif __cplusplus < 201703L
#error "zel/http_proxy_data.h needs C++17 or later"
#endif

#include <cstdint>
#include <memory>

#include "zel/export.h"

class NetToolsMutex;

class ZEL_API HttpProxyData {
public:
    // Field sizes, terminator included: longer texts are refused.
    static constexpr uint32_t kNameSize = 64;
    static constexpr uint32_t kPwdSize = 256;
    static constexpr uint32_t kAddrTextSize = 64;

    // The instance, created on first use; NULL until then.
    static HttpProxyData* m_proxy_data;
    static HttpProxyData* get_instance();
    // Destroys the instance (the settings are wiped first). Must not run
    // while another thread still uses it.
    void release_instance() const;

    void clear_proxy_config();

    // NULL texts are ignored. A text that does not fit its field is refused
    // and the stored value kept.
    void set_proxy_addr(const char* text);
    void set_proxy_port(uint16_t port);
    void set_proxy_name(const char* name);
    void set_proxy_pwd(const char* pwd);
    void set_local_addr(uint32_t addr);
    void set_local_gw_addr(uint32_t addr);

    uint32_t get_proxy_addr();  // network order, 0 when not resolved
    uint16_t get_proxy_port();
    uint32_t get_local_addr();
    uint32_t get_local_gw_addr();
    // The live fields: a concurrent setter may change them under the caller.
    const char* get_proxy_domain();
    const char* get_proxy_name();
    // Locked copy of the proxy host text into buf (emptied when it does not fit).
    void copy_proxy_domain(char* buf, uint32_t len);
    uint32_t get_proxy_need_auth();  // 1 when a user name is stored
    uint32_t is_proxy_configed();    // 1 when address and port are both set
    void get_proxy_pwd(char* buf, uint32_t len);
    // base64 of "user:password" into buf, or buf left empty.
    void get_basic_auth(char* buf, uint32_t len);
    void get_nltm_auth(char* buf, uint32_t len);

private:
    HttpProxyData();
    ~HttpProxyData();
    HttpProxyData(const HttpProxyData&) = delete;
    HttpProxyData& operator=(const HttpProxyData&) = delete;

    void init();

    char m_proxy_name[kNameSize];
    char m_proxy_pwd[kPwdSize];
    char m_proxy_addr_str[kAddrTextSize];
    uint32_t m_proxy_addr;
    uint16_t m_proxy_port;
    uint32_t m_local_addr;
    uint32_t m_local_gw_addr;
    std::unique_ptr<NetToolsMutex> m_mutex;
};
