/*
 * Sorts each accepted connection by port and admits it: command connections go into a pooled table
 * of sender objects, image connections into pooled IBPlayers bound to the current presenter's
 * screen area, audio to the receiver's audio side, the log port switches on console logging, and
 * any other port goes to the application. Two recursive locks split the shared state:
 * m_senderListLock guards the sender table, and m_projectionLock guards the presenter pointer, the
 * players and the pending start tick, while m_bufLock and m_mediaLock guard the decoder buffers
 * and the media player. Stop and the destructor swap the lists out under the locks and shut the
 * objects down only after releasing them. The arbitration helpers decide which senders cover a
 * requested split and ask them to stop.
 */
#include "receiver/MySocketServer.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <new>

#include "common/Clock.h"
#include "receiver/IBPlayer.h"
#include "receiver/MyMediaPlayer.h"
#include "receiver/MyRHID.h"
#include "receiver/MyScrReceiverCmd.h"
#include "receiver/ScreenReceiver.h"
#include "receiver/render/AudioReceiver.h"
#include "receiver/render/FrameBuf.h"

namespace {
// Yields the peer's IPv4 address in network byte order, or 0 when getpeername fails or the peer is
// not AF_INET (an IPv6 peer, for example); AdmitImage rejects 0 as unknown.
uint32_t PeerAddrOf(int socket) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (getpeername(socket, reinterpret_cast<sockaddr*>(&sa), &len) != 0 || sa.sin_family != AF_INET) return 0;
    return sa.sin_addr.s_addr;
}
}  // namespace

// Command ports are checked before image ports, so a port in both lists counts as a command port;
// a port in no list is Custom and goes to the application.
MySocketServer::PortClass MySocketServer::ClassifyPort(uint16_t port) {
    for (uint16_t p : kCommandPorts)
        if (p == port) return PortClass::Command;
    for (uint16_t p : kImagePorts)
        if (p == port) return PortClass::Image;
    if (port == kAudioPort) return PortClass::Audio;
    if (port == kLogPort) return PortClass::Log;
    return PortClass::Custom;
}

// A default MyMediaPlayer exists from the start, and SetMediaPlayer replaces a null argument with
// a new one; IsMediaPlayerAvailable dereferences the player without a check and relies on this.
MySocketServer::MySocketServer(ScreenReceiver* receiver)
    : m_pReceiver(receiver),
      m_pLogContext(std::make_shared<LogContext>()),
      m_pMediaPlayer(std::make_shared<MyMediaPlayer>(this)),
      m_pRHID(std::make_unique<MyRHID>(this)) {}

MySocketServer::~MySocketServer() {
    // Remote input first: the window thread must not reach a server going away.
    m_pRHID.reset();
    // Listening stops before the tables are emptied, so that a new connection is not admitted into
    // lists that are being torn down.
    StopListening();
    // Taken out one lock at a time and shut down after both: a connection that
    // ends may still call back into this server.
    std::vector<std::shared_ptr<MyScrReceiverCmd>> senderList;
    std::vector<std::shared_ptr<IBPlayer>> playerList;
    {
        std::lock_guard<std::recursive_mutex> g(m_senderListLock);
        senderList.swap(m_vSenders);
    }
    {
        std::lock_guard<std::recursive_mutex> p(m_projectionLock);
        playerList.swap(m_vPlayers);
        // The presenter is a raw pointer to a sender object, so it is cleared while that object is
        // still held in senderList.
        m_pPresenter = nullptr;
    }
    for (const std::shared_ptr<MyScrReceiverCmd>& s : senderList) s->Shutdown();
    for (const std::shared_ptr<IBPlayer>& p : playerList) p->Close();
}

void MySocketServer::SetLog(LogContext* log) {
    SocketServer::SetLog(log);
    if (m_pRHID) m_pRHID->SetLog(log);
    // A player installed later through SetMediaPlayer gets m_pLog there.
    if (std::shared_ptr<MediaPlayerBase> player = GetMediaPlayer()) player->SetLog(log);
}

int32_t MySocketServer::Start(const std::vector<uint16_t>& ports) {
    // The result of the base Start is not used; the error code it leaves behind is returned at the
    // end.
    SocketServer::Start(ports);
    // Remote input follows the receiver's flag, whatever became of the ports.
    if (m_pReceiver && m_pReceiver->GetRhidEnable()) {
        m_pRHID->SetDisplayOutput(m_pReceiver->GetDispOutput());
        m_pRHID->StartCapture(3);
    }
    return GetErrorCode();
}

