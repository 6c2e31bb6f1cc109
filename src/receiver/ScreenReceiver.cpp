/*
 * The receiver core: it keeps settings and buffer references under one mutex, creates and starts
 * the socket server and the discovery responder, allocates the decoder buffers, sets up the frame
 * buffer, and passes sender-table requests on to the server. State moves from Uninitialised to
 * ProtoInit to Initialised. Init allocates buffers, starts FrameBuf, runs ProtocolInit and then
 * hands the buffers to the server. Uninit undoes this: conference control is dropped,
 * StopLeftovers stops the server and discovery, and UninitDecoder releases the buffers. Virtual
 * callbacks only log by default, and the Call* wrappers run them one at a time under a recursive
 * lock.
 */
#include "receiver/ScreenReceiver.h"

#include <sys/utsname.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "common/Clock.h"
#include "common/ErrorCodes.h"
#include "receiver/IBPlayer.h"
#include "receiver/MyRHID.h"
#include "receiver/MyScrReceiverCmd.h"
#include "receiver/MySocketServer.h"
#include "receiver/ReplyDiscovery.h"
#include "receiver/render/AudioReceiver.h"
#include "receiver/render/FrameBuf.h"

namespace {

// Used only for logging: an empty secret prints as empty, so the log still shows whether a value
// was set, and any other value prints as the fixed mask.
const char* Masked(const std::string& secret) { return secret.empty() ? "" : "xxxx"; }

// Selects the whole screen for the calling thread while it lives: the receiver
// sizes and clears the whole output, whatever area the thread worked on before.
class WholeScreenArea {
public:
    // The constructor saves the caller's area before selecting the full screen, and the destructor
    // puts it back, so the previous selection returns on every exit path, early returns included.
    WholeScreenArea() : m_prev(FrameBuf::SelectedArea()) { FrameBuf::SelectArea(kSplitFullScreen); }
    ~WholeScreenArea() { FrameBuf::SelectArea(m_prev); }

private:
    uint8_t m_prev;
};

// Formats one integer into a 64-byte buffer, which snprintf truncates if needed; Format("FrameBuf
// %d", -3) gives "FrameBuf -3".
std::string Format(const char* format, int32_t value) {
    char text[64];
    std::snprintf(text, sizeof(text), format, value);
    return text;
}

}  // namespace

ScreenReceiver::ScreenReceiver(const std::string& fallbackCode) {
    SetFrameBuf(kDefaultColorFormat, kDefaultDispOutput);
    SetRecvBuf(kDefaultRecvBufSize);
    // Type 0 (no login code) is the default. An empty fallback is passed as null, which
    // SetLoginCode stores as "".
    SetLoginCode(0, nullptr, fallbackCode.empty() ? nullptr : fallbackCode.c_str());
    m_pAudio = AudioReceiver::Create();
    WholeScreenArea area;
    uint16_t w = FrameBuf::GetWidth(), h = FrameBuf::GetHeight();
    // Before FrameBuf::Init the library can report a zero size, so the nominal size of the
    // configured display output is used instead.
    if (w == 0 || h == 0) {
        w = FrameBuf::GetWidthOfDispOut(m_nDispOutput.load());
        h = FrameBuf::GetHeightOfDispOut(m_nDispOutput.load());
    }
    m_usOutWidth = w;
    m_usOutHeight = h;
}

ScreenReceiver::~ScreenReceiver() {
    // Uninit returns early when the state is already Uninitialised. StopLeftovers still stops a
    // server or discovery left over from a failed ProtocolInit.
    Uninit();
    StopLeftovers();
    LogAt(m_pLog, LOG_INFO, "======== End ScreenReceiver Log ========");
}

// ---------------------------------------------------------------- log

void ScreenReceiver::SetLog(LogContext* log) {
    // The base class stores the context in m_pLog, which every LogAt below writes to.
    ZVErrorHandler::SetLog(log);
    LogAt(m_pLog, LOG_INFO, "======== Begin ScreenReceiver Log ========");
    LogAt(m_pLog, LOG_INFO, "ScreenReceiver SDK Version: 111226");
    LogAt(m_pLog, LOG_INFO, "This program is compiled on %s %s", __DATE__, __TIME__);
    // The server and the audio receiver are given the same context, so all of their messages go to
    // one log.
    if (std::shared_ptr<MySocketServer> server = GetSocketServer()) server->SetLog(log);
    if (m_pAudio) m_pAudio->SetLog(log);
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // tm_year counts from 1900 and tm_mon from 0, hence the corrections. localtime_r fills a local
    // struct instead of shared static storage.
    LogAt(m_pLog, LOG_INFO, "This log file is created on %4hd/%02hd/%02hd", short(local.tm_year + 1900),
          short(local.tm_mon + 1), short(local.tm_mday));
    utsname name{};
    if (uname(&name) != 0) {
        LogAt(m_pLog, LOG_NOTICE, "SetLog uname failed");
    } else {
        LogAt(m_pLog, LOG_INFO, "OS version: %s %s %s %s", name.sysname, name.release, name.version, name.machine);
    }
}

