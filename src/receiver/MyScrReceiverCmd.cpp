/*
 * Handles one sender's command connection on the receiver. It gives each connection a process-wide
 * key, answers login, capability, status and announce requests, and passes serial, forwarding, LED
 * and media commands to the ScreenReceiver, the remote-input device and the owner's media player.
 * Image and media starts are arbitrated under the owner's projection lock, which guards the shared
 * presenter and pending start tick. Once granted, a start records both and then stops conflicting
 * projections outside the lock. Stops and connection ends go through OnAfterStopImage, which
 * closes this key's image players, gives up the presenter slot and shows standby when idle. The
 * audio-port test result is cached once for the whole process.
 */
#include "receiver/MyScrReceiverCmd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <vector>

#include "common/Clock.h"
#include "common/ErrorCodes.h"
#include "common/ConnSocket.h"
#include "common/Wire.h"
#include "receiver/IBPlayer.h"
#include "receiver/MediaPlayerBase.h"
#include "receiver/MyRHID.h"
#include "receiver/MySocketServer.h"
#include "receiver/ScreenReceiver.h"
#include "receiver/render/AudioReceiver.h"
#include "receiver/render/FrameBuf.h"

namespace {
// One counter for the whole process: a key names one connection for the life
// of the process, also when its object is reused.
std::atomic<int32_t> g_nextPk{1};

// The address comes back in network byte order as stored in sin_addr; 0 when getpeername fails or
// the peer is not IPv4.
uint32_t PeerAddrOf(int handle) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (getpeername(handle, reinterpret_cast<sockaddr*>(&sa), &len) != 0 || sa.sin_family != AF_INET) return 0;
    return sa.sin_addr.s_addr;
}
}  // namespace

MyScrReceiverCmd::MyScrReceiverCmd(MySocketServer* owner) : m_pOwner(owner) {}

MyScrReceiverCmd::~MyScrReceiverCmd() {
    // The engine's threads call our overrides; stop them while we still exist.
    ShutdownEngine();
}

// Only reads the counter, without reserving the value: another connection's InitSocket may take
// that key first.
int32_t MyScrReceiverCmd::PeekNextPk() { return g_nextPk.load(); }

ScreenReceiver* MyScrReceiverCmd::GetReceiver() const { return m_pOwner ? m_pOwner->GetReceiver() : nullptr; }

std::string MyScrReceiverCmd::GetUser() const {
    std::lock_guard<std::mutex> g(m_userLock);
    return m_strUser;
}

// A fresh key is taken on every call, so a reused object never keeps its old one; e.g. with the
// counter at 7 this connection becomes pk 7 and the next one gets 8.
int32_t MyScrReceiverCmd::InitSocket(int handle, bool noDispatcher) {
    const int32_t pk = g_nextPk.fetch_add(1);
    LogAt(GetLog(), LOG_INFO, "InitSocket pk:%d %d sock:%d", pk, noDispatcher ? 1 : 0, handle);
    m_bAckMode = 1;
    m_usPreBufTime = 0;
    // The split stays 0x80 until OnBeforePlayImage records a granted area.
    m_ucSplit = 0x80;
    m_bLogin = 0;
    m_bLoginAccepted = 0;
    m_bIgnoreAlive = 0;
    m_ucPreBufFlag = 0;
    m_nPk = pk;
    m_nPeerAddr = PeerAddrOf(handle);
    // The base engine is started last, after every per-connection field has been reset, so the
    // first command already sees the new key and flags.
    return ScrReceiverCmd::InitSocket(handle, noDispatcher);
}

void MyScrReceiverCmd::IgnoreAliveTimeout() {
    LogAt(GetLog(), LOG_INFO, "IgnoreAliveTimeout pk:%d sock:%d", m_nPk.load(), GetSocket());
    // From now on IsPeerAlive answers true; only the next InitSocket clears the flag again.
    m_bIgnoreAlive = 1;
}

void MyScrReceiverCmd::GetKey(int32_t& key) { key = m_nPk.load(); }

// ---- media, serial, forwarding, test-port and keyboard-LED commands ----

void MyScrReceiverCmd::OnUartDevice(const Bytes& data) {
    // The bytes are copied into a std::string, zero bytes included; without a receiver the data is
    // dropped.
    if (ScreenReceiver* rcv = GetReceiver()) rcv->CallOnUartDevice(std::string(data.begin(), data.end()));
}

void MyScrReceiverCmd::OnUartFrontend(const Bytes& data) {
    if (ScreenReceiver* rcv = GetReceiver()) rcv->CallOnUartFrontend(std::string(data.begin(), data.end()));
}

void MyScrReceiverCmd::OnForwardMessage(uint32_t id, uint32_t size, const Bytes& data, Bytes& reply) {
    std::string answer;
    if (ScreenReceiver* rcv = GetReceiver()) {
        // The callback reads size bytes: never more than arrived.
        const uint32_t n = std::min<uint32_t>(size, static_cast<uint32_t>(data.size()));
        rcv->CallOnForwardMessage(m_nPk.load(), static_cast<int32_t>(id), static_cast<int32_t>(n), data.data(),
                                  answer);
    }
    // The reply is empty when there is no receiver or the callback leaves answer empty.
    reply.assign(answer.begin(), answer.end());
    LogAt(GetLog(), LOG_DEBUG, "OnForwardMessage id:%d size:%d reply:%d sock:%d", static_cast<int>(id),
          static_cast<int>(size), static_cast<int>(reply.size()), GetSocket());
}

