// MediaSocket: creating a media type's sockets and connecting its channels.
#include <arpa/inet.h>

#include <algorithm>
#include <system_error>

#include "commonlib/mediaSocket/MediaSocket.h"
#include "commonlib/mediaSocket/media_socket_log.h"
#include "zel/nettools_proxy.h"

using namespace media;

namespace {
// Opens the TCP sockets of a media type, connects them to the server through the proxy helper and
// puts the connected ones into the poll set. Creating sockets and connecting them are separate
// calls, in that order, and both work on one record shared by the session's threads. The busy
// claim on that record keeps a second create, connect or re-create out until the first has
// finished. A whole type connects with one thread per socket and succeeds if at least one channel
// is open at the end; a single channel connects on the calling thread.
constexpr int kSockBufSize = 262144;
constexpr int kConnectWaitMs = 2000;
// The one tunnel result that MediaConnect turns into kErrProxyRefused, which makes ConnectRecord
// close the whole media type instead of a single channel.
constexpr uint32_t kTunnelOtherFailure = 16;
}  // namespace

// Has to run before the connect: non-blocking mode lets MediaConnect bound its wait with a poll,
// and TCP settles the window scale in the handshake, so a large receive buffer set later may not
// be fully used.
void MediaSocket::SetSockAttribute(int fd) {
    unsigned long nonBlocking = 1;
    DREM_IoctlSocket(fd, DREM_FIONBIO, &nonBlocking);
    int value = kSockBufSize;
    DREM_SetSockOpt(fd, DREM_SOL_SOCKET, DREM_SO_RCVBUF, &value, sizeof value);
    value = kSockBufSize;
    DREM_SetSockOpt(fd, DREM_SOL_SOCKET, DREM_SO_SNDBUF, &value, sizeof value);
    value = 1;
    DREM_SetSockOpt(fd, DREM_IPPROTO_TCP, DREM_TCP_NODELAY, &value, sizeof value);
    int noDelay = 0;
    int len = sizeof noDelay;
    DREM_GetSockOpt(fd, DREM_IPPROTO_TCP, DREM_TCP_NODELAY, &noDelay, &len);
    value = 1;
    DREM_SetSockOpt(fd, DREM_SOL_SOCKET, DREM_SO_REUSEADDR, &value, sizeof value);
    // Read back because the system may adjust the requested 262144 bytes; the log shows the sizes
    // really in force.
    int recvBuf = 0;
    int sendBuf = 0;
    len = sizeof recvBuf;
    DREM_GetSockOpt(fd, DREM_SOL_SOCKET, DREM_SO_RCVBUF, &recvBuf, &len);
    len = sizeof sendBuf;
    DREM_GetSockOpt(fd, DREM_SOL_SOCKET, DREM_SO_SNDBUF, &sendBuf, &len);
    MS_LOG("INFO", "SetSockAttribute") << "session id: " << sessionId << ", tcp recv buff len: " << recvBuf
                                       << ", send buff len: " << sendBuf << ", nodelay: " << noDelay;
}

// sockNum counts only when the type has no record yet; an existing record keeps its number of
// channels. The claim taken here is given back on each path that took it.
int MediaSocket::MediaCreateSocket(int mediaType, int sockNum) {
    const std::string name = GetMediaTypeName(mediaType);
    MS_LOG("INFO", "MediaCreateSocket") << "Create socket start. session id: " << sessionId << ", mediaType: " << name;
    if (!IsValidMediaType(mediaType)) {
        MS_LOG("ERROR", "MediaCreateSocket") << "Invalid param, session id: " << sessionId << ", mediaType: " << name;
        return kErrParam;
    }
    const int defaultCount = DefaultChannelCount(mediaType);
    std::shared_ptr<SocketInfo> info;
    {
        // The lock covers only the lookup. The shared_ptr keeps the record alive afterwards, but
        // another thread may fill the slot meanwhile, so CreateSocketsOf looks at it again before
        // publishing.
        std::shared_lock<std::shared_mutex> lock(infoMutex);
        info = sockInfos[static_cast<size_t>(mediaType)];
    }
    const bool isNew = !info;
    if (isNew) {
        try {
            // The default is an upper bound: with a default of 4, a request for 8 gives 4 and a
            // request for 2 gives 2.
            info = std::make_shared<SocketInfo>(std::min(defaultCount, sockNum));
        } catch (const std::bad_alloc&) {
            MS_LOG("WARN", "MediaCreateSocket")
                << "Create socket error. new memory failed! session id: " << sessionId << ", mediaType: " << name;
            return kErrAlloc;
        }
    }
    // A record whose channels are being connected or re-created counts as
    // created as well.
    const bool claimed = ClaimBusy(*info);
    // The sockets are inspected only under the claim. A failed claim belongs to another thread and
    // must not be released here.
    if (!claimed || HasOpenSockChan(info->sockMgr)) {
        MS_LOG("ERROR", "MediaCreateSocket") << "already created, session id: " << sessionId << ", mediaType: " << name;
        if (claimed) ReleaseBusy(*info);
        return kErrAlreadyCreated;
    }
    info->mediaType.store(mediaType);
    const int r = CreateSocketsOf(info, defaultCount, isNew);
    ReleaseBusy(*info);
    return r;
}