bool MySocketServer::IsMediaPlayerAvailable() const { return GetMediaPlayer()->IsAvailable(); }

std::shared_ptr<MediaPlayerBase> MySocketServer::GetMediaPlayer() const {
    // Returns a copy of the shared pointer, so the caller keeps the player alive even when
    // SetMediaPlayer replaces it concurrently.
    std::lock_guard<std::mutex> g(m_mediaLock);
    return m_pMediaPlayer;
}

void MySocketServer::SetMediaPlayer(std::shared_ptr<MediaPlayerBase> player) {
    // The log is set before the player is published under the lock, so nothing can reach a
    // published player before its log is set.
    if (!player) player = std::make_shared<MyMediaPlayer>(this);
    player->SetLog(m_pLog);
    std::lock_guard<std::mutex> g(m_mediaLock);
    m_pMediaPlayer = std::move(player);
}

void MySocketServer::OnConnect(int socket, uint16_t port) {
    // The base class sees every connection first; the port class then picks exactly one admission
    // path.
    SocketServer::OnConnect(socket, port);
    switch (ClassifyPort(port)) {
        case PortClass::Command:
            AdmitCommand(socket, port);
            return;
        case PortClass::Image:
            AdmitImage(socket, port);
            return;
        case PortClass::Audio:
            AdmitAudio(socket);
            return;
        case PortClass::Log:
            EnableConsoleLog();
            // The log connection is only a trigger: its socket is closed once console logging is
            // on.
            close(socket);
            return;
        case PortClass::Custom:
            // The application owns the socket from here on.
            m_pReceiver->OnCustomConnect(socket, port);
            return;
    }
}

std::shared_ptr<MyScrReceiverCmd> MySocketServer::CreateSenderObject() {
    // With nothrow new, a failed allocation yields an empty shared pointer, which the callers
    // check before closing the socket.
    return std::shared_ptr<MyScrReceiverCmd>(new (std::nothrow) MyScrReceiverCmd(this));
}

std::shared_ptr<IBPlayer> MySocketServer::CreatePlayer() {
    return std::shared_ptr<IBPlayer>(new (std::nothrow) IBPlayer());
}

// Reuses the first sender object that is not connected and creates a new one only when all are
// busy; the table never shrinks here. A reused object keeps the alive timeout it was last given,
// because SetAliveTimeout on the server reaches every pooled object.
void MySocketServer::AdmitCommand(int socket, uint16_t port) {
    LogAt(m_pLog, LOG_DEBUG, "OnConnect command connection sock:%d port:%d", socket, port);
    std::lock_guard<std::recursive_mutex> g(m_senderListLock);
    for (const std::shared_ptr<MyScrReceiverCmd>& cmd : m_vSenders) {
        if (cmd->IsConnected()) continue;
        // A handle the engine did not adopt stays ours.
        if (cmd->InitSocket(socket, false) < 0) close(socket);
        return;
    }
    std::shared_ptr<MyScrReceiverCmd> cmd = CreateSenderObject();
    if (!cmd) {
        LogAt(m_pLog, LOG_WARN, "Can't create ScrReceiverCmd. Close this socket.");
        close(socket);
        return;
    }
    m_vSenders.push_back(cmd);
    cmd->SetLog(m_pLog);
    if (cmd->InitSocket(socket, false) < 0) close(socket);
    // Only a newly created object is given the receiver's alive timeout, and only after
    // InitSocket.
    cmd->SetAliveTimeout(m_pReceiver->GetAliveTimeout());
}