// Returns 1 when a connect to this sender's listed address on port succeeds within
// kTestPortTimeoutS, otherwise 0. A sender missing from the receiver's list fails without any
// connect being tried.
int32_t MyScrReceiverCmd::OnTestPort(uint16_t port) {
    LogAt(GetLog(), LOG_DEBUG, "OnTestPort 0x%02X sock:%d", port, GetSocket());
    // Only the sender's own address is tried: the command names a port, never a host.
    bool found = false;
    uint32_t ip = 0;
    if (ScreenReceiver* rcv = GetReceiver()) {
        std::vector<SenderInfo> senders;
        rcv->GetSenderList(senders);
        // Entries are matched by primary key, so only this connection's own entry supplies the
        // address.
        for (const SenderInfo& s : senders) {
            if (s.nPrimaryKey != m_nPk.load()) continue;
            found = true;
            ip = s.ip;
            break;
        }
    }
    if (found) {
        ProtocolBase probe;
        probe.SetLog(GetLog());
        if (probe.OpenConnect(Ipv4ToString(ip), {port}, true, kTestPortTimeoutS) >= 0) {
            LogAt(GetLog(), LOG_INFO, "OnTestPort connect OK");
            // The probe is closed at once, because only the success of the connect is reported.
            probe.CloseConnect();
            return 1;
        }
    }
    LogAt(GetLog(), LOG_ERROR, "OnTestPort connect fail");
    return 0;
}

// Returns 0 without an available player or when Init or Play fails, and 2 when another start was
// granted less than kMediaGrantWindowMs ago. Otherwise it takes the presenter slot, stops
// full-screen projections, starts the player and returns the base handler's answer.
int32_t MyScrReceiverCmd::StartMedia(const char* name, bool audioOnly, const std::string& address,
                                     const std::function<int32_t()>& runDefault) {
    std::shared_ptr<MediaPlayerBase> player = m_pOwner ? m_pOwner->GetMediaPlayer() : nullptr;
    if (!player || !player->IsAvailable()) return 0;

    const uint32_t now = Clock::Get().NowMs();
    {
        std::lock_guard<std::recursive_mutex> g(m_pOwner->GetProjectionLock());
        const uint32_t pending = m_pOwner->GetPendingStartTick();
        LogAt(GetLog(), LOG_DEBUG, "%s pk:%d %d %d sock:%d", name, m_nPk.load(), static_cast<int>(now),
              static_cast<int>(pending), GetSocket());
        // A tick of 0 is no pending start at all.
        if (pending != 0 && now - pending < kMediaGrantWindowMs) return 2;
        m_pOwner->SetPendingStartTick(now);
        m_pOwner->SetPresenter(this);
    }

    // m_bArbitrating tells OnAfterStopImage, if this connection's own projection is among those
    // stopped, not to clear the presenter and tick just set.
    m_bArbitrating = 1;
    m_pOwner->StopForSplitScreen(kSplitFullScreen);
    m_bArbitrating = 0;

    // Audio-only is set before Init and Play, so the player's start event already reads the right
    // mode.
    player->SetAudioOnly(audioOnly);
    int32_t r = player->Init();
    if (r < 0) {
        LogAt(GetLog(), LOG_ERROR, "MediaPlayer init fail:%d", r);
        return 0;
    }
    r = player->Play(address);
    if (r < 0) {
        LogAt(GetLog(), LOG_ERROR, "MediaPlayer play fail:%d", r);
        return 0;
    }
    std::lock_guard<std::recursive_mutex> g(m_pOwner->GetProjectionLock());
    // Clearing the tick after a successful Play closes the grant window, so the next start is not
    // refused with 2.
    m_pOwner->SetPendingStartTick(0);
    // The base handler runs while the projection lock is held, after the player has started.
    return runDefault();
}

int32_t MyScrReceiverCmd::OnPlayVideo(uint8_t a, uint8_t b, const std::string& address) {
    // The lambda captures the arguments by reference; StartMedia runs it before they go out of
    // scope.
    return StartMedia("OnPlayVideo", false, address,
                      [&] { return ScrReceiverCmd::OnPlayVideo(a, b, address); });
}

int32_t MyScrReceiverCmd::OnPlayAudio(uint32_t param, const std::string& address, bool flag) {
    return StartMedia("OnPlayAudio", true, address,
                      [&] { return ScrReceiverCmd::OnPlayAudio(param, address, flag); });
}

