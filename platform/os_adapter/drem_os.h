// OS adapter: sockets, poll/select, relative timers, recursive mutexes,
// tagged memory, files, clocks and sleep over POSIX.
//
// The interface keeps the Winsock numbers the library's callers pass and
// expect (option levels and names, FIONBIO, poll bits, error codes), so the
// code above it reads the same as on the original platform. Socket handles
// are the operating system's descriptors. Nothing here is exported from the
// shared library.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

// ---------------------------------------------------------------- sockets
using DREM_SOCKET = int;
inline constexpr DREM_SOCKET DREM_INVALID_SOCKET = -1;

inline constexpr int DREM_AF_INET = 2;
inline constexpr int DREM_SOCK_STREAM = 1;
inline constexpr int DREM_SOCK_DGRAM = 2;
inline constexpr int DREM_SOCK_RAW = 3;
inline constexpr int DREM_IPPROTO_ICMP = 1;
inline constexpr int DREM_IPPROTO_TCP = 6;
inline constexpr int DREM_IPPROTO_UDP = 17;

// Option levels and names (Winsock numbering).
inline constexpr int DREM_SOL_SOCKET = 0xFFFF;
inline constexpr int DREM_SO_REUSEADDR = 4;
inline constexpr int DREM_SO_KEEPALIVE = 8;
inline constexpr int DREM_SO_BROADCAST = 0x20;
inline constexpr int DREM_SO_LINGER = 0x80;
inline constexpr int DREM_SO_SNDBUF = 0x1001;
inline constexpr int DREM_SO_RCVBUF = 0x1002;
inline constexpr int DREM_SO_SNDTIMEO = 0x1005;  // int milliseconds
inline constexpr int DREM_SO_RCVTIMEO = 0x1006;  // int milliseconds
inline constexpr int DREM_SO_ERROR = 0x1007;     // value is a Winsock code
inline constexpr int DREM_IPPROTO_IP = 0;
inline constexpr int DREM_IP_TOS = 3;
inline constexpr int DREM_IP_TTL = 4;
inline constexpr int DREM_TCP_NODELAY = 1;  // level DREM_IPPROTO_TCP

inline constexpr long DREM_FIONBIO = static_cast<long>(0x8004667EUL);
inline constexpr long DREM_FIONREAD = 0x4004667F;

inline constexpr int DREM_SD_RECEIVE = 0;
inline constexpr int DREM_SD_SEND = 1;
inline constexpr int DREM_SD_BOTH = 2;

// Winsock error codes reported by DREM_GetLastSocketErr and option 0x1007.
inline constexpr int DREM_WSAEINTR = 10004;
inline constexpr int DREM_WSAEBADF = 10009;
inline constexpr int DREM_WSAEACCES = 10013;
inline constexpr int DREM_WSAEFAULT = 10014;
inline constexpr int DREM_WSAEINVAL = 10022;
inline constexpr int DREM_WSAEMFILE = 10024;
inline constexpr int DREM_WSAEWOULDBLOCK = 10035;  // EAGAIN and EINPROGRESS
inline constexpr int DREM_WSAEALREADY = 10037;
inline constexpr int DREM_WSAENOTSOCK = 10038;
inline constexpr int DREM_WSAEMSGSIZE = 10040;
inline constexpr int DREM_WSAEPROTOTYPE = 10041;
inline constexpr int DREM_WSAENOPROTOOPT = 10042;
inline constexpr int DREM_WSAEPROTONOSUPPORT = 10043;
inline constexpr int DREM_WSAEOPNOTSUPP = 10045;
inline constexpr int DREM_WSAEAFNOSUPPORT = 10047;
inline constexpr int DREM_WSAEADDRINUSE = 10048;
inline constexpr int DREM_WSAEADDRNOTAVAIL = 10049;
inline constexpr int DREM_WSAENETDOWN = 10050;
inline constexpr int DREM_WSAENETUNREACH = 10051;
inline constexpr int DREM_WSAECONNABORTED = 10053;
inline constexpr int DREM_WSAECONNRESET = 10054;
inline constexpr int DREM_WSAENOBUFS = 10055;
inline constexpr int DREM_WSAEISCONN = 10056;
inline constexpr int DREM_WSAENOTCONN = 10057;
inline constexpr int DREM_WSAESHUTDOWN = 10058;
inline constexpr int DREM_WSAETIMEDOUT = 10060;
inline constexpr int DREM_WSAECONNREFUSED = 10061;
inline constexpr int DREM_WSAEHOSTUNREACH = 10065;
inline constexpr int DREM_WSANOTINITIALISED = 10093;

