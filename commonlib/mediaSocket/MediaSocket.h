// A media session: per media type (four kinds) a TCP channel and its
// record, plus the receive and send threads that serve them. The session
// registry owns it through shared pointers; its threads hold no reference
// and are joined by the destructor, which never runs on one of them.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "commonlib/mediaSocket/socket_info.h"
#include "platform/os_adapter/drem_os.h"

struct MediaEvent {
    int eventId;
    int errorCode;
};

class MediaSocket {
public:
    explicit MediaSocket(uint32_t sessionId);
    ~MediaSocket();
    MediaSocket(const MediaSocket&) = delete;
    MediaSocket& operator=(const MediaSocket&) = delete;

    // Threads.
    int MediaStopThread();
    int SocketRecvThread();
    int SocketSendThread();
    // True on the session's own receive or send thread.
    bool IsOwnThread() const;

    // Lookups.
    static bool GetMediaFdsIndex(int mediaType, int& startIndex, int& endIndex);
    static std::string GetMediaTypeName(int mediaType);
    static uint32_t GetDefaultBufSize(int mediaType);
    static int GetDscpTrafficType(int mediaType);
    bool IsEmpty();
    static bool HasOpenSockChan(const std::vector<SockChan>& chans);
    std::shared_ptr<SocketInfo> GetSocketInfoByType(int mediaType);
    std::shared_ptr<SocketInfo> GetSocketInfoByFd(int fd);
    static SockChan& GetSockChanByFd(const std::shared_ptr<SocketInfo>& info, int fd);
    uint32_t SessionId() const { return sessionId; }
    // The poll table as it stands.
    void GetFds(DREM_PollFd out[media::kFdsCount]) const;

    // The registry releases a session under its own lock: true (and no
    // media type can be created any more) when the session was empty.
    bool MarkReleasedIfEmpty();

    // Channel creation and connection.
    int MediaCreateSocket(int mediaType, int sockNum);
    int MediaCreateChannel(int mediaType, const std::string& serverAddr, int port, const std::string& serverDomain);
    int MediaConnect(int fd, const std::string& serverAddr, uint16_t port, const std::string& serverDomain);
    void SetSockAttribute(int fd);
    int MediaCreateSocketOfSockChan(SockChan& chan);
    int MediaCreateChannelOfSockChan(SockChan& chan, const std::string& serverAddr, uint16_t port,
                                     const std::string& serverDomain);

    // Close and re-creation.
    int MediaCloseSocket(int mediaType);
    int MediaCloseSocketOfSockChan(SockChan& chan);
    int MediaReCreateChannel(int mediaType);
    int MediaReCreateChannelOfSockChan(SockChan& chan);

    // Keep-alive burst.
    void MediaSocketTcpAccelerateSlowStart(int mediaType);

    // Framing helpers.
    static uint32_t GetPkgSeq(int pktType, const std::shared_ptr<SocketInfo>& info);
    static std::string PrivateHeadToString(const PrivateHead* ph);
    static std::string RtpHeadToString(int pktType, const uint8_t* buf);
    int MediaSetChannelBufSize(int mediaType, int size);

    // Send path.
    int MediaSend(int pktType, int mediaType, const uint8_t* data, int len, uint32_t channel);
    int DoSend(const std::shared_ptr<SocketInfo>& info, const uint8_t* pkt, int len);
    // *gen, when given, receives the generation of the connection written
    // to; with onlyGen, nothing is written unless it is still that one.
    int SendData(SockChan& chan, int fd, const uint8_t* data, int len, uint32_t* gen = nullptr,
                 const uint32_t* onlyGen = nullptr);
    // Consecutive packets of a type, each on the channel DoSend would give
    // it, a channel's packets with as few system calls as its socket takes;
    // each packet is handled and counted as DoSend handles one.
    void DoSendBatch(const std::shared_ptr<SocketInfo>& info, const uint8_t* const* pkts, const int* lens, int count);
    int MediaGetChannelBufSize(int mediaType);
    int MediaSetTcpBufSize(int mediaType, int size, int isRecv);

    // Receive path.
    int PutRecvBuffer(int fd, const uint8_t* data, int len);
    int CheckDirtyData(SockChan& chan);
    int MediaRegisterRecvCallback(int mediaType, MediaRecvCallback cb);
    void SortBufferProcess(const uint8_t* payload, int len, const std::shared_ptr<SocketInfo>& info, int pktType);

    // Events and automatic re-creation.
    void DoEventCallback(const std::shared_ptr<SocketInfo>& info, const MediaEvent& event);
    void DoEventCallbackOfSockChan(SockChan& chan, const MediaEvent& event);
    void CheckAndReCreateChannel(int fd, int revents, int recvLen, int err);
    int MediaSetEventCallback(int mediaType, MediaEventCallback cb);

    // Statistics; counter is one of media::StatsCounter.
    static void UpdatePacketStats(PacketStats& ps, int pktType, bool success);
    static void UpdateRecvStats(SocketInfo& info, SockChan& chan, int counter, int pktType, bool success);
    static void UpdateSendStats(SocketInfo& info, SockChan& chan, int counter, int pktType, bool success);
    static void UpdateSendInfoStats(SocketInfo& info, int counter, int pktType, bool success);
    static std::string PacketStatsToString(const PacketStats& ps);
    int MediaGetStats(int mediaType, MediaStats* out);

    // From unload on, no automatic re-creation starts: it would connect
    // through services that are being torn down.
    static void RefuseReCreationsForUnload();
    static bool Unloading();

    // Internal result of a create that met a session already released.
    static constexpr int kSessionReleased = 1;

private:
    struct FdEntry {
        std::atomic<int> fd{-1};
        std::atomic<short> events{0};
    };
    enum class EventOutcome { Reported, ReCreated, ReCreateFailed, Refused, NoRecord };
    class RecvSink;
    friend class RecvSink;