// Only the presenter gives up the slot and stops the player, while every connection still gets the
// base handler's answer.
int32_t MyScrReceiverCmd::OnStopVideo(uint8_t param, const std::string& name, const uint8_t stopParam[4]) {
    bool wasPresenter = false;
    if (m_pOwner) {
        std::lock_guard<std::recursive_mutex> g(m_pOwner->GetProjectionLock());
        LogAt(GetLog(), LOG_DEBUG, "OnStopVideo pk:%d %d sock:%d", m_nPk.load(),
              static_cast<int>(m_pOwner->GetPendingStartTick()), GetSocket());
        if (m_pOwner->GetPresenter() == this) {
            m_pOwner->SetPendingStartTick(0);
            m_pOwner->SetPresenter(nullptr);
            wasPresenter = true;
        }
    }
    // The player is stopped outside the projection lock (ending it may take a
    // moment), and the play state is Idle before the standby check looks at it.
    if (wasPresenter) {
        std::shared_ptr<MediaPlayerBase> player = m_pOwner->GetMediaPlayer();
        player->Stop();
        player->Uninit();
    }
    const int32_t r = ScrReceiverCmd::OnStopVideo(param, name, stopParam);
    if (wasPresenter) m_pOwner->ShowStandbyIfIdle();
    return r;
}

int32_t MyScrReceiverCmd::OnPauseVideo(uint8_t param, const std::string& name) {
    LogAt(GetLog(), LOG_DEBUG, "OnPauseVideo pk:%d sock:%d", m_nPk.load(), GetSocket());
    // The player's result is not used; the base handler's answer is returned.
    if (m_pOwner) m_pOwner->GetMediaPlayer()->Pause();
    return ScrReceiverCmd::OnPauseVideo(param, name);
}

int32_t MyScrReceiverCmd::OnSeekVideo(uint8_t param, int32_t position, const std::string& name) {
    LogAt(GetLog(), LOG_DEBUG, "OnSeekVideo %d pk:%d sock:%d", position, m_nPk.load(), GetSocket());
    if (m_pOwner) m_pOwner->GetMediaPlayer()->Seek(position);
    return ScrReceiverCmd::OnSeekVideo(param, position, name);
}

int32_t MyScrReceiverCmd::OnSetVideoVol(uint8_t volume) {
    LogAt(GetLog(), LOG_DEBUG, "OnSetVideoVol %d pk:%d sock:%d", volume, m_nPk.load(), GetSocket());
    if (m_pOwner) {
        std::shared_ptr<MediaPlayerBase> player = m_pOwner->GetMediaPlayer();
        // The value 255 mutes; 0 to 254 go to SetVolume unchanged.
        if (volume == 255)
            player->SetMute(true);
        else
            player->SetVolume(volume);
    }
    return ScrReceiverCmd::OnSetVideoVol(volume);
}

int32_t MyScrReceiverCmd::OnVideoPosition() {
    LogAt(GetLog(), LOG_DEBUG, "OnVideoPosition pk:%d sock:%d", m_nPk.load(), GetSocket());
    const int32_t v = m_pOwner ? m_pOwner->GetMediaPlayer()->GetPosition() : 0;
    // A negative player value is reported as 0.
    return v < 0 ? 0 : v;
}

int32_t MyScrReceiverCmd::OnVideoDuration() {
    LogAt(GetLog(), LOG_DEBUG, "OnVideoDuration pk:%d sock:%d", m_nPk.load(), GetSocket());
    const int32_t v = m_pOwner ? m_pOwner->GetMediaPlayer()->GetDuration() : 0;
    return v < 0 ? 0 : v;
}

void MyScrReceiverCmd::OnKeyboardLed(int8_t key, bool on) {
    // The base handler runs first, then the LED state is mirrored on the owner's remote-input
    // device.
    ScrReceiverCmd::OnKeyboardLed(key, on);
    if (m_pOwner) m_pOwner->GetRHID()->SetKeyboardLed(key, on);
}

void MyScrReceiverCmd::OnGetAnnounce(uint8_t* record) {
    ScreenReceiver* rcv = GetReceiver();
    AnnounceRecord* own = rcv ? rcv->GetAnnounceRecord() : nullptr;
    // With a receiver record, the first AnnounceRecord::kSize bytes of record are overwritten, so
    // the caller's buffer must hold that many; without one, record is logged as the caller filled
    // it.
    if (own) {
        const AnnounceRecord::Bytes b = own->Snapshot();
        memcpy(record, b.data(), AnnounceRecord::kSize);
    }
    // Fifteen bytes from kOffCapabilities are logged as characters.
    const uint8_t* c = record + AnnounceRecord::kOffCapabilities;
    LogAt(GetLog(), LOG_INFO, "OnGetAnnounce pk:%d sock:%d %c%c %c%c%c%c %c%c %c%c%c%c %c%c%c", m_nPk.load(),
          GetSocket(), c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7], c[8], c[9], c[10], c[11], c[12], c[13], c[14]);
}