// An image connection must pass four gates in turn: the receiver is past ProtoInit, a presenter
// exists, that presenter is in PlayingImage, and the socket comes from the presenter's address.
void MySocketServer::AdmitImage(int socket, uint16_t port) {
    LogAt(m_pLog, LOG_DEBUG, "OnConnect IB connection %d %d", socket, port);
    if (m_pReceiver->GetState() == ScreenReceiver::ProtoInit) {
        LogAt(m_pLog, LOG_WARN, "ProtoInit only. It's not allowed to connect IB.");
        close(socket);
        return;
    }
    std::lock_guard<std::recursive_mutex> g(m_projectionLock);
    MyScrReceiverCmd* presenter = m_pPresenter;
    if (presenter == nullptr) {
        LogAt(m_pLog, LOG_WARN, "No projection is granted. It's not allowed to connect IB.");
        close(socket);
        return;
    }
    const int32_t state = presenter->GetPlayState();
    if (state != ScrReceiverCmd::PlayingImage) {
        LogAt(m_pLog, LOG_NOTICE, "Not in PlayImage state: %d. It's not allowed to connect IB.", state);
        close(socket);
        return;
    }
    // Only the presenter's own host may feed its area: without a sender record
    // the stream carries nothing else that ties it to the grant.
    const uint32_t peer = PeerAddrOf(socket);
    if (peer == 0 || peer != presenter->GetPeerAddr()) {
        LogAt(m_pLog, LOG_WARN, "IB connection not from the presenter's address (pk:%d). It's not allowed to connect IB.",
              presenter->GetPk());
        close(socket);
        return;
    }

    // The buffers and their size are read together under m_bufLock, so a concurrent
    // SetDecoderBuffers cannot pair one buffer with another buffer's size.
    std::shared_ptr<uint8_t[]> recvBuf, decBuf;
    uint32_t s;
    {
        std::lock_guard<std::mutex> b(m_bufLock);
        recvBuf = m_pRecvBuf;
        decBuf = m_pFreeDecBuf;
        s = m_nDecBufSize;
    }
    if (!recvBuf || !decBuf || s == 0) {
        // The decoder side is going down (or not up): nothing to play into.
        LogAt(m_pLog, LOG_WARN, "No decoder buffers. It's not allowed to connect IB.");
        close(socket);
        return;
    }
    const uint8_t split = NormalizeSplit(presenter->GetSplit());
    uint8_t* fifoBase = recvBuf.get();
    uint8_t* pixelBuf = decBuf.get();
    uint32_t size = s;
    // For a quarter, both buffers are cut down to that quarter: with s = 4000 and split 3, the
    // pixel buffer starts 2000 bytes in with size 1000, and the FIFO starts two receive slices in.
    if (split != kSplitFullScreen) {
        const uint32_t q = s / 4;
        fifoBase += size_t(split - 1) * ScreenReceiver::RecvSliceBytes(s);
        pixelBuf += size_t(split - 1) * q;
        size = q;
    }

    std::shared_ptr<IBPlayer> player;
    // Reuses the first player that is not connected; a new one is created and added only when none
    // is free.
    for (const std::shared_ptr<IBPlayer>& p : m_vPlayers) {
        if (!p->IsConnected()) {
            player = p;
            break;
        }
    }
    if (!player) {
        player = CreatePlayer();
        if (!player) {
            LogAt(m_pLog, LOG_WARN, "Can't create IBPlayer. Close this socket.");
            close(socket);
            return;
        }
        m_vPlayers.push_back(player);
    }

    const uint16_t preBuf = presenter->GetPreBufTime();
    player->SetAckMode(presenter->GetAckMode());
    player->SetPrimaryKey(presenter->GetPk());
    player->SetLog(m_pLog);
    const uint32_t t0 = Clock::Get().NowMs();
    // The play time is preBuf milliseconds after now, and 0 when there is no pre-buffer: with t0 =
    // 10000 and preBuf = 200, playing starts at 10200.
    player->SetPlayTime(preBuf > 0 ? t0 + preBuf : 0);
    player->SetTempNoPreBufHold(presenter->GetPreBufFlag());
    player->SetSplit(split);
    player->SetSenderAddr(peer);
    // The player takes the socket over, also when Init fails.
    if (player->Init(pixelBuf, size, socket, fifoBase) < 0) {
        player->Close();
        return;
    }
    // Audio starts later by the lip-sync offset: with t0 = 10000, preBuf = 200 and an offset of
    // 50, audioStart is 10250. The same time goes to the player and to the audio receiver.
    const uint32_t audioStart = preBuf > 0 ? t0 + uint32_t(FrameBuf::GetLipSyncOffset()) + preBuf : 0;
    player->SetAudioStartTime(audioStart);
    if (AudioReceiver* audio = m_pReceiver->GetAudioReceiver()) audio->SetStartTime(audioStart);
    // Clearing the pending start tick ends the grant window early, because the granted image
    // connection has now arrived.
    m_nPendingStartTick = 0;
}

void MySocketServer::AdmitAudio(int socket) {
    AudioReceiver* audio = m_pReceiver->GetAudioReceiver();
    // When there is no audio receiver, r is -1 and the socket is closed just like on a failed
    // start.
    const int32_t r = audio ? audio->Start(socket) : -1;
    if (r < 0) {
        LogAt(m_pLog, LOG_WARN, "Start audio projection fail:%d", r);
        close(socket);
        return;
    }
    // Held only to read the presenter pointer consistently.
    std::lock_guard<std::recursive_mutex> g(m_projectionLock);
    // The mark lands on whoever is presenter now; when there is none, the audio still runs and no
    // sender is marked.
    if (m_pPresenter != nullptr) m_pPresenter->SetAudioStarted(true);
}