    // Structural operations of one record, each run while its busy claim
    // is held.
    bool ClaimBusy(SocketInfo& info);
    void ReleaseBusy(SocketInfo& info);
    int CreateSocketsOf(const std::shared_ptr<SocketInfo>& record, int defaultCount, bool isNew);
    void SetRingSizes(SocketInfo& info, int size);
    int ConnectRecord(const std::shared_ptr<SocketInfo>& info, const ServerTarget& target);
    void ConnectThread(const std::shared_ptr<SocketInfo>& info, size_t index, const ServerTarget& target,
                       std::atomic<bool>& proxyFailed);
    int ReCreateRecord(const std::shared_ptr<SocketInfo>& info);
    int ReCreateChan(const std::shared_ptr<SocketInfo>& info, SockChan& chan);
    int CreateChannelOfSockChan(SocketInfo& info, SockChan& chan, const ServerTarget& target);
    // MediaConnect on the channel's socket fd, then its DSCP mark and local
    // port; the connect's result. method names the operation in the log.
    int ConnectChanSocket(SockChan& chan, int fd, int mediaType, const ServerTarget& target, const char* method);
    int CloseChanOfRecord(SocketInfo& info, SockChan& chan);
    void CloseRecord(const std::shared_ptr<SocketInfo>& info);
    void CloseRecordSockets(SocketInfo& info);
    // Closes the channel's socket once no thread can be using its number.
    void CloseChanSocket(SockChan& chan);
    // Closes the channel's socket and marks the channel closed.
    void CloseChan(SockChan& chan);
    void DropRecord(const std::shared_ptr<SocketInfo>& info);
    std::shared_ptr<SocketInfo> RecordOfChan(const SockChan& chan);
    // The record an operation works on; empty with result -995 (invalid
    // type) or -994 (not created), each with its ERROR line.
    std::shared_ptr<SocketInfo> RecordFor(int mediaType, const char* method, int& result);

    // Poll table.
    void ArmSlice(const SocketInfo& info);
    bool ArmFirstFree(const SocketInfo& info, int fd);
    void DisarmSlice(int mediaType);
    void DisarmFd(int mediaType, int fd, bool firstOnly);

    // Send path.
    // One write on fd while the channel has it, under the hold that keeps
    // it open; *gen gets the generation seen with it.
    int SendOnce(SockChan& chan, int fd, const DREM_IoVec* iov, int count, int* err, uint32_t* gen,
                 const uint32_t* onlyGen);
    // SendData over count buffers of len bytes in all.
    int SendDataV(SockChan& chan, int fd, const DREM_IoVec* iov, int count, int len, uint32_t* gen = nullptr,
                  const uint32_t* onlyGen = nullptr);
    // The channel DoSend sends its packet on (round robin), or nullptr with
    // *result -1000 (no channel) or -994 (none can send).
    SockChan* PickSendChan(SocketInfo& info, int* result);
    int SendOnChan(SocketInfo& info, SockChan& chan, const uint8_t* pkt, int len);
    // Packets picked for one channel, in one gathered write where it takes
    // them; once the channel can no longer send, each goes as DoSend sends it.
    void SendGroupOnChan(const std::shared_ptr<SocketInfo>& info, SockChan& chan, const uint8_t* const* pkts,
                         const int* lens, int count);
    int FlushSendRest(SockChan& chan, int fd);
    // gen: that of the connection the write went to, kept with a rest.
    int HandleSendResult(SocketInfo& info, SockChan& chan, int fd, const uint8_t* pkt, int len, int r, uint32_t gen);
    void WakeSendThread();

    // Receive path.
    int PutRecvBufferOn(const std::shared_ptr<SocketInfo>& info, SockChan& chan, uint32_t gen, const uint8_t* data,
                        int len);
    void DeliverPacket(const std::shared_ptr<SocketInfo>& info, SockChan& chan, const uint8_t* pkt, int len);
    void RecvFromEntry(int index, const DREM_PollFd& entry, uint8_t* buf);
    void CheckAndReCreateChan(const std::shared_ptr<SocketInfo>& info, SockChan& chan, uint32_t gen, int revents,
                              int recvLen, int err);
    void Park(SockChan& chan, int err);
    void RetryParked();

    // Events.
    EventOutcome RaiseChanEvent(SockChan& chan, const MediaEvent& event);
    void CallEventCallback(const SocketInfo& info, const MediaEvent& event);
    void ClearSendRing(SocketInfo& info);

    // Waits up to ms or until the thread is told to stop.
    void PauseRecv(uint32_t ms);
    void PauseSend(uint32_t ms);

    std::array<FdEntry, media::kFdsCount> fds;
    std::atomic<uint32_t> pollErrCount{0};
    std::atomic<uint32_t> recvErrCount{0};
    std::atomic<uint64_t> lastRecvErrLogTime{0};
    std::atomic<int> recvThreadRunning{0};
    std::thread recvThread;
    std::atomic<int> sendThreadRunning{0};
    std::thread sendThread;
    const uint32_t sessionId;
    std::array<std::shared_ptr<SocketInfo>, media::kMediaTypeCount> sockInfos;
    mutable std::shared_mutex infoMutex;

    // Under infoMutex: no media type may be created once the registry
    // released the session.
    bool released = false;
    // Writers of the poll table.
    std::mutex fdsMutex;
    // Held shared around each system call on a channel's socket by a thread
    // that does not own it, exclusively around closing one.
    std::shared_mutex fdMutex;
    std::atomic<int> parkedCount{0};

    std::mutex wakeMutex;
    std::condition_variable recvWake;
    std::condition_variable sendWake;
    std::atomic<bool> sendPending{false};
};