// ---------------------------------------------------------------- settings

void ScreenReceiver::SetFrameBuf(int32_t colorFormat, int32_t dispOutput) {
    m_nColorFormat = colorFormat;
    m_nDispOutput = dispOutput;
    LogAt(m_pLog, LOG_INFO, "SetFrameBuf %d %d", colorFormat, dispOutput);
}

// Dropping the buffer and its byte count makes the next Init allocate at the new size, because
// Init reuses a buffer only when the stored byte count matches.
void ScreenReceiver::SetRecvBuf(uint32_t size) {
    m_nRecvBufSize = size;
    {
        std::lock_guard<std::mutex> g(m_settingsLock);
        pRecvBuf.reset();
        m_nRecvBufBytes = 0;
    }
    LogAt(m_pLog, LOG_INFO, "SetRecvBuf %d", int32_t(size));
}

// Type 0 clears the code and type 2 stores the given one. Any other type, such as 1 (drawn by
// DrawLoginCode at Init), keeps the current code. The fallback is replaced on every call.
void ScreenReceiver::SetLoginCode(int32_t type, const char* code, const char* fallbackCode) {
    std::string given = code ? code : "";
    std::string fallback = fallbackCode ? fallbackCode : "";
    {
        std::lock_guard<std::mutex> g(m_settingsLock);
        m_nLoginCodeType = type;
        m_strFallbackCode = fallback;
        if (type == 0) m_strLoginCode.clear();
        else if (type == 2) m_strLoginCode = given;
    }
    LogAt(m_pLog, LOG_INFO, "SetLoginCode type:%d code:%s back:%s", type, Masked(given), Masked(fallback));
}

void ScreenReceiver::SetCustomPort(const std::vector<uint16_t>& ports) {
    {
        std::lock_guard<std::mutex> g(m_settingsLock);
        m_vCustomPorts = ports;
    }
    LogAt(m_pLog, LOG_INFO, "SetCustomPort %d", int(ports.size()));
}

void ScreenReceiver::SetChangeResolution(bool flag) {
    m_bChangeResolution = flag;
    LogAt(m_pLog, LOG_INFO, "SetChangeResolution %d", int(flag));
}

void ScreenReceiver::SetRhidEnable(bool flag) {
    m_bRhidEnable = flag;
    LogAt(m_pLog, LOG_INFO, "SetRhidEnable %d", int(flag));
}

void ScreenReceiver::SetAudioBiasFreq(int32_t value) {
    if (m_pAudio) m_pAudio->SetAudioBiasFreq(value);
    LogAt(m_pLog, LOG_INFO, "SetAudioBiasFreq %d", value);
}

void ScreenReceiver::SetAudioEnable(bool flag) {
    m_bAudioEnable = flag;
    LogAt(m_pLog, LOG_INFO, "SetAudioEnable %d", int(flag));
}

void ScreenReceiver::SetAliveTimeout(int32_t seconds) {
    // The requested value is raised to at least kMinAliveTimeout. The running server gets the
    // raised value, while the log line shows the requested one.
    int32_t stored = std::max(seconds, kMinAliveTimeout);
    m_nAliveTimeout = stored;
    if (std::shared_ptr<MySocketServer> server = GetSocketServer()) server->SetAliveTimeout(stored);
    LogAt(m_pLog, LOG_INFO, "SetAliveTimeout %d", seconds);
}

void ScreenReceiver::SetPlayImageOverride(bool flag) {
    m_bPlayImageOverride = flag;
    LogAt(m_pLog, LOG_INFO, "SetPlayImageOverride %d", int(flag));
}

void ScreenReceiver::RefreshConfCtrlTimer() {
    // A nonzero millisecond stamp marks conference control as active; QuitConfCtrl writes 0 to
    // mark it inactive.
    m_nConfCtrlTick = Clock::Get().NowMs();
    LogAt(m_pLog, LOG_INFO, "RefreshConfCtrlTimer");
}

void ScreenReceiver::QuitConfCtrl() {
    m_nConfCtrlTick = 0;
    LogAt(m_pLog, LOG_INFO, "QuitConfCtrl");
}