int MediaSocket::CreateSocketsOf(const std::shared_ptr<SocketInfo>& record, int defaultCount, bool isNew) {
    SocketInfo& info = *record;
    const int mediaType = info.mediaType.load();
    const std::string name = GetMediaTypeName(mediaType);
    size_t filled = 0;
    for (size_t i = 0; i < info.sockMgr.size(); ++i) {
        const int fd = DREM_Socket(DREM_AF_INET, DREM_SOCK_STREAM, DREM_IPPROTO_TCP);
        if (fd < 0) continue;
        MS_LOG("INFO", "MediaCreateSocket")
            << "create sock! session id: " << sessionId << ", mediaType: " << name << ", sock: " << fd;
        SetSockAttribute(fd);
        info.sockMgr[filled++].SetSocket(fd);
    }
    // Every channel belongs to the type, also one left without a socket, so
    // that the automatic paths can give it one later.
    for (auto& chan : info.sockMgr) chan.mediaType.store(mediaType);
    if (filled == 0) {
        MS_LOG("WARN", "MediaCreateSocket")
            << "Create socket error. session id: " << sessionId << ", mediaType: " << name;
        return kErrNoSocket;
    }
    if (isNew) {
        int refused = kMediaOk;
        {
            std::unique_lock<std::shared_mutex> lock(infoMutex);
            auto& slot = sockInfos[static_cast<size_t>(mediaType)];
            if (released) {
                refused = kSessionReleased;
            } else if (slot) {
                refused = kErrAlreadyCreated;  // another create of the type won
            } else {
                slot = record;
            }
        }
        if (refused != kMediaOk) {
            // Never armed and never seen by another thread.
            for (auto& chan : info.sockMgr) {
                const int fd = chan.fd.load();
                if (fd == -1) continue;
                chan.SetSocket(-1);
                DREM_CloseSocket(fd);
            }
            return refused;
        }
    } else if (info.closed.load()) {
        return kErrNotCreated;
    }
    if (isNew) SetRingSizes(info, static_cast<int>(GetDefaultBufSize(mediaType)));
    MS_LOG("INFO", "MediaCreateSocket") << "Create socket succ. session id: " << sessionId << ", mediaType: " << name
                                        << ", sock nums: " << info.sockMgr.size() << ", default nums: " << defaultCount;
    return kMediaOk;
}

int MediaSocket::MediaCreateChannel(int mediaType, const std::string& serverAddr, int port,
                                    const std::string& serverDomain) {
    const std::string name = GetMediaTypeName(mediaType);
    MS_LOG("INFO", "MediaCreateChannel") << "Create channel start. session id: " << sessionId
                                         << ", mediaType: " << name;
    if (!IsValidMediaType(mediaType)) {
        MS_LOG("ERROR", "MediaCreateChannel") << "Invalid param, session id: " << sessionId << ", mediaType: " << name;
        return kErrParam;
    }
    std::shared_ptr<SocketInfo> info = GetSocketInfoByType(mediaType);
    if (!info) {
        MS_LOG("ERROR", "MediaCreateChannel") << "no create, session id: " << sessionId << ", mediaType: " << name;
        return kErrNotCreated;
    }
    if (port < 0 || port > 0xFFFF) {
        MS_LOG("ERROR", "MediaCreateChannel")
            << "Invalid param, session id: " << sessionId << ", mediaType: " << name << ", port: " << port;
        return kErrParam;
    }
    bool connecting = !ClaimBusy(*info);
    if (!connecting) {
        for (const auto& chan : info->sockMgr) {
            const uint32_t state = chan.state.load();
            if (state == kChanConnecting || state == kChanConnected) connecting = true;
        }
        if (connecting) ReleaseBusy(*info);
    }
    if (connecting) {
        MS_LOG("ERROR", "MediaCreateChannel")
            << "already created, session id: " << sessionId << ", mediaType: " << name;
        return kErrAlreadyCreated;
    }
    const int r = ConnectRecord(info, ServerTarget{serverAddr, serverDomain, static_cast<uint16_t>(port)});
    ReleaseBusy(*info);
    return r;
}