// The counts are logged before teardown. Remote input only stops capturing here, unlike in the
// destructor, so a later Start can begin capturing again.
void MySocketServer::Stop() {
    size_t senders, players;
    {
        std::lock_guard<std::recursive_mutex> g(m_senderListLock);
        senders = m_vSenders.size();
    }
    {
        std::lock_guard<std::recursive_mutex> g(m_projectionLock);
        players = m_vPlayers.size();
    }
    LogAt(m_pLog, LOG_INFO, "Stop %d %d", int(senders), int(players));
    if (m_pRHID) m_pRHID->StopCapture();
    SocketServer::Stop();
    // Taken out under the locks and released after them: a connection's
    // destructor closes it and may call back into this server.
    std::vector<std::shared_ptr<MyScrReceiverCmd>> senderList;
    std::vector<std::shared_ptr<IBPlayer>> playerList;
    {
        std::lock_guard<std::recursive_mutex> g(m_senderListLock);
        senderList.swap(m_vSenders);
    }
    {
        std::lock_guard<std::recursive_mutex> g(m_projectionLock);
        playerList.swap(m_vPlayers);
        m_pPresenter = nullptr;
        // The grant window is reset together with the presenter, so the next grant is not blocked
        // by one that was made before Stop.
        m_nPendingStartTick = 0;
    }
    // Every thread of a connection or stream ends before its object goes.
    for (const std::shared_ptr<MyScrReceiverCmd>& s : senderList) s->Shutdown();
    for (const std::shared_ptr<IBPlayer>& p : playerList) p->Close();
}

void MySocketServer::EnableConsoleLog() {
    // Points the server's own log context at the console and makes the receiver use that context.
    ResetToConsole(m_pLogContext.get());
    m_pReceiver->SetLog(m_pLogContext.get());
}

void MySocketServer::SetDecoderBuffers(std::shared_ptr<uint8_t[]> recvBuf, std::shared_ptr<uint8_t[]> freeDecBuf,
                                      uint32_t size) {
    std::lock_guard<std::mutex> g(m_bufLock);
    m_pRecvBuf = std::move(recvBuf);
    m_pFreeDecBuf = std::move(freeDecBuf);
    // The size is stored as 0 unless both buffers are present, and AdmitImage turns image
    // connections away while it is 0.
    m_nDecBufSize = m_pRecvBuf && m_pFreeDecBuf ? size : 0;
}

std::shared_ptr<uint8_t[]> MySocketServer::GetRecvBuf() const {
    std::lock_guard<std::mutex> g(m_bufLock);
    return m_pRecvBuf;
}

std::shared_ptr<uint8_t[]> MySocketServer::GetFreeDecBuf() const {
    std::lock_guard<std::mutex> g(m_bufLock);
    return m_pFreeDecBuf;
}

uint32_t MySocketServer::GetDecoderBufSize() const {
    std::lock_guard<std::mutex> g(m_bufLock);
    return m_nDecBufSize;
}

// Closes each player whose UsesMemory reports the given range, so that no stream keeps writing
// into memory that is being replaced.
void MySocketServer::ClosePlayersUsing(const void* begin, size_t len) {
    std::vector<std::shared_ptr<IBPlayer>> players;
    {
        std::lock_guard<std::recursive_mutex> g(m_projectionLock);
        players = m_vPlayers;
    }
    // Close joins the stream's threads, so it runs without the projection lock.
    for (const std::shared_ptr<IBPlayer>& p : players) {
        if (!p->UsesMemory(begin, len)) continue;
        LogAt(m_pLog, LOG_DEBUG, "ClosePlayersUsing close IBPlayer pk:%d sock:%d", p->GetPrimaryKey(), p->GetSocket());
        p->Close();
    }
}

// Matches on the primary key only: a closed pooled object keeps its key until it is reused, so it
// can still be found.
std::shared_ptr<MyScrReceiverCmd> MySocketServer::FindSender(int32_t pk) {
    std::lock_guard<std::recursive_mutex> g(m_senderListLock);
    for (const std::shared_ptr<MyScrReceiverCmd>& cmd : m_vSenders)
        if (cmd->GetPk() == pk) return cmd;
    return nullptr;
}