bool ScreenReceiver::IsConfCtrlActive() const {
    uint32_t tick = m_nConfCtrlTick.load();
    // The unsigned difference stays correct when the millisecond counter wraps: tick 0xFFFFFF00
    // and now 0x00000100 give 0x200, which is 512 ms.
    return tick != 0 && uint32_t(Clock::Get().NowMs() - tick) < kConfCtrlActiveMs;
}

std::string ScreenReceiver::GetLoginCode() const {
    std::lock_guard<std::mutex> g(m_settingsLock);
    return m_strLoginCode;
}

std::string ScreenReceiver::GetFallbackCode() const {
    std::lock_guard<std::mutex> g(m_settingsLock);
    return m_strFallbackCode;
}

std::vector<uint16_t> ScreenReceiver::GetCustomPorts() const {
    std::lock_guard<std::mutex> g(m_settingsLock);
    return m_vCustomPorts;
}

// The copy is taken under the lock and keeps the object alive for the caller even if StopLeftovers
// swaps the member out at the same time.
std::shared_ptr<MySocketServer> ScreenReceiver::GetSocketServer() const {
    std::lock_guard<std::mutex> g(m_settingsLock);
    return m_pSockSvr;
}

std::shared_ptr<ReplyDiscovery> ScreenReceiver::GetReplyDiscovery() const {
    std::lock_guard<std::mutex> g(m_settingsLock);
    return m_pReplyDiscovery;
}

std::shared_ptr<uint8_t[]> ScreenReceiver::GetRecvBuf() const {
    std::lock_guard<std::mutex> g(m_settingsLock);
    return pRecvBuf;
}

std::shared_ptr<uint8_t[]> ScreenReceiver::GetFreeDecBuf() {
    std::lock_guard<std::mutex> g(m_settingsLock);
    return m_FreeDecBuf;
}

// Custom ports come first, then the six fixed ports, then the audio port (only when audio is
// enabled and the receiver is usable), and the log port last. Custom ports {7000} with audio off
// give 8 entries.
std::vector<uint16_t> ScreenReceiver::BuildPortList() const {
    std::vector<uint16_t> ports = GetCustomPorts();
    for (uint16_t p : {443, 3268, 389, 445, 515, 8080}) ports.push_back(p);
    if (m_bAudioEnable.load() && m_pAudio && m_pAudio->usable()) ports.push_back(MySocketServer::kAudioPort);
    ports.push_back(MySocketServer::kLogPort);
    return ports;
}

void ScreenReceiver::DrawLoginCode() {
    std::string fallback = GetFallbackCode();
    long fallbackValue = -1;
    // strtol returns 0 for text that is not numeric, so a fallback of "abc" excludes 0 and "0042"
    // excludes 42. With no fallback, -1 excludes nothing.
    if (!fallback.empty()) fallbackValue = std::strtol(fallback.c_str(), nullptr, 10);
    // Seeded with the time in seconds at every draw.
    unsigned seed = unsigned(std::time(nullptr));
    int n;
    do {
        // The loop repeats while the draw equals the fallback, so the drawn code never matches the
        // fallback's numeric value.
        n = rand_r(&seed) % 10000;
    } while (n == fallbackValue);
    char code[8];
    // n is below 10000, so "%04d" always gives four digits plus the terminator, which fits in 8
    // bytes; 7 prints as "0007".
    std::snprintf(code, sizeof(code), "%04d", n);
    std::lock_guard<std::mutex> g(m_settingsLock);
    m_strLoginCode = code;
}

// ---------------------------------------------------------------- creation points

std::shared_ptr<MySocketServer> ScreenReceiver::CreateSocketServer() {
    // Because of nothrow new, a failed allocation returns an empty pointer, which callers report
    // as kCreateObject.
    return std::shared_ptr<MySocketServer>(new (std::nothrow) MySocketServer(this));
}

std::shared_ptr<ReplyDiscovery> ScreenReceiver::CreateReplyDiscovery() {
    return std::shared_ptr<ReplyDiscovery>(new (std::nothrow) ReplyDiscovery());
}

std::shared_ptr<uint8_t[]> ScreenReceiver::AllocHeap(size_t bytes) {
    // The array form of shared_ptr frees the memory with delete[]; a failed allocation gives an
    // empty pointer.
    return std::shared_ptr<uint8_t[]>(new (std::nothrow) uint8_t[bytes]);
}

// ---------------------------------------------------------------- lifecycle