int MediaSocket::ConnectRecord(const std::shared_ptr<SocketInfo>& info, const ServerTarget& target) {
    const int mediaType = info->mediaType.load();
    const std::string name = GetMediaTypeName(mediaType);
    auto& chans = info->sockMgr;
    for (auto& chan : chans) chan.state.store(kChanConnecting);
    info->SetServer(target.serverAddr, target.port, target.serverDomain);

    std::atomic<bool> proxyFailed{false};
    std::vector<std::thread> threads;
    threads.reserve(chans.size());
    size_t started = 0;
    for (; started < chans.size(); ++started) {
        SockChan& chan = chans[started];
        if (chan.fd.load() == -1) break;
        chan.connectResult = kMediaOk;
        try {
            threads.emplace_back(
                [this, &info, started, &target, &proxyFailed] { ConnectThread(info, started, target, proxyFailed); });
        } catch (const std::system_error&) {
            chan.connectResult = kErrFailed;
            CloseChan(chan);
        }
    }
    for (auto& t : threads) t.join();
    int lastRet = kMediaOk;
    for (size_t i = 0; i < started; ++i)
        if (chans[i].connectResult != kMediaOk) lastRet = chans[i].connectResult;
    for (size_t i = 0; i < chans.size(); ++i) {
        // A channel that got no connect attempt is closed, not connecting
        // for good, so that the automatic paths can take it up.
        if (i >= started || chans[i].fd.load() == -1) chans[i].state.store(kChanClosed);
        // Framing starts afresh on a new connection.
        chans[i].recvReset.store(true);
    }
    if (proxyFailed.load()) CloseRecord(info);

    if (info->closed.load() || !HasOpenSockChan(chans)) {
        MS_LOG("ERROR", "MediaCreateChannel")
            << "all connect error! session id: " << sessionId << ", mediaType: " << name
            << ", serverAddr: " << target.serverAddr << ", port: " << target.port << ", sockMgr.size: " << chans.size()
            << ", lastRet: " << lastRet;
        if (lastRet != kMediaOk) return lastRet;
        return info->closed.load() ? kErrNotCreated : kErrParam;
    }
    bool hadQueued = false;
    {
        std::lock_guard<std::mutex> lock(info->sendMutex);
        if (info->sendBuffer && info->sendBuffer->Used() > 0) {
            info->sendBuffer->Clear();
            hadQueued = true;
        }
    }
    if (hadQueued) DoEventCallback(info, MediaEvent{kEventRingCleared, 0});
    ArmSlice(*info);
    if (mediaType != kMediaMS) MediaSocketTcpAccelerateSlowStart(mediaType);
    int start = 0;
    int end = 0;
    GetMediaFdsIndex(mediaType, start, end);
    MS_LOG("INFO", "MediaCreateChannel") << "Create connect succ. session id: " << sessionId << ", mediaType: " << name
                                         << ", server addr: " << target.serverAddr << ", port: " << target.port
                                         << ", sockIndex: " << start << ", sockEnd: " << end
                                         << ", sockMgr.size(): " << chans.size();
    return kMediaOk;
}