// Translates an errno value into the matching Winsock code (0 stays 0; a
// value without a Winsock counterpart is passed through unchanged).
int DREM_ErrnoToWsa(int err);

// sockaddr_in has the same 16-byte layout as on Winsock (family 2, port and
// address in network order), so callers pass struct sockaddr_in directly.
DREM_SOCKET DREM_Socket(int family, int type, int protocol);
int DREM_Bind(DREM_SOCKET fd, const struct sockaddr* addr, int len);
int DREM_Listen(DREM_SOCKET fd, int backlog);
DREM_SOCKET DREM_Accept(DREM_SOCKET fd, struct sockaddr* addr, int* len);
int DREM_Connect(DREM_SOCKET fd, const struct sockaddr* addr, int len);
// Never raises SIGPIPE.
int DREM_Send(DREM_SOCKET fd, const void* buf, int len, int flags);
int DREM_Recv(DREM_SOCKET fd, void* buf, int len, int flags);
// One buffer of a gathered send.
struct DREM_IoVec {
    const void* base;
    int len;
};
inline constexpr int DREM_IOV_MAX = 64;
// Sends the buffers in order as one stream of bytes with one system call:
// the bytes sent (possibly fewer than the sum, cut anywhere), or -1 with
// the error as DREM_Send reports it. At most DREM_IOV_MAX buffers. Never
// raises SIGPIPE. While a scripted send result is set (the test seam),
// only the first buffer is offered, through that script.
int DREM_SendV(DREM_SOCKET fd, const DREM_IoVec* iov, int count, int flags);
int DREM_Sendto(DREM_SOCKET fd, const void* buf, int len, int flags, const struct sockaddr* to, int tolen);
int DREM_Recvfrom(DREM_SOCKET fd, void* buf, int len, int flags, struct sockaddr* from, int* fromlen);
int DREM_GetSockName(DREM_SOCKET fd, struct sockaddr* addr, int* len);
int DREM_GetPeerName(DREM_SOCKET fd, struct sockaddr* addr, int* len);
int DREM_Shutdown(DREM_SOCKET fd, int how);
int DREM_CloseSocket(DREM_SOCKET fd);
int DREM_IoctlSocket(DREM_SOCKET fd, long cmd, unsigned long* arg);
int DREM_SetSockOpt(DREM_SOCKET fd, int level, int name, const void* val, int len);
int DREM_GetSockOpt(DREM_SOCKET fd, int level, int name, void* val, int* len);
// The calling thread's last socket error as a Winsock code.
int DREM_GetLastSocketErr();
void DREM_SetLastSocketErr(int wsaErr);
// Restarts the socket layer (nothing to do on POSIX: DREM_Send and
// DREM_Sendto avoid SIGPIPE per call). Returns 0.
int DREM_InitSocket();

// ---------------------------------------------------------------- poll/select
inline constexpr short DREM_POLLRDNORM = 0x100;
inline constexpr short DREM_POLLRDBAND = 0x200;
inline constexpr short DREM_POLLIN = DREM_POLLRDNORM | DREM_POLLRDBAND;
inline constexpr short DREM_POLLWRNORM = 0x10;
inline constexpr short DREM_POLLOUT = DREM_POLLWRNORM;
inline constexpr short DREM_POLLERR = 0x1;
inline constexpr short DREM_POLLHUP = 0x2;
inline constexpr short DREM_POLLNVAL = 0x4;

struct DREM_PollFd {
    DREM_SOCKET fd;
    short events;   // DREM_POLL* bits
    short revents;  // DREM_POLL* bits
};
// Ready count, 0 on time-out, negative on failure.
int DREM_Poll(DREM_PollFd* fds, unsigned count, int timeoutMs);