namespace {
// Connects to the receiver's own audio port and speaks the start of an audio
// stream. Its network thread stays idle so the answer is read here, not
// consumed by the command engine.
class AudioProbe : public ProtocolBase {
public:
    ~AudioProbe() override { ShutdownEngine(); }

protected:
    void NetworkThread() override {}
};

// Serialises AudioTest and ResetAudioTest, so at most one probe runs at a time and the cached
// value never changes in the middle of a test.
std::mutex g_audioTestLock;
int g_audioTest = -1;  // -1 not yet run, else 0 or 1

// Succeeds only when the connect, the full 44-byte send and a single recv of exactly 34 bytes all
// succeed.
bool TalkToAudioPort(AudioProbe& probe) {
    if (probe.OpenConnect("127.0.0.1", {MySocketServer::kAudioPort}, true, 1) < 0) return false;
    uint8_t header[44] = {};
    wire::PutBE32(header, 44100);
    wire::PutBE32(header + 4, 2);
    wire::PutBE32(header + 8, 16);
    header[12] = 1;
    if (probe.SendCommandData(header, sizeof header, MSG_NOSIGNAL, true) < int(sizeof header)) return false;
    uint8_t answer[34];
    const ssize_t n = recv(probe.GetSocket(), answer, sizeof answer, 0);
    return n == ssize_t(sizeof answer);
}

bool ProbeAudioPort(LogContext* log) {
    AudioProbe probe;
    probe.SetLog(log);
    // The send/receive timeout bounds the recv below, so a silent port fails the test instead of
    // blocking AudioTest.
    probe.SetSndRcvTimeout(1);
    const bool ok = TalkToAudioPort(probe);
    // Joins the engine's thread while the probe is still whole.
    probe.CloseConnect();
    return ok;
}
}  // namespace

// The result is cached process-wide, with -1 meaning not yet run. The first call stores 1 or 0,
// and every connection gets that result until ResetAudioTest.
bool MyScrReceiverCmd::AudioTest() {
    std::lock_guard<std::mutex> g(g_audioTestLock);
    if (g_audioTest < 0) {
        ScreenReceiver* rcv = GetReceiver();
        bool ok = false;
        if (rcv && rcv->GetAudioEnable()) {
            AudioReceiver* audio = rcv->GetAudioReceiver();
            // The port is probed only when audio is enabled and the local audio receiver is
            // missing or not usable; the lock stays held, so concurrent callers wait for the
            // probe.
            ok = (audio && audio->usable()) || ProbeAudioPort(GetLog());
        }
        g_audioTest = ok ? 1 : 0;
    }
    return g_audioTest == 1;
}

void MyScrReceiverCmd::ResetAudioTest() {
    std::lock_guard<std::mutex> g(g_audioTestLock);
    g_audioTest = -1;
}

// Fills the record from the frame buffer, the receiver and the media player; without a receiver
// the output size is 0 and defaults stand in for colour format and buffer size.
void MyScrReceiverCmd::OnGetCapability(CapabilityRecord& record) {
    LogAt(GetLog(), LOG_INFO, "OnGetCapability pk:%d sock:%d", m_nPk.load(), GetSocket());
    ScreenReceiver* rcv = GetReceiver();
    record.cw = FrameBuf::GetWidth();
    record.ch = FrameBuf::GetHeight();
    record.cf = uint32_t(FrameBuf::GetColorFormat());
    record.icw = rcv ? rcv->GetOutputWidth() : 0;
    record.ich = rcv ? rcv->GetOutputHeight() : 0;
    record.icf = uint32_t(rcv ? rcv->GetColorFormat() : ScreenReceiver::kDefaultColorFormat);
    record.fps = uint16_t(FrameBuf::GetFPS());
    record.featureA = 1;
    record.featureB = 0;
    record.featureC = 0;
    // 20 when the receiver keeps a fixed resolution, otherwise 30, also when there is no receiver.
    record.rateClass = (rcv && !rcv->GetChangeResolution()) ? 20 : 30;
    // AudioTest may probe the audio port, so the first capability request can wait for it.
    record.audioAvailable = AudioTest() ? 1 : 0;
    record.featureD = 0;
    record.recvBufSize = rcv ? rcv->GetRecvBufSize() : ScreenReceiver::kDefaultRecvBufSize;
    record.featureE = 0;
    record.value50 = 50;
    record.mediaByte = m_pOwner ? m_pOwner->GetMediaPlayer()->GetCapabilityByte() : 0;
    // The list is rebuilt on every call: 2 only with LZO support, 4 always, 7 only with H.264;
    // e.g. LZO without H.264 gives {2, 4}.
    record.codecTypes.clear();
    if (FrameBuf::IsLzoSupported()) record.codecTypes.push_back(2);
    record.codecTypes.push_back(4);
    if (FrameBuf::IsH264Supported()) record.codecTypes.push_back(7);
}

// Folds all senders into one word: bit 0 for an image or media being played, bit 15 for media,
// bits 1 to 4 for quarter areas and bit 14 for any other image area. One sender playing an image
// in split 2 and one paused media give 0x0001 | 0x0004 | 0x8000 = 0x8005.
uint16_t MyScrReceiverCmd::StatusFlags(const std::vector<SenderInfo>& list) {
    uint16_t flags = 0;
    for (const SenderInfo& i : list) {
        const bool media = i.status == PlayingMedia || i.status == MediaPaused;
        if (i.status == PlayingImage || media) flags |= 0x0001;
        if (media) flags |= 0x8000;
        if (i.status == PlayingImage) {
            if (i.split >= 1 && i.split <= 4) flags |= uint16_t(1u << i.split);
            else flags |= 0x4000;
        }
    }
    return flags;
}