// Runs on a thread of its own and reports through connectResult, which ConnectRecord reads only
// after the join.
void MediaSocket::ConnectThread(const std::shared_ptr<SocketInfo>& info, size_t index, const ServerTarget& target,
                                std::atomic<bool>& proxyFailed) {
    SockChan& chan = info->sockMgr[index];
    const int fd = chan.fd.load();
    const int mediaType = info->mediaType.load();
    const std::string name = GetMediaTypeName(mediaType);
    const int r = ConnectChanSocket(chan, fd, mediaType, target, "MediaCreateChannel");
    if (r == kErrProxyRefused) {
        MS_LOG("INFO", "MediaCreateChannel")
            << "proxy auth error! session id: " << sessionId << ", mediaType: " << name
            << ", serverAddr: " << target.serverAddr << ", port:" << target.port
            << ", sockMgr.size: " << info->sockMgr.size() << ", ret: " << r << ", sock: " << fd;
        // The channel is left open here; the flag makes ConnectRecord close the whole record.
        chan.connectResult = r;
        proxyFailed.store(true);
    } else if (r != kMediaOk) {
        chan.connectResult = r;
        CloseChan(chan);
        MS_LOG("ERROR", "MediaCreateChannel")
            << "connect error! session id: " << sessionId << ", mediaType: " << name
            << ", serverAddr: " << target.serverAddr << ", port:" << target.port
            << ",sockMgr.size: " << info->sockMgr.size() << ", ret: " << r << ", sock: " << fd;
    } else {
        chan.state.store(kChanConnected);
    }
}

// Shared by the whole-type and the single-channel path; method only names the caller in the log.
// The traffic class and local port are set whether or not the connect worked, and the caller acts
// on the result.
int MediaSocket::ConnectChanSocket(SockChan& chan, int fd, int mediaType, const ServerTarget& target,
                                   const char* method) {
    const int r = MediaConnect(fd, target.serverAddr, target.port, target.serverDomain);
    zel_set_socket_dscp(fd, GetDscpTrafficType(mediaType), nullptr);
    // Zeroed so that a name query that fills in nothing stores port 0.
    sockaddr_in local{};
    int localLen = sizeof local;
    const int nameRet = DREM_GetSockName(fd, reinterpret_cast<sockaddr*>(&local), &localLen);
    chan.localPort.store(ntohs(local.sin_port));
    const int err = DREM_GetLastSocketErr();
    MEDIA_LOG("INFO", kMediaSocketLogFile, std::string("MediaSocket::") + method)
        << ", session id: " << sessionId << ", mediaType: " << GetMediaTypeName(mediaType)
        << ", port: " << chan.localPort.load() << ", sockNameRet: " << nameRet << ", lastError: " << err;
    return r;
}

// Has two stages: the helper sets up the connection or tunnel, then a poll of up to 2000 ms waits
// until the socket is writable. Events are raised while the record is still claimed, and in a
// whole-type connect by several threads at once, so a host callback may run concurrently and gets
// kErrAlreadyCreated if it asks for a re-creation.
int MediaSocket::MediaConnect(int fd, const std::string& serverAddr, uint16_t port, const std::string& serverDomain) {
    if (serverAddr.empty() || port == 0) {
        MS_LOG("WARN", "MediaConnect") << "session id: " << sessionId << ", serAddr: [" << serverAddr << "]"
                                       << ", port: " << port;
        return kErrParam;
    }
    uint32_t usedDomain = 0;
    const uint32_t r = zel_tcp_over_http_proxy(fd, serverAddr.c_str(), port, serverDomain.c_str(), &usedDomain);
    const int err = DREM_GetLastSocketErr();
    MS_LOG("INFO", "MediaConnect") << "zel_tcp_over_http_proxy session id: " << sessionId << ", resutl: " << r
                                   << ", lastError: " << err << ",isDomain:" << usedDomain;
    // Reported for success and failure alike, with the helper's result as the error code.
    if (usedDomain == 1) DoEventCallback(GetSocketInfoByFd(fd), MediaEvent{kEventProxyDomain, static_cast<int>(r)});
    if (r == kTunnelOtherFailure) return kErrProxyRefused;
    if (r != 0) {
        std::shared_ptr<SocketInfo> info = GetSocketInfoByFd(fd);
        // This event is only passed to the host and starts no re-creation, which would fail anyway
        // because the connecting thread holds the claim.
        DoEventCallbackOfSockChan(GetSockChanByFd(info, fd), MediaEvent{kEventConnectFailed, static_cast<int>(r)});
        MS_LOG("ERROR", "MediaConnect") << "session id: " << sessionId << ", connect error! serverAddr: " << serverAddr
                                        << ":" << port << ", lastError: " << err << ", ret: " << r << ", sock: " << fd;
        return kErrProxyOther;
    }
    DREM_PollFd entry{fd, DREM_POLLWRNORM, 0};
    const int n = DREM_Poll(&entry, 1, kConnectWaitMs);
    if (n == 0) return kErrConnectTimeout;
    if (n < 0) return kErrFailed;
    if (entry.fd != -1 && (entry.revents & DREM_POLLWRNORM)) {
        // Writable alone is success. Writable together with another bit, such as hang-up, leaves
        // that bit in other and gives kErrConnectEvents.
        const int other = entry.revents & ~DREM_POLLWRNORM;
        MS_LOG("INFO", "MediaConnect") << "session id: " << sessionId << ", fd: " << entry.fd << ", sock: " << fd
                                       << ", event: " << entry.revents << ", errorEvents: " << other;
        return other != 0 ? kErrConnectEvents : kMediaOk;
    }
    MS_LOG("WARN", "MediaConnect") << "session id: " << sessionId << ", fd: " << entry.fd << ", sock: " << fd
                                   << ", event: " << entry.revents;
    return kErrFailed;
}

