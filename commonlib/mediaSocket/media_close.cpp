// MediaSocket: closing and re-creating a media type or one channel.
#include "commonlib/mediaSocket/MediaSocket.h"
#include "commonlib/mediaSocket/media_socket_log.h"

using namespace media;

// Closes or rebuilds the connections of a whole media type or of a single channel. The public
// methods look up the record and, except for the close of a whole type, claim its busy mark before
// handing over to a helper that expects the claim to be held. A re-creation closes the old
// sockets, opens new ones and connects them to the server target stored in the record by the last
// connect. Closing a whole type does not wait for the claim, so the re-creating helpers test the
// closed flag before they touch a socket.
int MediaSocket::MediaCloseSocket(int mediaType) {
    const std::string name = GetMediaTypeName(mediaType);
    MS_LOG("INFO", "MediaCloseSocket") << "close socket start. session id: " << sessionId << ", mediaType: " << name;
    if (!IsValidMediaType(mediaType)) {
        MS_LOG("ERROR", "MediaCloseSocket") << "Invalid param, session id: " << sessionId << ", mediaType: " << name;
        return kErrParam;
    }
    std::shared_ptr<SocketInfo> info = GetSocketInfoByType(mediaType);
    if (!info) {
        MS_LOG("ERROR", "MediaCloseSocket")
            << "no create, mediaType: session id: " << sessionId << ", mediaType: " << name;
        return kErrNotCreated;
    }
    CloseRecord(info);
    MS_LOG("INFO", "MediaCloseSocket") << "Close socket succ. session id: " << sessionId << ", mediaType: " << name;
    return kMediaOk;
}

// Returns -1 when the channel has no record, when another thread holds the record, or when there
// was no socket to close. Nothing is closed in the second case.
int MediaSocket::MediaCloseSocketOfSockChan(SockChan& chan) {
    std::shared_ptr<SocketInfo> info = RecordOfChan(chan);
    if (!info || !ClaimBusy(*info)) return -1;
    const int r = CloseChanOfRecord(*info, chan);
    ReleaseBusy(*info);
    return r;
}

int MediaSocket::CloseChanOfRecord(SocketInfo& info, SockChan& chan) {
    (void)info;
    const int mediaType = chan.mediaType.load();
    MS_LOG("INFO", "MediaCloseSocketOfSockChan")
        << "close socket start. session id: " << sessionId << ", mediaType: " << GetMediaTypeName(mediaType);
    // Read before the close, because afterwards the descriptor no longer tells whether there was a
    // socket.
    const int r = chan.fd.load() != -1 ? 0 : -1;
    CloseChan(chan);
    return r;
}

int MediaSocket::MediaReCreateChannel(int mediaType) {
    const std::string name = GetMediaTypeName(mediaType);
    MS_LOG("INFO", "MediaReCreateChannel")
        << "ReCreate channel start. session id: " << sessionId << ", mediaType: " << name;
    int refused = kMediaOk;
    std::shared_ptr<SocketInfo> info = RecordFor(mediaType, "MediaReCreateChannel", refused);
    if (!info) return refused;
    if (!ClaimBusy(*info)) {
        MS_LOG("ERROR", "MediaReCreateChannel")
            << "channels busy connecting! session id: " << sessionId << ", mediaType: " << name;
        return kErrAlreadyCreated;
    }
    const int r = ReCreateRecord(info);
    ReleaseBusy(*info);
    return r;
}

int MediaSocket::ReCreateRecord(const std::shared_ptr<SocketInfo>& info) {
    const int mediaType = info->mediaType.load();
    const std::string name = GetMediaTypeName(mediaType);
    const ServerTarget target = info->GetServer();
    if (info->closed.load()) return kErrNotCreated;
    for (auto& chan : info->sockMgr) {
        chan.state.store(kChanConnecting);
        CloseChanSocket(chan);
    }
    MS_LOG("INFO", "MediaCreateSocket") << "Create socket start. session id: " << sessionId << ", mediaType: " << name;
    CreateSocketsOf(info, DefaultChannelCount(mediaType), false);
    const int r = ConnectRecord(info, target);
    MS_LOG("INFO", "MediaReCreateChannel")
        << "ReCreate connect succ. session id: " << sessionId << ", mediaType: " << name
        << ", server addr: " << target.serverAddr << ", port: " << target.port << ", ret: " << r;
    return r;
}

int MediaSocket::MediaReCreateChannelOfSockChan(SockChan& chan) {
    const int mediaType = chan.mediaType.load();
    const std::string name = GetMediaTypeName(mediaType);
    MS_LOG("INFO", "MediaReCreateChannelOfSockChan")
        << "MediaReCreateChannelOfSockChan start. session id: " << sessionId << ", mediaType: " << name;
    if (!IsValidMediaType(mediaType)) {
        MS_LOG("ERROR", "MediaReCreateChannelOfSockChan")
            << "Invalid param! session id: " << sessionId << ", mediaType: " << name;
        return kErrParam;
    }
    std::shared_ptr<SocketInfo> info = RecordOfChan(chan);
    if (!info) {
        MS_LOG("ERROR", "MediaReCreateChannelOfSockChan")
            << "no create! session id: " << sessionId << ", mediaType: " << name;
        return kErrNotCreated;
    }
    // A caller sees kErrAlreadyCreated both during unload and while another thread connects or
    // re-creates the record.
    if (Unloading() || !ClaimBusy(*info)) return kErrAlreadyCreated;
    const int r = ReCreateChan(info, chan);
    ReleaseBusy(*info);
    return r;
}

int MediaSocket::ReCreateChan(const std::shared_ptr<SocketInfo>& info, SockChan& chan) {
    const int mediaType = chan.mediaType.load();
    const std::string name = GetMediaTypeName(mediaType);
    const ServerTarget target = info->GetServer();
    if (info->closed.load()) return kErrNotCreated;
    // The descriptor leaves the poll set before it is closed, because the system may give the same
    // number to the next socket opened, here or elsewhere in the process.
    DisarmFd(mediaType, chan.fd.load(), true);
    chan.state.store(kChanConnecting);
    CloseChanSocket(chan);
    // When no socket can be opened, the next call meets descriptor -1, marks the channel closed
    // and returns kErrParam.
    MediaCreateSocketOfSockChan(chan);
    const int r = CreateChannelOfSockChan(*info, chan, target);
    MS_LOG("INFO", "MediaReCreateChannelOfSockChan")
        << "MediaReCreateChannelOfSockChan succ. session id: " << sessionId << ", mediaType: " << name
        << ", server addr: " << target.serverAddr << ", port: " << target.port << ", ret: " << r;
    return r;
}