// Written low byte first: 0x8005 becomes out[0] = 0x05 and out[1] = 0x80.
void MyScrReceiverCmd::OnGetStatus(uint8_t out[2]) {
    std::vector<SenderInfo> list;
    if (m_pOwner) m_pOwner->GetSenderList(list);
    const uint16_t flags = StatusFlags(list);
    out[0] = uint8_t(flags & 0xFF);
    out[1] = uint8_t(flags >> 8);
    LogAt(GetLog(), LOG_INFO, "OnGetStatus pk:%d 0x%02X 0x%02X sock:%d", m_nPk.load(), out[0], out[1], GetSocket());
}

// Returns 255 while the receiver's conference control is active, otherwise 1, also without a
// receiver; now and the tick only go to the log.
int32_t MyScrReceiverCmd::OnCheckNCC() {
    ScreenReceiver* rcv = GetReceiver();
    const uint32_t now = Clock::Get().NowMs();
    const uint32_t tick = rcv ? rcv->GetConfCtrlTick() : 0;
    LogAt(GetLog(), LOG_INFO, "OnCheckNCC pk:%d st:%d now:%d timer:%d sock:%d", m_nPk.load(), GetPlayState(),
          int32_t(now), int32_t(tick), GetSocket());
    // Measured as the age of the tick, so it holds across the clock's wrap.
    return (rcv && rcv->IsConfCtrlActive()) ? 255 : 1;
}

// Records the user and marks a login attempt, clearing any earlier acceptance before the new
// decision.
int32_t MyScrReceiverCmd::OnLogin(const std::string& user, const std::string& password) {
    // A user name without its zero byte runs on into the password: only its
    // own 52 bytes go to the log.
    const std::string shown = user.substr(0, 52);
    LogAt(GetLog(), LOG_INFO, "OnLogin pk:%d %s %s sock:%d", m_nPk.load(), shown.c_str(), "xxxx", GetSocket());
    {
        std::lock_guard<std::mutex> g(m_userLock);
        m_strUser = user;
    }
    m_bLogin = 1;
    m_bLoginAccepted = 0;
    ScreenReceiver* rcv = GetReceiver();
    if (!rcv) return 0;
    // The application decides first; only an undecided answer falls back to comparing codes.
    const Tristate answer = rcv->CallOnLogin(m_nPk.load());
    bool accepted;
    if (answer == Tristate::yes) {
        accepted = true;
    } else if (answer == Tristate::no) {
        accepted = false;
    } else {
        const std::string code = rcv->GetLoginCode();
        const std::string fallback = rcv->GetFallbackCode();
        // Accepted when no login code is set, when a non-empty fallback code equals the password,
        // or when the password equals the login code.
        accepted = code.empty() || (!fallback.empty() && fallback == password) || code == password;
    }
    m_bLoginAccepted = accepted ? 1 : 0;
    return accepted ? 1 : 0;
}

// The password is the payload up to its first zero byte, at most 20 bytes; a 30-byte payload
// without a zero yields its first 20.
int32_t MyScrReceiverCmd::OnSupervisorLogin(const Bytes& payload) {
    LogAt(GetLog(), LOG_DEBUG, "OnSupervisorLogin pwd:%s sock:%d", "xxxx", GetSocket());
    size_t n = 0;
    while (n < payload.size() && n < 20 && payload[n] != 0) ++n;
    const std::string password(payload.begin(), payload.begin() + std::ptrdiff_t(n));
    ScreenReceiver* rcv = GetReceiver();
    return (rcv && rcv->CallOnSupervisorLogin(m_nPk.load(), password)) ? 1 : 0;
}

// The first call after each granted start records this connection's pre-buffer time and flag;
// OnBeforePlayImage clears m_bPreBufSet so every projection records them again.
int32_t MyScrReceiverCmd::OnSetPreBufTime(uint16_t ms, bool flag) {
    LogAt(GetLog(), LOG_INFO, "OnSetPreBufTime pk:%d %d %d sock:%d", m_nPk.load(), ms, flag ? 1 : 0, GetSocket());
    if (m_bPreBufSet.load() == 0) {
        m_usPreBufTime = ms;
        m_ucPreBufFlag = flag ? 1 : 0;
        m_bPreBufSet = 1;
    } else if (m_pOwner) {
        // Later times only steer the running player: shorter plays at once for a while.
        std::lock_guard<std::recursive_mutex> g(m_pOwner->GetProjectionLock());
        // A time shorter than the recorded one sets immediate playback and any other clears it;
        // e.g. recorded 500 and new 200 give 1, new 600 gives 0.
        if (std::shared_ptr<IBPlayer> player = m_pOwner->FindConnectedPlayer(m_nPk.load()))
            player->SetTempNoPreBuf(ms < m_usPreBufTime.load() ? 1 : 0);
    }
    return ScrReceiverCmd::OnSetPreBufTime(ms, flag);
}

// ---------------------------------------------------------------- projection

namespace {
// Selects an area for the calling thread while it lives.
class AreaScope {
public:
    // The destructor restores the earlier area, so an early return or exception cannot leave the
    // thread on another area.
    explicit AreaScope(uint8_t split) : m_prev(FrameBuf::SelectedArea()) { FrameBuf::SelectArea(split); }
    ~AreaScope() { FrameBuf::SelectArea(m_prev); }
    AreaScope(const AreaScope&) = delete;
    AreaScope& operator=(const AreaScope&) = delete;

private:
    uint8_t m_prev;
};

bool IsQuarter(uint8_t split) { return split >= 1 && split <= 4; }
}  // namespace