// Winsock-style descriptor set: a count and a list of handles, so any
// descriptor number fits.
inline constexpr unsigned DREM_FD_SETSIZE = 64;
struct DREM_FdSet {
    unsigned count;
    DREM_SOCKET fds[DREM_FD_SETSIZE];
};
struct DREM_TimeVal {
    long sec;
    long usec;
};
void DREM_FD_ZERO(DREM_FdSet* set);
void DREM_FD_SET(DREM_SOCKET fd, DREM_FdSet* set);
void DREM_FD_CLR(DREM_SOCKET fd, DREM_FdSet* set);
int DREM_FD_ISSET(DREM_SOCKET fd, const DREM_FdSet* set);
// nfds is ignored as on Winsock; timeout NULL waits forever. The sets are
// rewritten to the ready handles. Ready count, 0 on time-out, -1 on failure.
int DREM_Select(int nfds, DREM_FdSet* readSet, DREM_FdSet* writeSet, DREM_FdSet* exceptSet,
                const DREM_TimeVal* timeout);

// A wake-up a poll can wait on beside its sockets: readable (DREM_POLLIN)
// from a signal until it is cleared. -1 when none could be made.
int DREM_WakeCreate();
void DREM_WakeSignal(int wake);
void DREM_WakeClear(int wake);
void DREM_WakeClose(int wake);

// ---------------------------------------------------------------- addresses
// Above 0 on success (af 2 and size 4, or af ZEL_Socket_Get_AF_INET6() and 16).
int DREM_Inet_Pton(int af, const char* src, void* dst, int dstSize);
const char* DREM_Inet_Ntop(int af, const void* src, char* dst, int size);
// Network-order IPv4 address of a dotted text, 0xFFFFFFFF when not one.
uint32_t DREM_InetAddr(const char* text);
int ZEL_Socket_Get_AF_INET6();

// ---------------------------------------------------------------- timers
// Timer callbacks run on the adapter's single timer thread with the argument
// given to DREM_StartRelTimer. A started timer fires once; starting a running
// timer replaces its pending expiry. Stop and Free may be called from any
// thread, also from inside any timer callback (the timer's own included).
// After Free returns, no callback of that timer runs. Handles are never
// reused; 0 is never a valid handle.
using DREM_RelTimerFunc = void (*)(uint32_t arg);
// Results of the timer and mutex calls other than 0.
inline constexpr uint32_t DREM_ERR_PARAM = 0x0A000001;     // NULL or bad argument
inline constexpr uint32_t DREM_ERR_NO_TIMER = 0x0A000002;  // unknown or freed handle
inline constexpr uint32_t DREM_ERR_STOPPED = 0x0A000003;   // timer thread gone (unload)
inline constexpr uint32_t DREM_ERR_SYSTEM = 0x0A000004;    // the system refused
uint32_t DREM_CreateRelTimerM(DREM_RelTimerFunc callback, uint32_t flags, const char* name);
uint32_t DREM_StartRelTimer(uint32_t timer, uint32_t delayMs, uint32_t arg);
uint32_t DREM_StopRelTimer_Safe(uint32_t timer);
uint32_t DREM_FreeRelTimer(uint32_t timer);

// ---------------------------------------------------------------- mutexes
// Storage for a recursive mutex; callers embed it and pass its address.
struct DREM_Mutex {
    alignas(16) unsigned char storage[64];
};
uint32_t DREM_MutexInitRecursive(DREM_Mutex* m, uint32_t flags);
uint32_t DREM_MutexLock(DREM_Mutex* m);
uint32_t DREM_MutexUnLock(DREM_Mutex* m);
uint32_t DREM_MutexDestroy(DREM_Mutex* m);

// ---------------------------------------------------------------- memory
void* DREM_MemMallocD(size_t size, int line, const char* path);
// Zero-filled.
void* DREM_MemMallocS(size_t size, uint32_t flags, int line, const char* path);
void DREM_MemFreeD(void* block, int line, const char* path);
// Frees *block and sets it to NULL.
void DREM_MemFreeSetNullD(void** block, int line, const char* path);
char* DREM_StrDup(const char* text, int line, const char* path);
// Live-block accounting, for leak checks in tests.
size_t DREM_MemLiveBlocks();
size_t DREM_MemLiveBytes();