int MediaSocket::MediaCreateSocketOfSockChan(SockChan& chan) {
    const std::string name = GetMediaTypeName(chan.mediaType.load());
    MS_LOG("INFO", "MediaCreateSocketOfSockChan")
        << "MediaCreateSocketOfSockChan start. session id: " << sessionId << ", mediaType: " << name;
    const int fd = DREM_Socket(DREM_AF_INET, DREM_SOCK_STREAM, DREM_IPPROTO_TCP);
    if (fd < 0) {
        MS_LOG("ERROR", "MediaCreateSocketOfSockChan")
            << "Create sock error! session id: " << sessionId << ", mediaType: " << name;
        return kErrNoSocket;
    }
    SetSockAttribute(fd);
    chan.SetSocket(fd);
    MS_LOG("INFO", "MediaCreateSocketOfSockChan")
        << "Create socket succ. session id: " << sessionId << ", mediaType: " << name << ", sock: " << fd;
    return kMediaOk;
}

// Expects the channel to have a socket already, for example from MediaCreateSocketOfSockChan;
// without one the helper returns kErrParam.
int MediaSocket::MediaCreateChannelOfSockChan(SockChan& chan, const std::string& serverAddr, uint16_t port,
                                              const std::string& serverDomain) {
    std::shared_ptr<SocketInfo> info = RecordOfChan(chan);
    if (!info) return kErrNotCreated;
    if (!ClaimBusy(*info)) return kErrAlreadyCreated;
    const int r = CreateChannelOfSockChan(*info, chan, ServerTarget{serverAddr, serverDomain, port});
    ReleaseBusy(*info);
    return r;
}

// Needs the busy claim. ReCreateChan calls it directly, as it runs under a claim already taken.
int MediaSocket::CreateChannelOfSockChan(SocketInfo& info, SockChan& chan, const ServerTarget& target) {
    const int mediaType = chan.mediaType.load();
    const std::string name = GetMediaTypeName(mediaType);
    MS_LOG("INFO", "MediaCreateChannelOfSockChan")
        << "Create channel start. session id: " << sessionId << ", mediaType: " << name;
    chan.state.store(kChanConnecting);
    const int fd = chan.fd.load();
    if (fd == -1) {
        chan.state.store(kChanClosed);
        return kErrParam;
    }
    const int r = ConnectChanSocket(chan, fd, mediaType, target, "MediaCreateChannelOfSockChan");
    if (r != kMediaOk) {
        MS_LOG("ERROR", "MediaCreateChannelOfSockChan")
            << "connect error! session id: " << sessionId << ", mediaType: " << name
            << ", serverAddr: " << target.serverAddr << ", port:" << target.port << ", ret: " << r << ", sock: " << fd;
        CloseChan(chan);
        return r;
    }
    // Framing is reset and the state set before the descriptor is armed, so the first data polled
    // meets a channel that is ready for it.
    chan.recvReset.store(true);
    chan.state.store(kChanConnected);
    ArmFirstFree(info, fd);
    MS_LOG("INFO", "MediaCreateChannelOfSockChan")
        << "MediaCreateChannelOfSockChan succ. session id: " << sessionId << ", mediaType: " << name
        << ", server addr: " << target.serverAddr << ", port: " << target.port;
    return kMediaOk;
}