// Decides whether this connection may project into split. On a grant it sets the presenter,
// pending tick and split under the projection lock, then stops conflicting projections outside it.
// A refusal returns false and changes neither presenter nor tick.
bool MyScrReceiverCmd::OnBeforePlayImage(uint8_t split) {
    ScreenReceiver* rcv = GetReceiver();
    if (!m_pOwner || !rcv) return false;
    const int32_t pk = m_nPk.load();
    {
        std::lock_guard<std::recursive_mutex> projection(m_pOwner->GetProjectionLock());
        const uint32_t now = Clock::Get().NowMs();
        const uint32_t pending = m_pOwner->GetPendingStartTick();
        LogAt(GetLog(), LOG_DEBUG, "OnBeforePlayImage pk:%d 0x%02X %d %d sock:%d", pk, split, static_cast<int>(now),
              static_cast<int>(pending), GetSocket());
        if (!IsLoginAccepted()) {
            LogAt(GetLog(), LOG_NOTICE, "OnBeforePlayImage pk:%d refused without an accepted login sock:%d", pk,
                  GetSocket());
            return false;
        }
        const Tristate answer = rcv->CallOnBeforePlayImage(pk);
        if (!answer) return false;
        // A receiver started without its decoder side completes it when the application agrees.
        if (rcv->GetState() == ScreenReceiver::ProtoInit && answer) rcv->Init(rcv->GetAnnounceRecord());
        if (rcv->GetState() != ScreenReceiver::Initialised) return false;
        // Without the receiver's override, an area that is already occupied refuses the start.
        if (!rcv->GetPlayImageOverride() && m_pOwner->IsSplitOccupied(split)) return false;
        // A tick of 0 is no grant at all, not one made at time 0.
        if (pending != 0 && now - pending < kGrantWindowMs) return false;
        // A now of exactly 0 is stored as 1, since 0 would read as no grant.
        m_pOwner->SetPendingStartTick(now != 0 ? now : 1);
        m_pOwner->SetPresenter(this);
        m_ucSplit = split;
    }
    // Our own earlier projection may be among those stopped: m_bArbitrating
    // keeps its stop from undoing the grant just made.
    m_bArbitrating = 1;
    m_pOwner->StopForSplitScreen(split);
    m_bArbitrating = 0;
    // The new projection records its pre-buffer time afresh and has not started audio yet.
    m_bPreBufSet = 0;
    m_bAudioStarted = 0;
    return true;
}

// Cleans up after this connection's image projection: closes each open image player of its key,
// gives up the presenter slot unless an arbitration is under way, shows standby when something was
// released, and stops audio this connection started.
void MyScrReceiverCmd::OnAfterStopImage() {
    if (!m_pOwner) return;
    ScreenReceiver* rcv = GetReceiver();
    std::lock_guard<std::recursive_mutex> projection(m_pOwner->GetProjectionLock());
    const int32_t pk = m_nPk.load();
    const uint8_t split = m_ucSplit.load();
    bool closed = false;
    for (const auto& player : m_pOwner->OpenPlayersOf(pk)) {
        LogAt(GetLog(), LOG_DEBUG, "OnAfterStopImage close IBPlayer pk:%d 0x%02X sock:%d", pk, split, GetSocket());
        player->Close();
        // The area is cleared only for a quarter, once for every player closed.
        if (IsQuarter(split)) FrameBuf::ClearScreen(split);
        closed = true;
    }
    // While m_bArbitrating is set, this stop comes from this connection's own new grant, which has
    // to stay in place.
    if (!m_bArbitrating && m_pOwner->GetPresenter() == this) {
        LogAt(GetLog(), LOG_DEBUG, "OnAfterStopImage pk:%d %d sock:%d", pk,
              static_cast<int>(m_pOwner->GetPendingStartTick()), GetSocket());
        m_pOwner->SetPendingStartTick(0);
        m_pOwner->SetPresenter(nullptr);
        m_pOwner->ShowStandbyIfIdle();
    } else if (closed) {
        m_pOwner->ShowStandbyIfIdle();
    }
    // Audio is stopped only when this connection started it, and its start time goes back to 0.
    if (m_bAudioStarted) {
        if (AudioReceiver* audio = rcv ? rcv->GetAudioReceiver() : nullptr) {
            audio->Stop();
            audio->SetStartTime(0);
        }
        m_bAudioStarted = 0;
    }
}