int32_t ScreenReceiver::ProtocolInit(AnnounceRecord* record) {
    LogAt(m_pLog, LOG_INFO, "ProtocolInit %d", GetState());
    // Runs only from Uninitialised. From ProtoInit or Initialised it reports success without
    // restarting anything, so Init can call it again safely.
    if (GetState() != Uninitialised) return SetError(0);

    // A server left from a failed attempt is reused; its Start closes its old set.
    std::shared_ptr<MySocketServer> server = GetSocketServer();
    if (!server) {
        server = CreateSocketServer();
        if (!server) return SetError(zverr::kCreateObject, "m_pSockSvr");
        // The new server is published only after it has been created, so the getters never return
        // a half-made object.
        std::lock_guard<std::mutex> g(m_settingsLock);
        m_pSockSvr = server;
    }
    server->SetLog(m_pLog);
    if (server->Start(BuildPortList()) < 0) {
        // The server's error becomes this object's error. The state stays Uninitialised and the
        // server stays stored for the next attempt.
        CopyError(*server);
        return GetErrorCode();
    }

    if (record != nullptr) {
        // The announce says no login code is needed exactly when the code type is 0.
        record->SetNoLoginCode(GetLoginCodeType() == 0 ? 1 : 0);
        if (!server->IsMediaPlayerAvailable()) record->SetCapability(AnnounceRecord::kCapMediaPlayback, '0');
    }
    // Stored even when null; the record is only changed above when it is given.
    m_pAnnounce = record;

    std::shared_ptr<ReplyDiscovery> discovery = GetReplyDiscovery();
    if (!discovery) {
        discovery = CreateReplyDiscovery();
        if (!discovery) return SetError(zverr::kCreateObject, "m_pReplyDiscovery");
        std::lock_guard<std::mutex> g(m_settingsLock);
        m_pReplyDiscovery = discovery;
    }
    discovery->SetLog(m_pLog);
    int32_t v = discovery->Start(record);
    // The negative result is put into the message, for example "ReplyDiscovery -2".
    if (v < 0) return SetError(zverr::kInitObject, Format("ReplyDiscovery %d", v));

    m_nState = ProtoInit;
    return SetError(0);
}

int32_t ScreenReceiver::Init(AnnounceRecord* record) {
    LogAt(m_pLog, LOG_INFO, "Init %d", GetState());
    // An already Initialised receiver is left untouched. A ProtoInit one goes through the steps
    // again, and ProtocolInit then returns at once.
    if (GetState() == Initialised) return SetError(0);

    const uint32_t s = GetRecvBufSize();
    const size_t recvBytes = RecvBufBytes(s);
    std::shared_ptr<uint8_t[]> recvBuf;
    {
        std::lock_guard<std::mutex> g(m_settingsLock);
        // The buffer is reused only if its byte count equals the size needed now; SetRecvBuf and
        // UninitDecoder reset it to force a new allocation.
        if (m_nRecvBufBytes == recvBytes) recvBuf = pRecvBuf;
    }
    if (!recvBuf) {
        // Decoder DMA memory is tried first, with ordinary heap memory as the fallback.
        if (void* dma = FrameBuf::AllocDecoderDmaBuf(uint32_t(recvBytes))) {
            // Decoder memory belongs to the render library, which frees it at Uninit.
            recvBuf = std::shared_ptr<uint8_t[]>(static_cast<uint8_t*>(dma), [](uint8_t*) {});
        } else {
            LogAt(m_pLog, LOG_INFO, "Can't allocate memory from decoder DMA.");
            recvBuf = AllocHeap(recvBytes);
            if (!recvBuf) return SetError(zverr::kCreateObject, "pRecvBuf");
        }
        std::lock_guard<std::mutex> g(m_settingsLock);
        pRecvBuf = recvBuf;
        m_nRecvBufBytes = recvBytes;
    }

    bool haveFreeDecBuf;
    {
        std::lock_guard<std::mutex> g(m_settingsLock);
        // The free decode buffer must match s exactly; any other size is replaced by a fresh
        // allocation.
        haveFreeDecBuf = m_FreeDecBuf && m_nFreeDecBufBytes == s;
    }
    if (!haveFreeDecBuf) {
        std::shared_ptr<uint8_t[]> freeDecBuf = AllocHeap(s);
        if (!freeDecBuf) return SetError(zverr::kCreateObject, "m_FreeDecBuf");
        std::lock_guard<std::mutex> g(m_settingsLock);
        m_FreeDecBuf = freeDecBuf;
        m_nFreeDecBufBytes = s;
    }

    int32_t v = FrameBuf::Init(GetColorFormat(), GetDispOutput());
    // If this fails, the buffers stay stored and are reused by the next Init when their sizes
    // still match.
    if (v < 0) return SetError(zverr::kInitObject, Format("FrameBuf %d", v));
    {
        // Scoped so that the previous area is restored as soon as the output size has been read.
        WholeScreenArea area;
        m_usOutWidth = FrameBuf::GetWidth();
        m_usOutHeight = FrameBuf::GetHeight();
    }

    // ProtocolInit has already set the error code, so it is returned unchanged.
    if (ProtocolInit(record) < 0) return GetErrorCode();

    // The buffers reach the server only after ProtocolInit has created and started it.
    if (std::shared_ptr<MySocketServer> server = GetSocketServer()) server->SetDecoderBuffers(recvBuf, GetFreeDecBuf(), s);
    // Type 1 draws a new code on every successful Init.
    if (GetLoginCodeType() == 1) DrawLoginCode();
    RefreshStandbyScreen();

    m_nState = Initialised;
    return SetError(0);
}