namespace {
// The fields are filled into a temporary and committed only if the connection is still up
// afterwards; on false, info is left untouched.
bool FillInfo(MyScrReceiverCmd& cmd, SenderInfo& info) {
    SenderInfo i;
    i.nPrimaryKey = cmd.GetPk();
    i.ip = cmd.GetPeerAddr();
    i.user = cmd.GetUser();
    i.status = cmd.GetPlayState();
    i.split = cmd.GetSplit();
    // Read last: a connection that closed meanwhile is left out.
    if (!cmd.IsConnected()) return false;
    info = std::move(i);
    return true;
}
}  // namespace

void MySocketServer::GetSenderList(std::vector<SenderInfo>& out) {
    // The output is cleared first, so it lists exactly the connected, logged-in senders and stays
    // empty when there are none.
    out.clear();
    std::lock_guard<std::recursive_mutex> g(m_senderListLock);
    for (const std::shared_ptr<MyScrReceiverCmd>& cmd : m_vSenders) {
        if (!cmd->IsConnected() || !cmd->IsLogin()) continue;
        SenderInfo info;
        if (FillInfo(*cmd, info)) out.push_back(std::move(info));
    }
}

// Unlike GetSenderList, this does not require a login, only a connected sender with that key.
bool MySocketServer::GetSenderInfo(int32_t pk, SenderInfo& out) {
    std::lock_guard<std::recursive_mutex> g(m_senderListLock);
    for (const std::shared_ptr<MyScrReceiverCmd>& cmd : m_vSenders)
        if (cmd->GetPk() == pk && cmd->IsConnected()) return FillInfo(*cmd, out);
    return false;
}

void MySocketServer::ForceSenderLogout(int32_t pk) {
    LogAt(m_pLog, LOG_INFO, "ForceSenderLogout pk:%d", pk);
    std::shared_ptr<MyScrReceiverCmd> cmd = FindSender(pk);
    if (!cmd) return;
    // The projection in the sender's own split is stopped before the connection closes; an unknown
    // key does nothing beyond the log line.
    cmd->StopPlayImage(cmd->GetSplit());
    cmd->CloseConnect();
}

MyScrReceiverCmd* MySocketServer::GetPresenter() {
    // The lock only makes the read consistent; the caller gets a raw pointer that Stop or a stop
    // request may clear right afterwards.
    std::lock_guard<std::recursive_mutex> g(m_projectionLock);
    return m_pPresenter;
}

uint32_t MySocketServer::GetPendingStartTick() {
    std::lock_guard<std::recursive_mutex> g(m_projectionLock);
    return m_nPendingStartTick;
}

std::shared_ptr<IBPlayer> MySocketServer::FindConnectedPlayer(int32_t pk) {
    std::lock_guard<std::recursive_mutex> g(m_projectionLock);
    for (const std::shared_ptr<IBPlayer>& p : m_vPlayers)
        if (p->GetPrimaryKey() == pk && p->IsConnected()) return p;
    return nullptr;
}

// Reaches every pooled object, connected or not, so an object that is reused later already has
// this timeout.
void MySocketServer::SetAliveTimeout(int32_t seconds) {
    std::lock_guard<std::recursive_mutex> g(m_senderListLock);
    for (const std::shared_ptr<MyScrReceiverCmd>& cmd : m_vSenders) cmd->SetAliveTimeout(seconds);
}

// ---------------------------------------------------------------- arbitration

bool MySocketServer::Covers(const MyScrReceiverCmd& sender, uint8_t split) {
    // A closed or idle sender covers nothing, and media covers every split. Otherwise full screen
    // on either side overlaps everything, and two quarters overlap only when they are the same:
    // quarter 2 against a request for 3 is false, against full screen it is true.
    if (!sender.IsConnected()) return false;
    const int32_t state = sender.GetPlayState();
    if (state == ScrReceiverCmd::Idle) return false;
    if (state == ScrReceiverCmd::PlayingMedia || state == ScrReceiverCmd::MediaPaused) return true;
    const uint8_t own = sender.GetSplit();
    return split == kSplitFullScreen || own == kSplitFullScreen || own == split;
}

std::vector<std::shared_ptr<MyScrReceiverCmd>> MySocketServer::SnapshotSenders() {
    std::lock_guard<std::recursive_mutex> g(m_senderListLock);
    return m_vSenders;
}