// Serves both start commands; ack picks the base handler and sets the ack mode, and an empty
// payload asks for split 0.
int32_t MyScrReceiverCmd::StartRequest(const Bytes& payload, bool ack) {
    ScreenReceiver* rcv = GetReceiver();
    const uint8_t split = payload.empty() ? 0 : payload[0];
    // Start requests of all senders are decided one at a time, never while
    // the decoder side is being taken down.
    std::unique_lock<std::recursive_mutex> decoder;
    if (rcv) decoder = std::unique_lock<std::recursive_mutex>(rcv->GetDecoderLock());
    LogAt(GetLog(), LOG_INFO,
          ack ? "OnStartPlayAckImage pk:%d 0x%02X %d sock:%d" : "OnStartPlayImage pk:%d 0x%02X %d sock:%d",
          m_nPk.load(), split, GetPlayState(), GetSocket());
    m_bAckMode = ack ? 1 : 0;
    auto base = [&] {
        return ack ? ScrReceiverCmd::OnStartPlayAckImage(payload) : ScrReceiverCmd::OnStartPlayImage(payload);
    };
    // A repeated start is answered at once, without a new arbitration.
    if (GetPlayState() == PlayingImage) return base();
    // A refused start returns 0 and the base handler never runs.
    if (!OnBeforePlayImage(split)) return 0;
    const int32_t r = base();
    // The application hears of the status only after a granted start, not after a repeated one.
    if (rcv) rcv->CallOnPlayImageStatus(m_nPk.load());
    return r;
}

int32_t MyScrReceiverCmd::OnStartPlayImage(const Bytes& payload) { return StartRequest(payload, false); }

int32_t MyScrReceiverCmd::OnStartPlayAckImage(const Bytes& payload) { return StartRequest(payload, true); }

int32_t MyScrReceiverCmd::OnStopPlayImage(const Bytes& payload) {
    // The state is read before the base handler changes it, so cleanup and the stop callback run
    // only when an image was actually playing.
    const int32_t was = GetPlayState();
    LogAt(GetLog(), LOG_INFO, "OnStopPlayImage pk:%d 0x%02X %d sock:%d", m_nPk.load(),
          payload.empty() ? 0 : payload[0], was, GetSocket());
    const int32_t r = ScrReceiverCmd::OnStopPlayImage(payload);
    if (was == PlayingImage) {
        OnAfterStopImage();
        if (ScreenReceiver* rcv = GetReceiver()) rcv->CallOnStopStatus(m_nPk.load());
    }
    return r;
}

int32_t MyScrReceiverCmd::StartPlayImage(uint8_t split) {
    const int32_t state = GetPlayState();
    const bool connected = IsConnected();
    LogAt(GetLog(), LOG_INFO, "StartPlayImage pk:%d 0x%02X %d %d sock:%d", m_nPk.load(), split, state,
          connected ? 1 : 0, GetSocket());
    // Returns 0 without action when the same area already plays or the connection is down; playing
    // in another area goes through a new arbitration.
    if ((state == PlayingImage && split == m_ucSplit.load()) || !connected) return SetError(0);
    m_bAckMode = 1;
    // A refused arbitration is reported as kDeviceOccupied.
    if (!OnBeforePlayImage(split)) return SetError(zverr::kDeviceOccupied);
    const int32_t r = ScrReceiverCmd::StartPlayImage(split);
    if (ScreenReceiver* rcv = GetReceiver()) rcv->CallOnPlayImageStatus(m_nPk.load());
    return r;
}

int32_t MyScrReceiverCmd::StopPlayImage(uint8_t split) {
    const int32_t state = GetPlayState();
    const bool connected = IsConnected();
    LogAt(GetLog(), LOG_INFO, "StopPlayImage pk:%d 0x%02X %d %d sock:%d", m_nPk.load(), split, state,
          connected ? 1 : 0, GetSocket());
    // Returns 0 without action unless a connected sender plays an image; otherwise the result is
    // the error code the base stop left behind.
    if (state != PlayingImage || !connected) return SetError(0);
    ScrReceiverCmd::StopPlayImage(split);
    OnAfterStopImage();
    const int32_t r = GetErrorCode();
    if (ScreenReceiver* rcv = GetReceiver()) rcv->CallOnStopStatus(m_nPk.load());
    return r;
}