int32_t ScreenReceiver::UninitDecoder() {
    // The lock is recursive, so a re-entrant call on the same thread does not deadlock. Setting
    // ProtoInit first makes any later call return early.
    std::lock_guard<std::recursive_mutex> decoder(m_decoderLock);
    LogAt(m_pLog, LOG_INFO, "UninitDecoder %d", GetState());
    if (GetState() != Initialised) return SetError(0);
    m_nState = ProtoInit;

    std::shared_ptr<MySocketServer> server = GetSocketServer();
    if (server) {
        // Every projection is asked to stop before its buffers go.
        server->StopAllPlayImage();
        // Admission hands out no slice from here on; a player still running on
        // one is closed before the memory goes.
        std::shared_ptr<uint8_t[]> recvBuf = server->GetRecvBuf();
        // The size is read before SetDecoderBuffers sets it to 0. The local copies keep heap
        // buffers alive until the players using them are closed.
        std::shared_ptr<uint8_t[]> decBuf = server->GetFreeDecBuf();
        const uint32_t s = server->GetDecoderBufSize();
        {
            // Holding the projection lock means no admission can be halfway through handing out a
            // slice while the pointers are cleared.
            std::lock_guard<std::recursive_mutex> p(server->GetProjectionLock());
            server->SetDecoderBuffers(nullptr, nullptr, 0);
        }
        if (recvBuf) server->ClosePlayersUsing(recvBuf.get(), RecvBufBytes(s));
        if (decBuf) server->ClosePlayersUsing(decBuf.get(), s);
    }
    {
        // The core drops its own references here. Heap buffers are freed when the last copy goes;
        // DMA memory stays with the render library.
        std::lock_guard<std::mutex> g(m_settingsLock);
        pRecvBuf.reset();
        m_nRecvBufBytes = 0;
        m_FreeDecBuf.reset();
        m_nFreeDecBufBytes = 0;
    }

    if (m_pAudio) m_pAudio->Stop();
    // The whole screen is cleared while FrameBuf is still initialised.
    FrameBuf::ClearScreen(kSplitFullScreen);
    FrameBuf::Uninit();
    return SetError(0);
}

void ScreenReceiver::Uninit() {
    LogAt(m_pLog, LOG_INFO, "Uninit %d", GetState());
    if (GetState() == Uninitialised) return;
    // Conference control is dropped and the server and discovery are stopped before the decoder
    // buffers and FrameBuf are released.
    QuitConfCtrl();
    StopLeftovers();
    UninitDecoder();
    m_nState = Uninitialised;
}

void ScreenReceiver::StopLeftovers() {
    std::shared_ptr<MySocketServer> server;
    std::shared_ptr<ReplyDiscovery> discovery;
    {
        std::lock_guard<std::mutex> g(m_settingsLock);
        // Swapping under the lock leaves the members empty, so the next ProtocolInit creates new
        // objects. Stop then runs outside the lock, which the getters also need.
        server.swap(m_pSockSvr);
        discovery.swap(m_pReplyDiscovery);
    }
    if (server) {
        server->Stop();
        // When the current log is the server's own context, m_pKeptLog keeps it alive, so m_pLog
        // still points to valid memory after the server is released.
        if (m_pLog == server->GetOwnLogContext().get()) m_pKeptLog = server->GetOwnLogContext();
        server.reset();
    }
    if (discovery) {
        discovery->Stop();
        discovery.reset();
    }
}

// ---------------------------------------------------------------- sender table and projection

void ScreenReceiver::GetSenderList(std::vector<SenderInfo>& out) {
    // Cleared first, so the caller gets an empty list when no server exists.
    out.clear();
    std::shared_ptr<MySocketServer> server = GetSocketServer();
    if (!server) return;
    server->GetSenderList(out);
    LogAt(m_pLog, LOG_INFO, "GetSenderList %d", int(out.size()));
}