#define DREM_MALLOC(size) DREM_MemMallocD((size), __LINE__, __FILE__)
#define DREM_MALLOC_ZERO(size) DREM_MemMallocS((size), 0, __LINE__, __FILE__)
#define DREM_FREE(block) DREM_MemFreeD((block), __LINE__, __FILE__)

// ---------------------------------------------------------------- clocks
uint32_t DREM_GetSysRunTime();     // ms since an arbitrary start, wraps
uint64_t DREM_GetSysRunTimeEx();   // the same, 64-bit
uint64_t DREM_GetSystemTime();     // ms since the Unix epoch
uint64_t DREM_GetPerfCounter();    // high-resolution counter ticks
uint64_t DREM_GetPerfFrequency();  // ticks per second
void DREM_SleepMs(uint32_t ms);
void DREM_TimeBeginPeriod(uint32_t ms);  // no-op on Linux
void DREM_TimeEndPeriod(uint32_t ms);    // no-op on Linux

// ---------------------------------------------------------------- threads, errors
// Names the calling thread (cut to the 15 characters Linux allows).
void DREM_PthreadSetName(const char* name);
int DREM_GetLastErr();  // errno of the calling thread
// Text of an errno value into buf; 0 on success.
int DREM_StrError_S(char* buf, size_t size, int err);

// ---------------------------------------------------------------- C library
size_t DREM_StrLen(const char* s);
char* DREM_StrChr(const char* s, int c);
char* DREM_StrrChr(const char* s, int c);
char* DREM_StrStr(const char* hay, const char* needle);
int DREM_StrCmp(const char* a, const char* b);
int DREM_StrNCmp(const char* a, const char* b, size_t n);
int DREM_MemCmp(const void* a, const void* b, size_t n);
// UTF-8 copy of a wide text, from tagged memory (release with DREM_MemFreeD);
// NULL on failure.
char* ZEL_UnicodeToUtf8(const wchar_t* text);
// The UTF-8 bytes of one code point into out (1 to 4; the count is
// returned). A value that is no Unicode scalar value gives U+FFFD.
size_t DREM_Utf8Encode(char32_t c, char out[4]);
int DREM_Printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// ---------------------------------------------------------------- files
FILE* DREM_Fopen(const char* path, const char* mode);
size_t DREM_Fread(void* buf, size_t size, size_t count, FILE* f);
size_t DREM_Fwrite(const void* buf, size_t size, size_t count, FILE* f);
int DREM_Fseek(FILE* f, long offset, int origin);
long DREM_Ftell(FILE* f);
int DREM_Fclose(FILE* f);
// 0 when the path exists (mode as access(2)), -1 when absent.
int DREM_Access(const char* path, int mode);
// 0 on success with *size set; non-zero error otherwise.
uint32_t DREM_GetFileSize(const char* path, uint32_t* size);

struct DREM_DirEntry {
    const char* name;  // first member: the file name
    int isDir;
};
using DREM_DIR = void*;
// Handle or NULL.
DREM_DIR DREM_OpenDir(const char* dir);
// 0 while it delivers an entry in *entry ("." and ".." are left out); non-zero
// at the end. The entry stays valid until the next call. *state starts
// as NULL and is owned by the directory handle.
int DREM_ReadDir_S(DREM_DIR dir, void** state, DREM_DirEntry** entry);
int DREM_CloseDir(DREM_DIR dir);

// ---------------------------------------------------------------- modules and paths
// Stand-ins for the loader calls: a module is looked up by the file name of
// a loaded shared object; NULL means the executable.
void* DREM_GetModuleHandleW(const wchar_t* moduleName);
// Full path of the module (or executable) into buf, at most size-1 units;
// returns the length written, 0 on failure.
uint32_t DREM_GetModuleFileNameW(void* module, wchar_t* buf, uint32_t size);
// Lexical normalisation of "." and ".." (both separators accepted) into out
// (at least 260 bytes); true on success.
bool DREM_PathCanonicalizeA(char* out, const char* path);
