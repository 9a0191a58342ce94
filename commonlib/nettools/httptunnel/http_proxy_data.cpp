#include "zel/http_proxy_data.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "commonlib/commlib_trace.h"
#include "commonlib/nettools/net_tools_util.h"
#include "platform/os_adapter/drem_os.h"
#include "platform/vardex/vardex.h"
#include "zel/base64.h"

// Reached through std::atomic_ref once threads are running; a plain access beside those would be a
// data race.
HttpProxyData* HttpProxyData::m_proxy_data = nullptr;

namespace {

constexpr char kSecureError[] = "secure function return error";

std::mutex& instance_mutex() {
    static std::mutex mutex;
    return mutex;
}

void wipe(void* buf, size_t size, const char* func) {
    if (memset_s(buf, size, 0, size) != 0) {
        ZEL_TRACE(0, func, "%s", kSecureError);
    }
}

// Locked bounds-checked store of text into field; false when refused.
bool store_text(NetToolsMutex* mutex, char* field, uint32_t size, const char* text, const char* what) {
    // A text that does not fit is refused rather than stored empty: an empty
    // user name would switch the tunnel to NTLM as the current user.
    if (strnlen(text, size) >= size) {
        ZEL_TRACE(0, what, "text of %u bytes or more refused", size);
        return false;
    }
    // The old value is wiped first: a shorter new one would leave its tail
    // (a password's, say) behind the terminator. text may be the field itself.
    char copy[HttpProxyData::kPwdSize];
    bool stored = strcpy_s(copy, sizeof(copy), text) == 0;
    if (stored) {
        NetToolsLockGuard guard(mutex);
        wipe(field, size, what);
        stored = strcpy_s(field, size, copy) == 0;
    }
    if (!stored) {
        ZEL_TRACE(0, what, "%s", kSecureError);
    }
    wipe(copy, sizeof(copy), what);
    return stored;
}

}  // namespace

HttpProxyData* HttpProxyData::get_instance() {
    std::atomic_ref<HttpProxyData*> current(m_proxy_data);
    HttpProxyData* data = current.load(std::memory_order_acquire);
    if (data != nullptr) {
        return data;
    }
    std::lock_guard<std::mutex> lock(instance_mutex());
    data = current.load(std::memory_order_relaxed);
    if (data == nullptr) {
        // Lives until release_instance: threads that read the settings may
        // still run at process exit.
        data = new HttpProxyData();
        current.store(data, std::memory_order_release);
    }
    return data;
}

void HttpProxyData::release_instance() const {
    std::lock_guard<std::mutex> lock(instance_mutex());
    std::atomic_ref<HttpProxyData*> current(m_proxy_data);
    HttpProxyData* data = current.exchange(nullptr, std::memory_order_acq_rel);
    delete data;
}

HttpProxyData::HttpProxyData()
    : m_proxy_name{},
      m_proxy_pwd{},
      m_proxy_addr_str{},
      m_proxy_addr(0),
      m_proxy_port(0),
      m_local_addr(0),
      m_local_gw_addr(0),
      m_mutex(std::make_unique<NetToolsMutex>()) {}

HttpProxyData::~HttpProxyData() {
    init();
}

void HttpProxyData::init() {
    NetToolsLockGuard guard(m_mutex.get());
    m_proxy_addr = 0;
    m_proxy_port = 0;
    m_local_addr = 0;
    m_local_gw_addr = 0;
    wipe(m_proxy_name, sizeof(m_proxy_name), "HttpProxyData::init");
    wipe(m_proxy_pwd, sizeof(m_proxy_pwd), "HttpProxyData::init");
    wipe(m_proxy_addr_str, sizeof(m_proxy_addr_str), "HttpProxyData::init");
}

void HttpProxyData::clear_proxy_config() {
    init();
}

void HttpProxyData::set_proxy_addr(const char* text) {
    if (text == nullptr) {
        return;
    }
    if (strnlen(text, kAddrTextSize) >= kAddrTextSize) {
        ZEL_TRACE(0, "HttpProxyData::set_proxy_addr", "text of %u bytes or more refused", kAddrTextSize);
        return;
    }
    // Resolving may wait for DNS: not under the lock.
    const uint32_t addr = get_addr_ipv4(text);
    NetToolsLockGuard guard(m_mutex.get());
    if (store_text(m_mutex.get(), m_proxy_addr_str, sizeof(m_proxy_addr_str), text, "HttpProxyData::set_proxy_addr")) {
        m_proxy_addr = addr;
    }
}

void HttpProxyData::set_proxy_port(uint16_t port) {
    NetToolsLockGuard guard(m_mutex.get());
    m_proxy_port = port;
}

void HttpProxyData::set_proxy_name(const char* name) {
    if (name != nullptr) {
        store_text(m_mutex.get(), m_proxy_name, sizeof(m_proxy_name), name, "HttpProxyData::set_proxy_name");
    }
}