bool ScreenReceiver::GetSenderInfo(int32_t pk, SenderInfo& out) {
    std::shared_ptr<MySocketServer> server = GetSocketServer();
    if (!server) return false;
    LogAt(m_pLog, LOG_INFO, "GetSenderInfo pk:%d", pk);
    return server->GetSenderInfo(pk, out);
}

int32_t ScreenReceiver::StartPlayImage(int32_t pk, uint8_t split) {
    std::shared_ptr<MySocketServer> server = GetSocketServer();
    if (!server) return SetError(zverr::kInitObject, "m_pSockSvr");
    LogAt(m_pLog, LOG_INFO, "StartPlayImage pk:%d split:0x%02x", pk, split);
    // The split value is normalised before it reaches the server.
    int32_t r = server->StartPlayImage(pk, NormalizeSplit(split));
    CopyError(*server);
    return r;
}

int32_t ScreenReceiver::StopPlayImage(int32_t pk) {
    std::shared_ptr<MySocketServer> server = GetSocketServer();
    if (!server) return SetError(zverr::kInitObject, "m_pSockSvr");
    LogAt(m_pLog, LOG_INFO, "StopPlayImage pk:%d", pk);
    int32_t r = server->StopPlayImage(pk);
    CopyError(*server);
    return r;
}

void ScreenReceiver::RefreshStandbyScreen() {
    std::shared_ptr<MySocketServer> server = GetSocketServer();
    if (!server) return;
    LogAt(m_pLog, LOG_INFO, "RefreshStandbyScreen");
    server->ShowStandbyIfIdle();
}

int32_t ScreenReceiver::NoticeUartDevice(int32_t pk, const std::string& data) {
    std::shared_ptr<MySocketServer> server = GetSocketServer();
    if (!server) return SetError(zverr::kInitObject, "m_pSockSvr");
    LogAt(m_pLog, LOG_INFO, "NoticeUartDevice size:%d pk:%d", int(data.size()), pk);
    std::shared_ptr<MyScrReceiverCmd> cmd = server->FindSender(pk);
    // An unknown pk is not an error: nothing is sent and the result is success.
    if (!cmd) return SetError(0);
    cmd->NoticeUartDevice(ScrReceiverCmd::Bytes(data.begin(), data.end()));
    CopyError(*cmd);
    return GetErrorCode();
}

int32_t ScreenReceiver::NoticeUartFrontend(int32_t pk, const std::string& data) {
    std::shared_ptr<MySocketServer> server = GetSocketServer();
    if (!server) return SetError(zverr::kInitObject, "m_pSockSvr");
    LogAt(m_pLog, LOG_INFO, "NoticeUartFrontend size:%d pk:%d", int(data.size()), pk);
    std::shared_ptr<MyScrReceiverCmd> cmd = server->FindSender(pk);
    if (!cmd) return SetError(0);
    cmd->NoticeUartFrontend(ScrReceiverCmd::Bytes(data.begin(), data.end()));
    CopyError(*cmd);
    return GetErrorCode();
}

int32_t ScreenReceiver::SendStringInput(int32_t pk, uint16_t code, uint16_t length, const char* text) {
    std::shared_ptr<MySocketServer> server = GetSocketServer();
    if (!server) return SetError(zverr::kInitObject, "m_pSockSvr");
    LogAt(m_pLog, LOG_INFO, "SendStringInput pk:%d", pk);
    std::shared_ptr<MyScrReceiverCmd> cmd = server->FindSender(pk);
    if (!cmd) return SetError(0);
    cmd->SendStringInput(code, length, reinterpret_cast<const uint8_t*>(text));
    CopyError(*cmd);
    return GetErrorCode();
}

int32_t ScreenReceiver::ForwardMessage(int32_t pk, int32_t messageId, int32_t size, const uint8_t* data,
                                       std::string& reply) {
    std::shared_ptr<MySocketServer> server = GetSocketServer();
    if (!server) return SetError(zverr::kInitObject, "m_pSockSvr");
    LogAt(m_pLog, LOG_INFO, "ForwardMessage pk:%d rid:%d size:%d", pk, messageId, size);
    std::shared_ptr<MyScrReceiverCmd> cmd = server->FindSender(pk);
    if (!cmd) return SetError(0);
    ScrReceiverCmd::Bytes answer;
    cmd->ForwardMessage(uint32_t(messageId), uint32_t(size), data, answer);
    // The answer is copied out even when it is empty. The notice's error code becomes the result.
    reply.assign(answer.begin(), answer.end());
    CopyError(*cmd);
    return GetErrorCode();
}

