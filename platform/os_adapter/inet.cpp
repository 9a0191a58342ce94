// Address text conversions.
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>

#include "platform/os_adapter/drem_internal.h"
#include "platform/os_adapter/drem_os.h"

namespace {
// Converts addresses between text and network-order bytes. Both directions first map the caller's
// family number to the system's, which also gives the address size, then check the buffers and
// call the C library; rejected arguments are recorded as the thread's last socket error.
constexpr int kWinsockAfInet6 = 23;
}  // namespace

int drem_detail::ToOsFamily(int family) {
    if (family == DREM_AF_INET) return AF_INET;
    // Both IPv6 numbers are accepted, so callers may pass either the system's constant or 23.
    if (family == AF_INET6 || family == kWinsockAfInet6) return AF_INET6;
    return -1;
}

namespace {

// OS family and address size for an adapter family number, -1 when unknown.
int FamilyInfo(int af, size_t* size) {
    const int osAf = drem_detail::ToOsFamily(af);
    *size = osAf == AF_INET ? sizeof(in_addr) : sizeof(in6_addr);
    return osAf;
}

}  // namespace

int DREM_Inet_Pton(int af, const char* src, void* dst, int dstSize) {
    size_t need = 0;
    const int osAf = FamilyInfo(af, &need);
    if (osAf < 0) {
        DREM_SetLastSocketErr(DREM_WSAEAFNOSUPPORT);
        return -1;
    }
    // The size must cover the whole binary address, 4 bytes for IPv4 or 16 for IPv6; a larger
    // buffer is fine.
    if (src == nullptr || dst == nullptr || dstSize < 0 || static_cast<size_t>(dstSize) < need) {
        DREM_SetLastSocketErr(DREM_WSAEFAULT);
        return -1;
    }
    unsigned char buf[sizeof(in6_addr)];
    const int r = ::inet_pton(osAf, src, buf);
    // Parsing into a local buffer leaves dst untouched when the text is malformed, where the
    // result is 0.
    if (r == 1) std::memcpy(dst, buf, need);
    return r;
}

const char* DREM_Inet_Ntop(int af, const void* src, char* dst, int size) {
    size_t need = 0;
    const int osAf = FamilyInfo(af, &need);
    if (osAf < 0) {
        DREM_SetLastSocketErr(DREM_WSAEAFNOSUPPORT);
        return nullptr;
    }
    if (src == nullptr || dst == nullptr || size <= 0) {
        DREM_SetLastSocketErr(DREM_WSAEFAULT);
        return nullptr;
    }
    const char* r = ::inet_ntop(osAf, src, dst, static_cast<socklen_t>(size));
    if (r == nullptr) drem_detail::SetSockErrFromErrno(errno);
    return r;
}

uint32_t DREM_InetAddr(const char* text) {
    if (text == nullptr) return INADDR_NONE;
    in_addr a{};
    // inet_aton also takes short forms: "127.1" gives 127.0.0.1.
    if (::inet_aton(text, &a) == 0) return INADDR_NONE;
    return a.s_addr;
}

int ZEL_Socket_Get_AF_INET6() {
    // The number of the system's socket addresses, so a sockaddr_in6 the
    // caller fills with it is one the kernel accepts.
    return AF_INET6;
}