// Answers 1 and changes nothing unless this connection plays an image after an accepted login.
// Otherwise it applies the size in its area, restarts audio and player timing, and returns 0 with
// width, height and colorFormat set to what the frame buffer took.
int32_t MyScrReceiverCmd::OnSetFrameBuffer(uint16_t& width, uint16_t& height, int32_t& colorFormat, bool scale,
                                           uint8_t cd) {
    const int32_t state = GetPlayState();
    LogAt(GetLog(), LOG_INFO, "OnSetFrameBuffer pk:%d w:%d h:%d cf:%d scl:%d cd:%d st:%d sock:%d", m_nPk.load(),
          width, height, colorFormat, scale ? 1 : 0, cd, state, GetSocket());
    ScreenReceiver* rcv = GetReceiver();
    if (state != PlayingImage || !IsLoginAccepted() || !rcv || !m_pOwner) return 1;
    ScrReceiverCmd::OnSetFrameBuffer(width, height, colorFormat, scale, cd);

    const uint8_t split = m_ucSplit.load();
    int active = 0;
    // Senders are counted only outside full screen; there active stays 0, so the whole screen is
    // the one cleared.
    if (split != kSplitFullScreen) {
        std::vector<SenderInfo> senders;
        rcv->GetSenderList(senders);
        for (const SenderInfo& s : senders)
            if (s.status != 0) ++active;
    }
    const uint16_t preBuf = m_usPreBufTime.load();
    uint32_t pending;
    {
        std::lock_guard<std::recursive_mutex> projection(m_pOwner->GetProjectionLock());
        pending = m_pOwner->GetPendingStartTick();
    }
    {
        AreaScope area(split);
        // A receiver that keeps its resolution ignores the sender's size and applies its current
        // one again.
        if (!rcv->GetChangeResolution()) {
            width = FrameBuf::GetWidth();
            height = FrameBuf::GetHeight();
        }
        const int32_t changed = FrameBuf::Change(width, height, colorFormat, preBuf > 0, scale, cd);
        // Cleared when Change reports no change or failure, or while a start is pending; only the
        // sender's area is cleared when more than one sender is active, e.g. two active senders on
        // split 3 clear area 3 alone.
        if (changed <= 0 || pending != 0) FrameBuf::ClearScreen(active > 1 ? split : kSplitFullScreen);
        width = FrameBuf::GetWidth();
        height = FrameBuf::GetHeight();
        colorFormat = FrameBuf::GetColorFormat();
    }

    // The sender's clock starts again with the new frame: audio and picture
    // are due from now on plus the pre-buffer time.
    const uint32_t now = Clock::Get().NowMs();
    if (AudioReceiver* audio = rcv->GetAudioReceiver()) {
        audio->Stop();
        // With preBuf 300, now 10000 and a lip-sync offset of 40, audio is due at 10340; a preBuf
        // of 0 sets 0.
        audio->SetStartTime(preBuf > 0 ? now + static_cast<uint32_t>(FrameBuf::GetLipSyncOffset()) + preBuf : 0);
    }
    {
        std::lock_guard<std::recursive_mutex> projection(m_pOwner->GetProjectionLock());
        std::vector<std::shared_ptr<IBPlayer>> players = m_pOwner->OpenPlayersOf(m_nPk.load());
        if (!players.empty()) {
            // Only the first open player of this key is reset and retimed, to now + preBuf or 0.
            IBPlayer& player = *players.front();
            player.ClearFirstIBInfo();
            player.SetPlayTime(preBuf > 0 ? now + preBuf : 0);
            player.SetTempNoPreBufHold(m_ucPreBufFlag.load());
        }
    }
    return 0;
}

int32_t MyScrReceiverCmd::OnClearScreen(const Bytes& payload) {
    const uint8_t split = payload.empty() ? 0 : payload[0];
    // The area is cleared only after an accepted login, while the answer is 1 either way.
    if (IsLoginAccepted()) FrameBuf::ClearScreen(split);
    LogAt(GetLog(), LOG_DEBUG, "OnClearScreen 0x%02X sock:%d", split, GetSocket());
    return 1;
}

// ---------------------------------------------------------------- keep-alive and connection end

bool MyScrReceiverCmd::IsPeerAlive() {
    // Bypasses the base keep-alive check entirely once the flag is set.
    if (m_bIgnoreAlive) return true;
    return ScrReceiverCmd::IsPeerAlive();
}

// For a sender that logged in, the logout callbacks bracket the close: before-logout, then
// CloseConnect with its cleanup, then after-logout, all with the key read beforehand.
void MyScrReceiverCmd::OnConnectClose() {
    ScreenReceiver* rcv = GetReceiver();
    const int32_t pk = m_nPk.load();
    const bool login = m_bLogin.load() != 0;
    if (login && rcv) rcv->CallOnBeforeLogout(pk);
    LogAt(GetLog(), LOG_DEBUG, "OnConnectClose sock:%d", GetSocket());
    CloseConnect();
    if (login && rcv) rcv->CallOnAfterLogout(pk);
}

void MyScrReceiverCmd::CloseConnect() {
    const int32_t pk = m_nPk.load();
    const bool connected = IsConnected();
    LogAt(GetLog(), LOG_INFO, "CloseConnect pk:%d %d %d sock:%d", pk, GetPlayState(), connected ? 1 : 0,
          GetSocket());
    // The engine also calls this when the object is reused for a new
    // connection (on the accept thread, under the sender list lock); only the
    // call that ends an open connection cleans up after it, once.
    const bool cleanUp = connected && m_nCleanedPk.exchange(pk) != pk;
    // m_nCleanedPk remembers the key already cleaned up: the first close of pk 9 swaps 9 in and
    // cleans, and a later one finds 9 and skips cleanup; connected is read before the base close.
    ScrReceiverCmd::CloseConnect();
    if (!cleanUp) return;

    // Cleanup runs after the base close, and the play state is read only afterwards.
    OnAfterStopImage();
    const int32_t state = GetPlayState();
    // The shared player is stopped only when that state is media playing or paused.
    if (m_pOwner && (state == PlayingMedia || state == MediaPaused)) m_pOwner->GetMediaPlayer()->Stop();
    ScreenReceiver* rcv = GetReceiver();
    // With login-code type 1 and no sender left in the list, the departure of a logged-in sender
    // redraws the login code before the standby check.
    if (rcv && m_pOwner && m_bLogin && rcv->GetLoginCodeType() == 1) {
        std::vector<SenderInfo> senders;
        rcv->GetSenderList(senders);
        if (senders.empty()) {
            rcv->DrawLoginCode();
            m_pOwner->ShowStandbyIfIdle();
        }
    }
}