void ScreenReceiver::IgnoreAliveTimeout(int32_t pk) {
    std::shared_ptr<MySocketServer> server = GetSocketServer();
    if (!server) return;
    LogAt(m_pLog, LOG_INFO, "IgnoreAliveTimeout pk:%d", pk);
    // Does nothing when there is no server or the pk is unknown.
    if (std::shared_ptr<MyScrReceiverCmd> cmd = server->FindSender(pk)) cmd->IgnoreAliveTimeout();
}

void ScreenReceiver::ForceSenderLogout(int32_t pk) {
    std::shared_ptr<MySocketServer> server = GetSocketServer();
    if (!server) return;
    LogAt(m_pLog, LOG_INFO, "ForceSenderLogout pk:%d", pk);
    server->ForceSenderLogout(pk);
}

int32_t ScreenReceiver::SendRhidEvent(const std::string& eventBytes) {
    std::shared_ptr<MySocketServer> server = GetSocketServer();
    if (!server) return SetError(zverr::kInitObject, "m_pSockSvr");
    server->GetRHID()->OnRhidEvent(eventBytes);
    // Reports success whatever the RHID handler did with the event.
    return SetError(0);
}

int32_t ScreenReceiver::SendCursorPos(int32_t x, int32_t y) {
    std::shared_ptr<MySocketServer> server = GetSocketServer();
    if (!server) return SetError(zverr::kInitObject, "m_pSockSvr");
    MyRHID* rhid = server->GetRHID();
    const int32_t r = rhid->SendCursorPos(x, y);
    CopyError(*rhid);
    return r;
}

void ScreenReceiver::GetFirstIBInfo(uint8_t* out32) {
    // Zeroed first, so all 32 bytes are 0 when there is no server, presenter or connected player.
    std::fill(out32, out32 + 32, uint8_t(0));
    std::shared_ptr<MySocketServer> server = GetSocketServer();
    if (!server) return;
    IBInfo d;
    {
        // The projection lock keeps the presenter and its player from changing while the
        // descriptor is copied.
        std::lock_guard<std::recursive_mutex> g(server->GetProjectionLock());
        MyScrReceiverCmd* presenter = server->GetPresenter();
        std::shared_ptr<IBPlayer> player = presenter ? server->FindConnectedPlayer(presenter->GetPk()) : nullptr;
        if (!player) return;
        d = player->GetFirstIBInfo();
    }
    // The descriptor's 32-byte form: natural alignment, host byte order; the
    // payload pointer means nothing outside the player and stays 0.
    auto put = [out32](size_t off, const void* v, size_t n) { memcpy(out32 + off, v, n); };
    // Byte 0 holds the codec and bytes 1-3 stay 0 as padding. Offsets 20-23, where the payload
    // pointer would sit, also stay 0.
    put(0, &d.codec, 1);
    put(4, &d.delay, 4);
    put(8, &d.left, 2);
    put(10, &d.top, 2);
    put(12, &d.right, 2);
    put(14, &d.bottom, 2);
    put(16, &d.cmpLen, 4);
    put(24, &d.sn, 4);
    put(28, &d.fsn, 2);
    put(30, &d.ftot, 2);
}

// ---------------------------------------------------------------- callbacks

void ScreenReceiver::OnStandbyScreen(const std::string& loginCode) {
    LogAt(m_pLog, LOG_INFO, "OnStandbyScreen %s", Masked(loginCode));
    WholeScreenArea area;
    // The whole screen is reset to the output size and cleared before the OSD window is shown. The
    // login code only appears masked in the log.
    FrameBuf::Change(GetOutputWidth(), GetOutputHeight(), GetColorFormat(), false, false, 0);
    FrameBuf::ClearScreen(kSplitFullScreen);
    FrameBuf::SwitchToOSDWindow();
}

void ScreenReceiver::OnPreBufferingScreen() { LogAt(m_pLog, LOG_INFO, "OnPreBufferingScreen"); }

void ScreenReceiver::OnAudioScreen() { LogAt(m_pLog, LOG_INFO, "OnAudioScreen"); }

Tristate ScreenReceiver::OnLogin(int32_t pk) {
    LogAt(m_pLog, LOG_INFO, "OnLogin pk:%d", pk);
    // The default returns undecided, which leaves the decision to the caller.
    return Tristate::undecided;
}

void ScreenReceiver::OnBeforeLogout(int32_t pk) { LogAt(m_pLog, LOG_INFO, "OnBeforeLogout pk:%d", pk); }