bool MySocketServer::IsSplitOccupied(uint8_t split) {
    LogAt(m_pLog, LOG_INFO, "IsSplitOccupied 0x%02X", split);
    // Iterates a snapshot, so Covers runs without holding the sender list lock.
    for (const auto& sender : SnapshotSenders())
        if (Covers(*sender, split)) return true;
    return false;
}

void MySocketServer::StopForSplitScreen(uint8_t split) {
    LogAt(m_pLog, LOG_INFO, "StopForSplitScreen 0x%02X", split);
    // Decided under the list lock, asked after it: the stop requests wait for
    // the senders' answers and must not hold up admission.
    std::vector<std::shared_ptr<MyScrReceiverCmd>> covering;
    {
        std::lock_guard<std::recursive_mutex> g(m_senderListLock);
        for (const auto& sender : m_vSenders)
            if (Covers(*sender, split)) covering.push_back(sender);
    }
    for (const auto& sender : covering) {
        const int32_t state = sender->GetPlayState();
        // A sender that plays media is covered by stopping the shared media player and sending
        // that sender a media-stop notice; an image sender is asked to stop its own split.
        if (state == ScrReceiverCmd::PlayingMedia || state == ScrReceiverCmd::MediaPaused) {
            GetMediaPlayer()->Stop();
            const uint8_t stopParam[4] = {0, 0, 0, 3};
            sender->NoticeMediaStop(stopParam);
        } else {
            sender->StopPlayImage(sender->GetSplit());
        }
    }
    // The error is reset to 0 whatever the individual stop requests returned.
    SetError(0);
}

int32_t MySocketServer::StartPlayImage(int32_t pk, uint8_t split) {
    LogAt(m_pLog, LOG_INFO, "StartPlayImage pk:%d split:0x%02X", pk, split);
    std::shared_ptr<MyScrReceiverCmd> sender = FindSender(pk);
    if (!sender) return SetError(0);
    // The sender's current projection is stopped first, so a sender moving to another split does
    // not block itself; the sender's error then becomes this server's.
    StopPlayImage(pk);
    int32_t r = sender->StartPlayImage(split);
    CopyError(*sender);
    return r;
}

int32_t MySocketServer::StopPlayImage(int32_t pk) {
    LogAt(m_pLog, LOG_INFO, "StopPlayImage pk:%d", pk);
    std::shared_ptr<MyScrReceiverCmd> sender = FindSender(pk);
    if (!sender) return SetError(0);
    int32_t r = sender->StopPlayImage(sender->GetSplit());
    CopyError(*sender);
    return r;
}

void MySocketServer::StopAllPlayImage() {
    LogAt(m_pLog, LOG_INFO, "StopAllPlayImage");
    // Each sender in the snapshot is asked to stop at its own split, including idle and closed
    // ones.
    for (const auto& sender : SnapshotSenders()) sender->StopPlayImage(sender->GetSplit());
}

// The standby screen comes back only when there is no presenter, no connected sender outside Idle
// and no connected player. The projection lock is taken before the sender list lock here, and code
// that nests the two should keep this order.
void MySocketServer::ShowStandbyIfIdle() {
    std::lock_guard<std::recursive_mutex> g(m_projectionLock);
    if (m_pPresenter != nullptr) return;
    {
        std::lock_guard<std::recursive_mutex> s(m_senderListLock);
        for (const auto& sender : m_vSenders)
            if (sender->IsConnected() && sender->GetPlayState() != ScrReceiverCmd::Idle) return;
    }
    for (const auto& player : m_vPlayers)
        if (player->IsConnected()) return;
    m_pReceiver->CallOnStandbyScreen(m_pReceiver->GetLoginCode());
}

// Returns copies of the connected players that carry this primary key, so the caller can close
// them without holding the projection lock.
std::vector<std::shared_ptr<IBPlayer>> MySocketServer::OpenPlayersOf(int32_t pk) {
    std::lock_guard<std::recursive_mutex> g(m_projectionLock);
    std::vector<std::shared_ptr<IBPlayer>> out;
    for (const auto& player : m_vPlayers)
        if (player->GetPrimaryKey() == pk && player->IsConnected()) out.push_back(player);
    return out;
}

// Closed pooled objects are counted as well, since the table never drops them.
size_t MySocketServer::GetSenderCount() {
    std::lock_guard<std::recursive_mutex> g(m_senderListLock);
    return m_vSenders.size();
}

size_t MySocketServer::GetPlayerCount() {
    std::lock_guard<std::recursive_mutex> g(m_projectionLock);
    return m_vPlayers.size();
}