void HttpProxyData::set_proxy_pwd(const char* pwd) {
    if (pwd != nullptr) {
        store_text(m_mutex.get(), m_proxy_pwd, sizeof(m_proxy_pwd), pwd, "HttpProxyData::set_proxy_pwd");
    }
}

void HttpProxyData::set_local_addr(uint32_t addr) {
    NetToolsLockGuard guard(m_mutex.get());
    m_local_addr = addr;
}

void HttpProxyData::set_local_gw_addr(uint32_t addr) {
    NetToolsLockGuard guard(m_mutex.get());
    m_local_gw_addr = addr;
}

uint32_t HttpProxyData::get_proxy_addr() {
    NetToolsLockGuard guard(m_mutex.get());
    return m_proxy_addr;
}

uint16_t HttpProxyData::get_proxy_port() {
    NetToolsLockGuard guard(m_mutex.get());
    return m_proxy_port;
}

uint32_t HttpProxyData::get_local_addr() {
    NetToolsLockGuard guard(m_mutex.get());
    return m_local_addr;
}

uint32_t HttpProxyData::get_local_gw_addr() {
    NetToolsLockGuard guard(m_mutex.get());
    return m_local_gw_addr;
}

const char* HttpProxyData::get_proxy_domain() {
    NetToolsLockGuard guard(m_mutex.get());
    return m_proxy_addr_str;
}

const char* HttpProxyData::get_proxy_name() {
    NetToolsLockGuard guard(m_mutex.get());
    return m_proxy_name;
}

void HttpProxyData::copy_proxy_domain(char* buf, uint32_t len) {
    if (buf == nullptr || len == 0) {
        return;
    }
    NetToolsLockGuard guard(m_mutex.get());
    if (strcpy_s(buf, len, m_proxy_addr_str) != 0) {
        ZEL_TRACE(0, "HttpProxyData::copy_proxy_domain", "%s", kSecureError);
    }
}

uint32_t HttpProxyData::get_proxy_need_auth() {
    NetToolsLockGuard guard(m_mutex.get());
    return m_proxy_name[0] != '\0' ? 1 : 0;
}

uint32_t HttpProxyData::is_proxy_configed() {
    NetToolsLockGuard guard(m_mutex.get());
    return (m_proxy_port != 0 && m_proxy_addr != 0) ? 1 : 0;
}

void HttpProxyData::get_proxy_pwd(char* buf, uint32_t len) {
    if (buf == nullptr || len == 0) {
        return;
    }
    NetToolsLockGuard guard(m_mutex.get());
    if (strcpy_s(buf, len, m_proxy_pwd) != 0) {
        ZEL_TRACE(0, "HttpProxyData::get_proxy_pwd", "%s", kSecureError);
    }
}

void HttpProxyData::get_basic_auth(char* buf, uint32_t len) {
    if (buf == nullptr || len == 0) {
        return;
    }
    int plain_len = 0;
    {
        char pwd[kPwdSize];
        NetToolsLockGuard guard(m_mutex.get());
        if (strcpy_s(pwd, sizeof(pwd), m_proxy_pwd) != 0) {
            ZEL_TRACE(0, "HttpProxyData::get_basic_auth", "%s", kSecureError);
        }
        plain_len = sprintf_s(buf, len, "%s:%s", m_proxy_name, pwd);
        wipe(pwd, sizeof(pwd), "HttpProxyData::get_basic_auth");
    }
    if (plain_len < 1) {
        ZEL_TRACE(0, "HttpProxyData::get_basic_auth", "%s", kSecureError);
        // A cut formatting may have left credentials behind the first byte.
        wipe(buf, len, "HttpProxyData::get_basic_auth");
        return;
    }

    char* encoded = nullptr;
    const int enc_len = QEB_BASE64Encode(reinterpret_cast<const unsigned char*>(buf), plain_len, &encoded);
    if (enc_len <= 0 || encoded == nullptr) {
        ZEL_TRACE(0, "HttpProxyData::get_basic_auth", "base64Encode result is null");
        if (encoded != nullptr) {
            QEB_BASE64Free(&encoded);
        }
        wipe(buf, len, "HttpProxyData::get_basic_auth");
        return;
    }
    if (static_cast<uint32_t>(enc_len) < len) {
        if (strncpy_s(buf, len, encoded, static_cast<rsize_t>(enc_len)) != 0) {
            ZEL_TRACE(0, "HttpProxyData::get_basic_auth", "%s", kSecureError);
        }
    } else {
        ZEL_TRACE(0, "HttpProxyData::get_basic_auth", "base64Encode is larger");
        wipe(buf, len, "HttpProxyData::get_basic_auth");
    }
    wipe(encoded, static_cast<size_t>(enc_len), "HttpProxyData::get_basic_auth");
    QEB_BASE64Free(&encoded);
}

void HttpProxyData::get_nltm_auth(char* /*buf*/, uint32_t /*len*/) {}