void ScreenReceiver::OnAfterLogout(int32_t pk) { LogAt(m_pLog, LOG_INFO, "OnAfterLogout pk:%d", pk); }

void ScreenReceiver::OnPlayImageStatus(int32_t pk) { LogAt(m_pLog, LOG_INFO, "OnPlayImageStatus pk:%d", pk); }

Tristate ScreenReceiver::OnBeforePlayImage(int32_t pk) {
    LogAt(m_pLog, LOG_INFO, "OnBeforePlayImage pk:%d", pk);
    return Tristate::undecided;
}

void ScreenReceiver::OnStopStatus(int32_t pk) { LogAt(m_pLog, LOG_INFO, "OnStopStatus pk:%d", pk); }

void ScreenReceiver::OnUartDevice(const std::string& data) {
    LogAt(m_pLog, LOG_INFO, "OnUartDevice %d", int(data.size()));
}

void ScreenReceiver::OnUartFrontend(const std::string& data) {
    LogAt(m_pLog, LOG_INFO, "OnUartFrontend %d", int(data.size()));
}

void ScreenReceiver::OnForwardMessage(int32_t messageId, const std::string& data, std::string& reply) {
    LogAt(m_pLog, LOG_INFO, "OnForwardMessage2: id:%d size:%d reply:%d", messageId, int(data.size()),
          int(reply.size()));
}

void ScreenReceiver::OnForwardMessage(int32_t pk, int32_t messageId, int32_t size, const uint8_t* data,
                                      std::string& reply) {
    LogAt(m_pLog, LOG_INFO, "OnForwardMessage1: pk:%d id:%d size:%d reply:%d", pk, messageId, size,
          int(reply.size()));
    std::string copy;
    // A null pointer or a non-positive size gives an empty copy. The call is then passed on to the
    // two-argument overload, so a subclass may override either one.
    if (data != nullptr && size > 0) copy.assign(reinterpret_cast<const char*>(data), size_t(size));
    OnForwardMessage(messageId, copy, reply);
}

bool ScreenReceiver::OnSupervisorLogin(int32_t pk, const std::string& password) {
    LogAt(m_pLog, LOG_INFO, "OnSupervisorLogin pk:%d pwd:%s", pk, "xxxx");
    // The default accepts every supervisor login, and the password is never written to the log.
    return true;
}

void ScreenReceiver::OnCustomConnect(int socket, uint16_t port) {
    LogAt(m_pLog, LOG_INFO, "OnCustomConnect sock:%d, port:%d", socket, port);
}

// ---------------------------------------------------------------- callback lock

#define KV_LOCKED(call)                                               \
    std::lock_guard<std::recursive_mutex> callbackGuard(m_callbackLock); \
    return call

// Each wrapper holds the recursive callback lock, so callbacks from different connection threads
// run one at a time. A callback that calls another wrapper on the same thread does not deadlock.
// Writing "return call" also compiles for void callbacks.
void ScreenReceiver::CallOnStandbyScreen(const std::string& loginCode) { KV_LOCKED(OnStandbyScreen(loginCode)); }
Tristate ScreenReceiver::CallOnLogin(int32_t pk) { KV_LOCKED(OnLogin(pk)); }
void ScreenReceiver::CallOnBeforeLogout(int32_t pk) { KV_LOCKED(OnBeforeLogout(pk)); }
void ScreenReceiver::CallOnAfterLogout(int32_t pk) { KV_LOCKED(OnAfterLogout(pk)); }
void ScreenReceiver::CallOnPlayImageStatus(int32_t pk) { KV_LOCKED(OnPlayImageStatus(pk)); }
Tristate ScreenReceiver::CallOnBeforePlayImage(int32_t pk) { KV_LOCKED(OnBeforePlayImage(pk)); }
void ScreenReceiver::CallOnStopStatus(int32_t pk) { KV_LOCKED(OnStopStatus(pk)); }
void ScreenReceiver::CallOnUartDevice(const std::string& data) { KV_LOCKED(OnUartDevice(data)); }
void ScreenReceiver::CallOnUartFrontend(const std::string& data) { KV_LOCKED(OnUartFrontend(data)); }
void ScreenReceiver::CallOnForwardMessage(int32_t pk, int32_t messageId, int32_t size, const uint8_t* data,
                                          std::string& reply) {
    KV_LOCKED(OnForwardMessage(pk, messageId, size, data, reply));
}
bool ScreenReceiver::CallOnSupervisorLogin(int32_t pk, const std::string& password) {
    KV_LOCKED(OnSupervisorLogin(pk, password));
}
#undef KV_LOCKED
