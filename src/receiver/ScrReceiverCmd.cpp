/*
 * Receiver side of the sender's command channel. The constructor pairs each command code with a
 * reader, which pulls that command's payload off the socket into a byte vector, and a handler,
 * which decodes the payload and calls an overridable On* hook. Handlers either return a 0..255
 * status, which HandleRetVal sends as code+1, or answer with AckCommand themselves and return -1.
 * Outgoing notices go through RequestCommand while m_pAnswerParam points at the caller's answer
 * storage. m_nPlayState (Idle, PlayingImage, PlayingMedia, MediaPaused), guarded by m_StateLock,
 * is moved by both directions.
 */
#include "receiver/ScrReceiverCmd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/Clock.h"
#include "common/ErrorCodes.h"
#include "common/Wire.h"
#include "receiver/AnnounceRecord.h"
#include "receiver/ReplyDiscovery.h"

namespace {

// The 8-byte prefix of every command frame. The constructor also copies it to the front of the
// status reply buffer.
const uint8_t kCmdPrefix[8] = {'w', 'p', 'p', 'c', 'm', 'd', 0, 0};
const char kAlivePing[] = "ROCK";
// Exactly 12 characters; OnCustCommand sends them without the terminating zero.
const char kAlivePong[] = "wppaliveROLL";
// A gap of 25 s or more between two alive checks, in either direction, is taken as a clock change
// rather than as silence from the peer.
constexpr int32_t kTimeJumpMs = 25000;

// Text of a byte field up to its first zero (or the field's end).
std::string FieldText(const ScrReceiverCmd::Bytes& p, size_t offset, size_t size) {
    // An offset past the end gives an empty string, and size is clipped, so the read never leaves
    // the payload. strnlen stops at the first zero inside the field.
    if (offset >= p.size()) return std::string();
    size = std::min(size, p.size() - offset);
    const char* s = reinterpret_cast<const char*>(p.data() + offset);
    return std::string(s, strnlen(s, size));
}

uint16_t LE16At(const ScrReceiverCmd::Bytes& p, size_t offset) {
    // Fewer than 2 bytes give 0, so a short payload reads as a zero-length name.
    return offset + 2 <= p.size() ? wire::GetLE16(p.data() + offset) : 0;
}

}  // namespace

// Each code gets a reader that fetches its payload and a handler that receives it. The codes given
// only a handler here (0x80, 0x82, 0x8A, 0x90, 0xB2) have handlers that ignore the payload.
ScrReceiverCmd::ScrReceiverCmd() {
    SetReader(0x74, &ScrReceiverCmd::RecvUartDeviceData);
    SetHandler(0x74, &ScrReceiverCmd::CmdUartDevice);
    SetHandler(0x80, &ScrReceiverCmd::CmdGetCapability);
    SetHandler(0x82, &ScrReceiverCmd::CmdGetStatus);
    SetReader(0x84, &ScrReceiverCmd::Recv60ByteData);
    SetHandler(0x84, &ScrReceiverCmd::CmdLogin);
    SetReader(0x86, &ScrReceiverCmd::Recv1ByteData);
    SetHandler(0x86, &ScrReceiverCmd::CmdStartPlayImage);
    SetReader(0x88, &ScrReceiverCmd::Recv1ByteData);
    SetHandler(0x88, &ScrReceiverCmd::CmdStopPlayImage);
    SetHandler(0x8A, &ScrReceiverCmd::CmdCheckNCC);
    SetReader(0x8C, &ScrReceiverCmd::Recv1ByteData);
    SetHandler(0x8C, &ScrReceiverCmd::CmdStartPlayAckImage);
    SetReader(0x8E, &ScrReceiverCmd::Recv18ByteData);
    SetHandler(0x8E, &ScrReceiverCmd::CmdSetPreBufTime);
    SetHandler(0x90, &ScrReceiverCmd::CmdGetAnnounce);
    SetReader(0x98, &ScrReceiverCmd::Recv32ByteData);
    SetHandler(0x98, &ScrReceiverCmd::CmdUartFrontend);
    SetReader(0x9E, &ScrReceiverCmd::Recv3ByteData);
    SetHandler(0x9E, &ScrReceiverCmd::CmdTestPort);
    SetReader(0xA0, &ScrReceiverCmd::RecvPlayVideoData);
    SetHandler(0xA0, &ScrReceiverCmd::CmdPlayVideo);
    SetReader(0xA2, &ScrReceiverCmd::RecvStopVideoData);
    SetHandler(0xA2, &ScrReceiverCmd::CmdStopVideo);
    SetReader(0xA4, &ScrReceiverCmd::RecvPauseVideoData);
    SetHandler(0xA4, &ScrReceiverCmd::CmdPauseVideo);
    SetReader(0xA8, &ScrReceiverCmd::Recv1ByteData);
    SetHandler(0xA8, &ScrReceiverCmd::CmdSetVideoVol);
    SetReader(0xAA, &ScrReceiverCmd::RecvSeekVideoData);
    SetHandler(0xAA, &ScrReceiverCmd::CmdSeekVideo);
    SetReader(0xAC, &ScrReceiverCmd::RecvVideoPositionData);
    SetHandler(0xAC, &ScrReceiverCmd::CmdVideoPosition);
    SetReader(0xAE, &ScrReceiverCmd::RecvPlayAudioData);
    SetHandler(0xAE, &ScrReceiverCmd::CmdPlayAudio);
    SetReader(0xB0, &ScrReceiverCmd::Recv20ByteData);
    SetHandler(0xB0, &ScrReceiverCmd::CmdSupervisorLogin);
    SetHandler(0xB2, &ScrReceiverCmd::CmdGetKey);
    SetReader(0xB6, &ScrReceiverCmd::Recv1ByteData);
    SetHandler(0xB6, &ScrReceiverCmd::CmdClearScreen);
    SetReader(0xB8, &ScrReceiverCmd::RecvVideoDurationData);
    SetHandler(0xB8, &ScrReceiverCmd::CmdVideoDuration);
    SetReader(0xBA, &ScrReceiverCmd::Recv21ByteData);
    SetHandler(0xBA, &ScrReceiverCmd::CmdSetFrameBuffer);
    SetReader(0xC0, &ScrReceiverCmd::RecvForwardMessageData);
    SetHandler(0xC0, &ScrReceiverCmd::CmdForwardMessage);
    SetReader(0xF4, &ScrReceiverCmd::Recv3ByteData);
    SetHandler(0xF4, &ScrReceiverCmd::CmdKeyboardLed);

    // Answer codes to this side's own notices. Their readers store the answer through
    // m_pAnswerParam while a notice waits, and no handler is registered for them.
    for (uint8_t answer : {0x87, 0x89, 0x97, 0x9B, 0xA3}) SetReader(answer, &ScrReceiverCmd::Recv1ByteParam);
    SetReader(0xC1, &ScrReceiverCmd::RecvForwardMessageReplyParam);

    // Bytes 8 and 9 of the reply buffer are rewritten for each status reply by HandleRetVal.
    memcpy(m_ReplyBuf, kCmdPrefix, 8);
    m_ReplyBuf[8] = 0;
    m_ReplyBuf[9] = 0;
    SetCmdPrefix(m_ReplyBuf, 8);
    // The keep-alive exchange uses this prefix; the pong that OnCustCommand sends begins with it.
    SetCustCmdPrefix("wppalive");
}

ScrReceiverCmd::~ScrReceiverCmd() { ShutdownEngine(); }

// Each new connection starts Idle with both ticks set to now, so the peer counts as alive and no
// clock jump is seen on the first check.
int32_t ScrReceiverCmd::InitSocket(int handle, bool noDispatcher) {
    {
        std::lock_guard<std::recursive_mutex> g(m_StateLock);
        m_nPlayState = Idle;
    }
    uint32_t now = Clock::Get().NowMs();
    m_dwLastRecvTick = now;
    m_dwLastCheckTick = now;
    return ProtocolBase::InitSocket(handle, noDispatcher);
}

// Yields an empty string when getpeername fails or the peer is not IPv4.
std::string ScrReceiverCmd::PeerAddress() const {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (getpeername(GetSocket(), reinterpret_cast<sockaddr*>(&sa), &len) != 0 || sa.sin_family != AF_INET)
        return std::string();
    return Ipv4ToString(sa.sin_addr.s_addr);
}

// Keeps characters 0..6, replaces characters 7..21 with the sender's IP and keeps everything from
// 22 on. For example, a 30-character address becomes its first 7 characters, the IP, then its last
// 8 characters. A 10-character address becomes its first 7 characters plus the IP.
std::string ScrReceiverCmd::SubstituteSenderAddress(const std::string& address, const std::string& senderIp) {
    // A short address keeps what it has instead of being read past its end.
    std::string out = address.substr(0, std::min<size_t>(7, address.size()));
    out += senderIp;
    if (address.size() > 22) out += address.substr(22);
    return out;
}

// ---- status acknowledgement and keep-alive ----

void ScrReceiverCmd::HandleRetVal(uint8_t code, int32_t result) {
    // Any result outside 0..255 sends nothing, including -1, which wraps to a large unsigned
    // value. This is how handlers that already answered with AckCommand avoid a second reply.
    if (static_cast<uint32_t>(result) > 255) return;
    // The answer code is the request code plus one; for example, login 0x84 is answered as 0x85
    // with the result byte.
    const uint8_t answer = static_cast<uint8_t>(code + 1);
    m_ReplyBuf[8] = answer;
    m_ReplyBuf[9] = static_cast<uint8_t>(result);
    LogAt(GetLog(), LOG_INFO, "==> HandleRetVal cmd:0x%02X ret:%d sock:%d", answer, result, GetSocket());
    int n = SendRaw(m_ReplyBuf, sizeof m_ReplyBuf);
    if (n < static_cast<int>(sizeof m_ReplyBuf))
        LogAt(GetLog(), LOG_WARN, "HandleRetVal fail: cmd:0x%02X ret:%d err:%d sock:%d", answer, result, errno,
              GetSocket());
}

// Returns the bytes consumed. A short read returns its count, an unknown keyword is consumed and
// ignored, and only a valid ping is answered.
int ScrReceiverCmd::OnCustCommand() {
    char keyword[4] = {};
    int n = RecvPayload(keyword, 4);
    if (n != 4) {
        LogAt(GetLog(), LOG_WARN, "OnCustCommand recv less len %d %d sock:%d", n, errno, GetSocket());
        return n;
    }
    if (memcmp(keyword, kAlivePing, 4) != 0) {
        LogAt(GetLog(), LOG_NOTICE, "OnCustCommand not ROCK sock:%d", GetSocket());
        return 4;
    }
    int sent = SendRaw(kAlivePong, 12);
    if (sent < 12) LogAt(GetLog(), LOG_WARN, "Reply ROLL fail: %d %d sock:%d", sent, errno, GetSocket());
    // Only a valid ping refreshes the alive tick here.
    RefreshAlive();
    return 4;
}

void ScrReceiverCmd::RefreshAlive() { m_dwLastRecvTick = Clock::Get().NowMs(); }

// The difference is taken as signed 32 bits, so it survives tick wrap. For example, last check
// 1000 and now 31000 give -30000, which is treated as a jump: the last-receive tick is reset and
// the peer counts as alive. A result follows only when checks come less than 25 s apart; a longer
// pause between calls always counts as a jump.
bool ScrReceiverCmd::IsPeerAlive() {
    const uint32_t now = Clock::Get().NowMs();
    const int64_t gap = static_cast<int32_t>(m_dwLastCheckTick.load() - now);
    if (std::llabs(gap) >= kTimeJumpMs) {
        LogAt(GetLog(), LOG_INFO, "System time change detected! before:%d after:%d",
              static_cast<int>(m_dwLastRecvTick.load()), static_cast<int>(now));
        m_dwLastRecvTick = now;
    }
    m_dwLastCheckTick = now;
    // With a 10 s timeout, 9999 ms since the last ping is still alive and 10000 ms is not.
    return static_cast<int32_t>(now - m_dwLastRecvTick.load()) < static_cast<int64_t>(m_nAliveTimeout.load()) * 1000;
}

// ---- readers ----

int ScrReceiverCmd::RecvFixed(Bytes& p, size_t n, const char* line) {
    LogAt(GetLog(), LOG_DEBUG, line, GetSocket());
    p.assign(n, 0);
    return RecvPayload(p.data(), n);
}

int ScrReceiverCmd::Recv1ByteData(Bytes& p) {
    p.assign(1, 0);
    int n = RecvPayload(p.data(), 1);
    LogAt(GetLog(), LOG_DEBUG, "Recv1ByteData 0x%02X sock:%d", p[0], GetSocket());
    return n;
}
int ScrReceiverCmd::Recv3ByteData(Bytes& p) { return RecvFixed(p, 3, "Recv3ByteData sock:%d"); }
int ScrReceiverCmd::Recv18ByteData(Bytes& p) { return RecvFixed(p, 18, "Recv18ByteData sock:%d"); }
int ScrReceiverCmd::Recv20ByteData(Bytes& p) { return RecvFixed(p, 20, "Recv20ByteData sock:%d"); }
int ScrReceiverCmd::Recv21ByteData(Bytes& p) { return RecvFixed(p, 21, "Recv21ByteData sock:%d"); }
int ScrReceiverCmd::Recv32ByteData(Bytes& p) { return RecvFixed(p, 32, "Recv32ByteData sock:%d"); }
int ScrReceiverCmd::Recv60ByteData(Bytes& p) { return RecvFixed(p, 60, "Recv60ByteData sock:%d"); }
int ScrReceiverCmd::RecvPlayVideoData(Bytes& p) { return RecvFixed(p, 260, "RecvPlayVideoData sock:%d"); }
int ScrReceiverCmd::RecvPlayAudioData(Bytes& p) { return RecvFixed(p, 292, "RecvPlayAudioData sock:%d"); }
int ScrReceiverCmd::RecvVideoPositionData(Bytes& p) { return RecvFixed(p, 12, "RecvVideoPositionData sock:%d"); }
int ScrReceiverCmd::RecvVideoDurationData(Bytes& p) { return RecvFixed(p, 28, "RecvVideoDurationData sock:%d"); }

// The first byte minus 10, taken modulo 256, is the count of bytes that follow. For example, 15
// means 5 more bytes, 10 means none and 5 wraps to 251. Returns the total read, or the failing
// read's result.
int ScrReceiverCmd::RecvUartDeviceData(Bytes& p) {
    LogAt(GetLog(), LOG_DEBUG, "RecvUartDeviceData sock:%d", GetSocket());
    p.assign(1, 0);
    int n = RecvPayload(p.data(), 1);
    if (n <= 0) return n;
    const size_t len = static_cast<uint8_t>(p[0] - 10);
    LogAt(GetLog(), LOG_DEBUG, "RecvUartDeviceData len:%d sock:%d", static_cast<int>(len), GetSocket());
    if (len == 0) return n;
    p.resize(1 + len, 0);
    int m = RecvPayload(p.data() + 1, len);
    return m <= 0 ? m : n + m;
}

// Header: [0] parameter, [1..2] little-endian name length. The name then follows, plus 4 trailing
// bytes; for example, a length of 5 reads 9 more bytes, 12 in all.
int ScrReceiverCmd::RecvStopVideoData(Bytes& p) {
    LogAt(GetLog(), LOG_DEBUG, "RecvStopVideoData sock:%d", GetSocket());
    p.assign(3, 0);
    int n = RecvPayload(p.data(), 3);
    if (n <= 0) return n;
    const size_t rest = wire::GetLE16(p.data() + 1) + 4u;
    p.resize(3 + rest, 0);
    int m = RecvPayload(p.data() + 3, rest);
    return m <= 0 ? m : n + m;
}

// Same 3-byte header as a stop, but with no trailing bytes; a zero length reads nothing more.
int ScrReceiverCmd::RecvPauseVideoData(Bytes& p) {
    LogAt(GetLog(), LOG_DEBUG, "RecvPauseVideoData sock:%d", GetSocket());
    p.assign(3, 0);
    int n = RecvPayload(p.data(), 3);
    if (n <= 0) return n;
    const size_t rest = wire::GetLE16(p.data() + 1);
    if (rest == 0) return n;
    p.resize(3 + rest, 0);
    int m = RecvPayload(p.data() + 3, rest);
    return m <= 0 ? m : n + m;
}

// Header of 11 bytes: [0] parameter, [1..4] little-endian position, [9..10] little-endian name
// length. CmdSeekVideo does not read bytes 5..8.
int ScrReceiverCmd::RecvSeekVideoData(Bytes& p) {
    LogAt(GetLog(), LOG_DEBUG, "RecvSeekVideoData sock:%d", GetSocket());
    p.assign(11, 0);
    int n = RecvPayload(p.data(), 11);
    if (n <= 0) return n;
    const size_t rest = wire::GetLE16(p.data() + 9);
    if (rest == 0) return n;
    p.resize(11 + rest, 0);
    int m = RecvPayload(p.data() + 11, rest);
    return m <= 0 ? m : n + m;
}

// Header of 32 bytes: big-endian id at 0 and body size at 4. The size is checked against
// kMaxForwardMessageSize before anything is allocated; an oversize message fails without its body
// being read.
int ScrReceiverCmd::RecvForwardMessageData(Bytes& p) {
    p.assign(32, 0);
    int n = RecvPayload(p.data(), 32);
    if (n <= 0) return n;
    const uint32_t size = wire::GetBE32(p.data() + 4);
    if (size > kMaxForwardMessageSize) {
        LogAt(GetLog(), LOG_ERROR, "RecvForwardMessageData size:%u over limit %u sock:%d", size,
              kMaxForwardMessageSize, GetSocket());
        return SetError(zverr::kOutOfMemory, std::to_string(size));
    }
    if (size == 0) return n;
    p.resize(32 + size, 0);
    int m = RecvPayload(p.data() + 32, size);
    return m <= 0 ? m : n + m;
}

int ScrReceiverCmd::Recv1ByteParam(Bytes&) {
    uint8_t b = 0;
    int n = RecvPayload(&b, 1);
    // The answer byte is stored only while a notice has set m_pAnswerParam; otherwise it is read
    // and dropped.
    if (n > 0 && m_pAnswerParam) *static_cast<uint8_t*>(m_pAnswerParam) = b;
    LogAt(GetLog(), LOG_DEBUG, "Recv1ByteParam 0x%02X sock:%d", b, GetSocket());
    return n;
}

// Header of 16 bytes with the big-endian reply size at 0. The body goes into the vector that
// ForwardMessage points m_pAnswerParam at, or into a scratch vector that is discarded.
int ScrReceiverCmd::RecvForwardMessageReplyParam(Bytes&) {
    uint8_t header[16] = {};
    int n = RecvPayload(header, sizeof header);
    if (n <= 0) return n;
    const uint32_t size = wire::GetBE32(header);
    if (size > kMaxForwardMessageSize) {
        LogAt(GetLog(), LOG_ERROR, "RecvForwardMessageReplyParam size:%u over limit %u sock:%d", size,
              kMaxForwardMessageSize, GetSocket());
        return SetError(zverr::kOutOfMemory, std::to_string(size));
    }
    Bytes scratch;
    Bytes* reply = m_pAnswerParam ? static_cast<Bytes*>(m_pAnswerParam) : &scratch;
    reply->assign(size, 0);
    LogAt(GetLog(), LOG_DEBUG, "RecvForwardMessageReplyParam size:%d", static_cast<int>(size));
    if (size == 0) return n;
    int m = RecvPayload(reply->data(), size);
    return m <= 0 ? m : n + m;
}

// ---- command handlers ----

int32_t ScrReceiverCmd::CmdUartDevice(const Bytes& p) {
    // Drops the count byte at p[0]; with one byte or none, data is empty.
    Bytes data(p.size() > 1 ? p.begin() + 1 : p.end(), p.end());
    LogAt(GetLog(), LOG_DEBUG, "OnUartDevice %d sock:%d", static_cast<int>(data.size()), GetSocket());
    OnUartDevice(data);
    return -1;
}

int32_t ScrReceiverCmd::CmdGetCapability(const Bytes&) {
    CapabilityRecord r;
    OnGetCapability(r);
    LogAt(GetLog(), LOG_DEBUG, "OnGetCapability cf:%d icf:%d cw:%d ch:%d icw:%d ich:%d sock:%d",
          static_cast<int>(r.cf), static_cast<int>(r.icf), r.cw, r.ch, r.icw, r.ich, GetSocket());
    // Colour format 12 defers to icf. For example, cf 16 with icf 24 gives a[4]=16, a[12]=24,
    // a[14]=16 and a[15]=1. cf 12 with icf 16 gives a[4]=16, a[14]=16 and a[15]=2.
    const uint32_t eff = r.cf == 12 ? r.icf : r.cf;
    const size_t n = std::min<size_t>(r.codecTypes.size(), 255);
    Bytes a(300 + n, 0);
    wire::PutBE16(&a[0], r.cw);
    wire::PutBE16(&a[2], r.ch);
    a[4] = eff == 16 ? 16 : 32;
    memcpy(&a[5], "565", 3);
    wire::PutBE16(&a[8], r.icw);
    wire::PutBE16(&a[10], r.ich);
    a[12] = r.icf == 16 ? 16 : 24;
    // Bit 0x80 of byte 13 and bit 0x08 of byte 16 are always set; bit 0x10 of byte 13 is never
    // set.
    a[13] = static_cast<uint8_t>((r.featureA ? 0x01 : 0) | (r.featureB ? 0x02 : 0) | (r.featureC ? 0x04 : 0) |
                                 (r.rateClass != 10 ? 0x08 : 0) | (r.audioAvailable ? 0x20 : 0) |
                                 (r.featureD ? 0x40 : 0) | 0x80);
    a[14] = eff == 16 ? 16 : 24;
    a[15] = r.cf == 12 ? 2 : 1;
    a[16] = static_cast<uint8_t>((r.featureE ? 0x01 : 0) | (r.rateClass == 20 ? 0x02 : 0) |
                                 (r.recvBufSize == 5242880 ? 0x04 : 0) | 0x08);
    a[17] = static_cast<uint8_t>(r.fps);
    a[37] = r.value50;
    a[38] = r.mediaByte;
    // The codec count at byte 41 is capped at 255, and the entries start at byte 42 of the 300+n
    // answer.
    a[41] = static_cast<uint8_t>(n);
    std::copy(r.codecTypes.begin(), r.codecTypes.begin() + static_cast<ptrdiff_t>(n), a.begin() + 42);
    AckCommand(0x81, "OnGetCapability", a);
    return -1;
}

int32_t ScrReceiverCmd::CmdGetStatus(const Bytes&) {
    LogAt(GetLog(), LOG_DEBUG, "OnGetStatus sock:%d", GetSocket());
    uint8_t out[2] = {0, 0};
    // The default hook reports two zero bytes.
    OnGetStatus(out);
    AckCommand(0x83, "OnGetStatus", Bytes{out[0], out[1]});
    return -1;
}

// The 60-byte payload gives the user name from offset 0 and the password from bytes 52..59, each
// cut at its first zero.
int32_t ScrReceiverCmd::CmdLogin(const Bytes& p) {
    // A user name without a zero byte runs on into the password bytes.
    return OnLogin(FieldText(p, 0, 60), FieldText(p, 52, 8));
}

// Pass-through handlers: each hook's result becomes the status reply.
int32_t ScrReceiverCmd::CmdStartPlayImage(const Bytes& p) { return OnStartPlayImage(p); }
int32_t ScrReceiverCmd::CmdStopPlayImage(const Bytes& p) { return OnStopPlayImage(p); }
int32_t ScrReceiverCmd::CmdStartPlayAckImage(const Bytes& p) { return OnStartPlayAckImage(p); }
int32_t ScrReceiverCmd::CmdClearScreen(const Bytes& p) { return OnClearScreen(p); }
int32_t ScrReceiverCmd::CmdSupervisorLogin(const Bytes& p) { return OnSupervisorLogin(p); }

int32_t ScrReceiverCmd::CmdCheckNCC(const Bytes&) {
    LogAt(GetLog(), LOG_DEBUG, "OnCheckNCC sock:%d", GetSocket());
    return OnCheckNCC();
}

int32_t ScrReceiverCmd::CmdSetPreBufTime(const Bytes& p) {
    // Milliseconds are big-endian at 0 and the flag is at 2; a short payload returns -1, so no
    // reply is sent.
    if (p.size() < 3) return -1;
    return OnSetPreBufTime(wire::GetBE16(p.data()), p[2] != 0);
}

int32_t ScrReceiverCmd::CmdGetAnnounce(const Bytes&) {
    LogAt(GetLog(), LOG_DEBUG, "OnGetAnnounce sock:%d", GetSocket());
    // A default-constructed record's bytes are filled in place by OnGetAnnounce, then converted to
    // the 128-byte reply layout.
    AnnounceRecord::Bytes record = AnnounceRecord().Snapshot();
    OnGetAnnounce(record.data());
    Bytes answer(ReplyDiscovery::kReplySize, 0);
    // The same bytes as the discovery reply.
    ReplyDiscovery::BuildReply(record.data(), answer.data());
    AckCommand(0x91, "OnGetAnnounce", answer);
    return -1;
}

int32_t ScrReceiverCmd::CmdUartFrontend(const Bytes& p) {
    // The sender expects its answer before the data is passed on.
    AckCommand(0x99, "OnUartFrontend", Bytes(32, 0));
    // p[0] is the count, capped at 30, and the data starts at offset 2. For example, p[0]=40 in a
    // 32-byte payload takes bytes 2..31. A payload shorter than 2+n is cut to what it holds.
    size_t n = p.empty() ? 0 : std::min<size_t>(p[0], 30);
    if (p.size() < 2 + n) n = p.size() > 2 ? p.size() - 2 : 0;
    LogAt(GetLog(), LOG_DEBUG, "OnUartFrontend %d sock:%d", static_cast<int>(n), GetSocket());
    OnUartFrontend(Bytes(p.begin() + 2, p.begin() + 2 + static_cast<ptrdiff_t>(n)));
    return -1;
}

int32_t ScrReceiverCmd::CmdTestPort(const Bytes& p) {
    // The port is big-endian in bytes 1..2; the answer is a zero byte followed by the low byte of
    // the hook's result.
    const uint16_t port = p.size() >= 3 ? wire::GetBE16(p.data() + 1) : 0;
    int32_t r = OnTestPort(port);
    AckCommand(0x9F, "OnTestPort", Bytes{0x00, static_cast<uint8_t>(r)});
    return -1;
}

int32_t ScrReceiverCmd::CmdPlayVideo(const Bytes& p) {
    // A short payload returns status 0. The address is the zero-terminated text in 256 bytes at
    // offset 4, with the peer's IP spliced in.
    if (p.size() < 260) return 0;
    return OnPlayVideo(p[0], p[1], SubstituteSenderAddress(FieldText(p, 4, 256), PeerAddress()));
}

int32_t ScrReceiverCmd::CmdPlayAudio(const Bytes& p) {
    // Big-endian parameter at 0, address at 4, flag at 260.
    if (p.size() < 292) return 0;
    return OnPlayAudio(wire::GetBE32(p.data()), SubstituteSenderAddress(FieldText(p, 4, 256), PeerAddress()),
                       p[260] != 0);
}

int32_t ScrReceiverCmd::CmdStopVideo(const Bytes& p) {
    const size_t n = LE16At(p, 1);
    // The 4 stop bytes follow the name directly; for example, a name length of 5 needs 12 bytes
    // and puts them at 8..11.
    if (p.size() < 3 + n + 4) return 0;
    const std::string name(reinterpret_cast<const char*>(p.data() + 3), n);
    return OnStopVideo(p[0], name, p.data() + 3 + n);
}

int32_t ScrReceiverCmd::CmdPauseVideo(const Bytes& p) {
    const size_t n = LE16At(p, 1);
    if (p.size() < 3 + n) return 0;
    return OnPauseVideo(p[0], std::string(reinterpret_cast<const char*>(p.data() + 3), n));
}

// An empty payload sets volume 0.
int32_t ScrReceiverCmd::CmdSetVideoVol(const Bytes& p) { return OnSetVideoVol(p.empty() ? 0 : p[0]); }

int32_t ScrReceiverCmd::CmdSeekVideo(const Bytes& p) {
    // The name length is at 9..10 and the name starts at 11; the position is little-endian at
    // 1..4.
    const size_t n = LE16At(p, 9);
    if (p.size() < 11 + n) return 0;
    return OnSeekVideo(p[0], static_cast<int32_t>(wire::GetLE32(p.data() + 1)),
                       std::string(reinterpret_cast<const char*>(p.data() + 11), n));
}

int32_t ScrReceiverCmd::CmdVideoPosition(const Bytes&) {
    int32_t v = OnVideoPosition();
    Bytes a(4, 0);
    // A negative value is sent as 0, as a big-endian word.
    wire::PutBE32(a.data(), static_cast<uint32_t>(v < 0 ? 0 : v));
    AckCommand(0xAD, "OnVideoPosition", a);
    return -1;
}

int32_t ScrReceiverCmd::CmdVideoDuration(const Bytes&) {
    int32_t v = OnVideoDuration();
    // Sixteen bytes, with the clamped duration in the first four.
    Bytes a(16, 0);
    wire::PutBE32(a.data(), static_cast<uint32_t>(v < 0 ? 0 : v));
    AckCommand(0xB9, "OnVideoDuration", a);
    return -1;
}

int32_t ScrReceiverCmd::CmdGetKey(const Bytes&) {
    int32_t key = 0;
    GetKey(key);
    LogAt(GetLog(), LOG_DEBUG, "OnGetKey pk:%d sock:%d", key, GetSocket());
    Bytes a(4, 0);
    // Little-endian, unlike the other numeric answers in this file.
    wire::PutLE32(a.data(), static_cast<uint32_t>(key));
    AckCommand(0xB3, "OnGetKey", a);
    return -1;
}

int32_t ScrReceiverCmd::CmdSetFrameBuffer(const Bytes& p) {
    if (p.size() < 21) return -1;
    uint16_t width = wire::GetBE16(p.data());
    uint16_t height = wire::GetBE16(p.data() + 2);
    const uint8_t depth = p[4];
    // p[5]==2 gives format 12 whatever the depth. Otherwise depth 15 or 16 gives 16, and any other
    // depth gives 24; for example, depth 8 gives 24.
    int32_t cf = p[5] == 2 ? 12 : depth < 15 ? 24 : depth <= 16 ? 16 : 24;
    // The hook may change width, height and format through its references, and the answer echoes
    // the values it leaves. A result outside 0..255 sends no answer.
    int32_t r = OnSetFrameBuffer(width, height, cf, (p[6] & 1) != 0, p[7]);
    if (static_cast<uint32_t>(r) <= 255) {
        Bytes a(21, 0);
        wire::PutBE16(&a[0], width);
        wire::PutBE16(&a[2], height);
        a[4] = cf == 12 ? depth : cf == 16 ? 16 : 24;
        a[5] = cf == 12 ? 2 : 1;
        a[6] = static_cast<uint8_t>(r);
        AckCommand(0xBB, "OnSetFrameBuffer", a);
    }
    return -1;
}

int32_t ScrReceiverCmd::CmdForwardMessage(const Bytes& p) {
    if (p.size() < 32) return -1;
    const uint32_t id = wire::GetBE32(p.data());
    const uint32_t size = wire::GetBE32(p.data() + 4);
    LogAt(GetLog(), LOG_DEBUG, "OnForwardMessageImpl id:%d size:%d", static_cast<int>(id), static_cast<int>(size));
    // The body starts after the 32-byte header; the reader has read exactly the declared size.
    Bytes data(p.begin() + 32, p.end());
    Bytes reply;
    OnForwardMessage(id, size, data, reply);
    // The reply is framed with a 16-byte header carrying its big-endian size at 0.
    Bytes a(16 + reply.size(), 0);
    wire::PutBE32(a.data(), static_cast<uint32_t>(reply.size()));
    if (!reply.empty()) memcpy(a.data() + 16, reply.data(), reply.size());
    AckCommand(0xC1, "OnForwardMessage", a);
    return -1;
}

int32_t ScrReceiverCmd::CmdKeyboardLed(const Bytes& p) {
    if (p.size() < 3) return -1;
    // p[1] is the key as a signed byte and p[2] the on flag; p[0] is not used.
    OnKeyboardLed(static_cast<int8_t>(p[1]), p[2] != 0);
    return -1;
}

// ---- default operations ----

void ScrReceiverCmd::OnGetStatus(uint8_t out[2]) {
    out[0] = 0;
    out[1] = 0;
}

// Default accepts every login with 1; the password is not logged.
int32_t ScrReceiverCmd::OnLogin(const std::string& user, const std::string&) {
    LogAt(GetLog(), LOG_DEBUG, "OnLogin %s %s sock:%d", user.c_str(), "xxxx", GetSocket());
    return 1;
}

int32_t ScrReceiverCmd::OnCheckNCC() { return 1; }

int32_t ScrReceiverCmd::OnSetPreBufTime(uint16_t ms, bool flag) {
    LogAt(GetLog(), LOG_DEBUG, "OnSetPreBufTime %d %d sock:%d", ms, flag ? 1 : 0, GetSocket());
    return 1;
}

// The sender's own start request also sets image play. Its split byte becomes the status answer.
int32_t ScrReceiverCmd::OnStartPlayImage(const Bytes& p) {
    std::lock_guard<std::recursive_mutex> g(m_StateLock);
    const uint8_t split = p.empty() ? 0 : p[0];
    LogAt(GetLog(), LOG_DEBUG, "OnStartPlayImage 0x%02X sock:%d", split, GetSocket());
    m_nPlayState = PlayingImage;
    ClearAwaitedAnswer(0x87);  // our own start notice crossed this request
    return split;
}

int32_t ScrReceiverCmd::OnStartPlayAckImage(const Bytes& p) {
    std::lock_guard<std::recursive_mutex> g(m_StateLock);
    const uint8_t split = p.empty() ? 0 : p[0];
    LogAt(GetLog(), LOG_DEBUG, "OnStartPlayAckImage 0x%02X sock:%d", split, GetSocket());
    m_nPlayState = PlayingImage;
    ClearAwaitedAnswer(0x87);
    return split;
}

int32_t ScrReceiverCmd::OnStopPlayImage(const Bytes& p) {
    std::lock_guard<std::recursive_mutex> g(m_StateLock);
    LogAt(GetLog(), LOG_DEBUG, "OnStopPlayImage 0x%02X sock:%d", p.empty() ? 0 : p[0], GetSocket());
    // Only image play goes back to Idle; a media state is left as it is.
    if (m_nPlayState == PlayingImage) m_nPlayState = Idle;
    ClearAwaitedAnswer(0x89);
    return 1;
}

// The default changes nothing and returns 0, so CmdSetFrameBuffer answers with the sender's own
// values and result 0.
int32_t ScrReceiverCmd::OnSetFrameBuffer(uint16_t& width, uint16_t& height, int32_t& colorFormat, bool scale,
                                         uint8_t cd) {
    LogAt(GetLog(), LOG_DEBUG, "OnSetFrameBuffer w:%d h:%d cf:%d scl:%d cd:%d sock:%d", width, height, colorFormat,
          scale ? 1 : 0, cd, GetSocket());
    return 0;
}

int32_t ScrReceiverCmd::OnClearScreen(const Bytes& p) {
    LogAt(GetLog(), LOG_DEBUG, "OnClearScreen 0x%02X sock:%d", p.empty() ? 0 : p[0], GetSocket());
    return 1;
}

void ScrReceiverCmd::GetKey(int32_t& key) { key = 0; }
void ScrReceiverCmd::OnUartDevice(const Bytes&) {}
void ScrReceiverCmd::OnUartFrontend(const Bytes&) {}
void ScrReceiverCmd::OnForwardMessage(uint32_t, uint32_t, const Bytes&, Bytes&) {}

int32_t ScrReceiverCmd::OnVideoPosition() {
    LogAt(GetLog(), LOG_DEBUG, "OnVideoPosition sock:%d", GetSocket());
    return 1;
}

int32_t ScrReceiverCmd::OnVideoDuration() {
    LogAt(GetLog(), LOG_DEBUG, "OnVideoDuration sock:%d", GetSocket());
    return 1;
}

int32_t ScrReceiverCmd::OnSupervisorLogin(const Bytes&) {
    LogAt(GetLog(), LOG_DEBUG, "OnSupervisorLogin pwd:%s sock:%d", "xxxx", GetSocket());
    return 1;
}

void ScrReceiverCmd::OnKeyboardLed(int8_t key, bool on) {
    LogAt(GetLog(), LOG_DEBUG, "OnKeyboardLed key:%d on:%d sock:%d", key, on ? 1 : 0, GetSocket());
}

int32_t ScrReceiverCmd::OnTestPort(uint16_t port) {
    LogAt(GetLog(), LOG_DEBUG, "OnTestPort 0x%02X sock:%d", port, GetSocket());
    return 1;
}

// Enters media play from any state.
int32_t ScrReceiverCmd::OnPlayVideo(uint8_t a, uint8_t b, const std::string& address) {
    std::lock_guard<std::recursive_mutex> g(m_StateLock);
    LogAt(GetLog(), LOG_DEBUG, "OnPlayVideo 0x%02X 0x%02X %s sock:%d", a, b, address.c_str(), GetSocket());
    m_nPlayState = PlayingMedia;
    return 1;
}

int32_t ScrReceiverCmd::OnPlayAudio(uint32_t param, const std::string& address, bool flag) {
    std::lock_guard<std::recursive_mutex> g(m_StateLock);
    LogAt(GetLog(), LOG_DEBUG, "OnPlayAudio %d %s %d sock:%d", static_cast<int>(param), address.c_str(), flag ? 1 : 0,
          GetSocket());
    m_nPlayState = PlayingMedia;
    return 1;
}

int32_t ScrReceiverCmd::OnStopVideo(uint8_t param, const std::string& name, const uint8_t s[4]) {
    std::lock_guard<std::recursive_mutex> g(m_StateLock);
    LogAt(GetLog(), LOG_DEBUG, "OnStopVideo 0x%02X %s 0x%02X 0x%02X 0x%02X 0x%02X sock:%d", param, name.c_str(), s[0],
          s[1], s[2], s[3], GetSocket());
    // Only a playing or paused media state goes to Idle.
    if (m_nPlayState == PlayingMedia || m_nPlayState == MediaPaused) m_nPlayState = Idle;
    return 1;
}

// Toggles between playing and paused; returns 0 when no media plays.
int32_t ScrReceiverCmd::OnPauseVideo(uint8_t param, const std::string& name) {
    std::lock_guard<std::recursive_mutex> g(m_StateLock);
    LogAt(GetLog(), LOG_DEBUG, "OnPauseVideo 0x%02X %s sock:%d", param, name.c_str(), GetSocket());
    if (m_nPlayState == PlayingMedia) {
        m_nPlayState = MediaPaused;
        return 1;
    }
    if (m_nPlayState == MediaPaused) {
        m_nPlayState = PlayingMedia;
        return 1;
    }
    return 0;
}

int32_t ScrReceiverCmd::OnSetVideoVol(uint8_t volume) {
    LogAt(GetLog(), LOG_DEBUG, "OnSetVideoVol 0x%02X sock:%d", volume, GetSocket());
    return 1;
}

int32_t ScrReceiverCmd::OnSeekVideo(uint8_t param, int32_t position, const std::string& name) {
    LogAt(GetLog(), LOG_DEBUG, "OnSeekVideo 0x%02X %d %s sock:%d", param, position, name.c_str(), GetSocket());
    return 1;
}

// ---- notices ----

int32_t ScrReceiverCmd::NoticeWithByteAnswer(uint8_t request, uint8_t answer, const char* name,
                                             const Bytes& payload, int timeoutSeconds, uint8_t initialAnswer) {
    // A second notice while one still waits fails at once with kReentry instead of blocking.
    std::unique_lock<std::mutex> one(m_NoticeLock, std::try_to_lock);
    if (!one.owns_lock()) return SetError(zverr::kReentry, "ProtocolBase::RequestCommand");
    // value starts as initialAnswer and is kept when no answer byte gets stored before
    // RequestCommand returns. m_pAnswerParam points at it only for the length of the call.
    uint8_t value = initialAnswer;
    m_pAnswerParam = &value;
    int32_t r = RequestCommand(request, answer, name, payload, true, timeoutSeconds);
    m_pAnswerParam = nullptr;
    if (r < 0) return GetErrorCode();
    SetError(value);
    return value;
}

// Already in image play returns 1 without sending anything. The state is set before the notice and
// stays set if the notice fails.
int32_t ScrReceiverCmd::StartPlayImage(uint8_t split) {
    {
        std::lock_guard<std::recursive_mutex> g(m_StateLock);
        LogAt(GetLog(), LOG_DEBUG, "StartPlayImage 0x%02X %d sock:%d", split, m_nPlayState.load(), GetSocket());
        if (m_nPlayState == PlayingImage) return SetError(1);
        m_nPlayState = PlayingImage;
    }
    // A crossing start request of the sender means it starts: count that as its answer.
    return NoticeWithByteAnswer(0x86, 0x87, "StartPlayImage", Bytes{split}, 10, split);
}

// Returns 1 without sending when no image plays. A missing answer byte counts as 1, and the wait
// is 7 s.
int32_t ScrReceiverCmd::StopPlayImage(uint8_t split) {
    {
        std::lock_guard<std::recursive_mutex> g(m_StateLock);
        LogAt(GetLog(), LOG_DEBUG, "StopPlayImage 0x%02X %d sock:%d", split, m_nPlayState.load(), GetSocket());
        if (m_nPlayState != PlayingImage) return SetError(1);
        m_nPlayState = Idle;
    }
    return NoticeWithByteAnswer(0x88, 0x89, "StopPlayImage", Bytes{split}, 7, 1);
}

int32_t ScrReceiverCmd::NoticeMediaStop(const uint8_t stopParam[4]) {
    {
        std::lock_guard<std::recursive_mutex> g(m_StateLock);
        LogAt(GetLog(), LOG_DEBUG, "NoticeMediaStop 0x%02X %d sock:%d", stopParam[0], m_nPlayState.load(),
              GetSocket());
        if (m_nPlayState != PlayingMedia && m_nPlayState != MediaPaused) return SetError(1);
        m_nPlayState = Idle;
    }
    // 263 zero bytes with the 4-byte stop parameter in the last four.
    Bytes payload(263, 0);
    memcpy(payload.data() + 259, stopParam, 4);
    return NoticeWithByteAnswer(0xA2, 0xA3, "NoticeMediaStop", payload, 7, 0);
}

int32_t ScrReceiverCmd::NoticeUartDevice(const Bytes& data) {
    LogAt(GetLog(), LOG_DEBUG, "NoticeUartDevice %d sock:%d", static_cast<int>(data.size()), GetSocket());
    // Above 255 bytes, the count says 255 and only the first 255 bytes are copied; the payload
    // keeps its full length, zero after them.
    const size_t n = std::min<size_t>(data.size(), 255);
    Bytes payload(1 + data.size(), 0);
    payload[0] = static_cast<uint8_t>(n);
    std::copy(data.begin(), data.begin() + static_cast<ptrdiff_t>(n), payload.begin() + 1);
    return RequestCommand(0x74, 0, "NoticeUartDevice", payload, true, 10);
}

int32_t ScrReceiverCmd::NoticeUartFrontend(const Bytes& data) {
    LogAt(GetLog(), LOG_DEBUG, "NoticeUartFrontend %d sock:%d", static_cast<int>(data.size()), GetSocket());
    // A 64-byte payload: count at 32 (at most 30), the byte 0xA0 at 33, and data from 34.
    const size_t n = std::min<size_t>(data.size(), 30);
    Bytes payload(64, 0);
    payload[32] = static_cast<uint8_t>(n);
    payload[33] = 0xA0;
    std::copy(data.begin(), data.begin() + static_cast<ptrdiff_t>(n), payload.begin() + 34);
    return RequestCommand(0x96, 0, "NoticeUartFrontend", payload, true, 10);
}

int32_t ScrReceiverCmd::SendStringInput(uint16_t code, uint16_t length, const uint8_t* text) {
    LogAt(GetLog(), LOG_DEBUG, "SendStringInput sock:%d", GetSocket());
    // Header of 16 bytes: big-endian code at 0 and length at 2, with the text from 16.
    Bytes payload(16 + length, 0);
    wire::PutBE16(payload.data(), code);
    wire::PutBE16(payload.data() + 2, length);
    if (text && length) memcpy(payload.data() + 16, text, length);
    return RequestCommand(0xF5, 0, "StringInput", payload, true, 10);
}

int32_t ScrReceiverCmd::NoticeEvent(uint8_t eventCode) {
    LogAt(GetLog(), LOG_DEBUG, "NoticeEvent 0x%02X sock:%d", eventCode, GetSocket());
    // Answered by 0x9B; a missing answer byte counts as 0.
    return NoticeWithByteAnswer(0x9A, 0x9B, "NoticeEvent", Bytes{eventCode}, 10, 0);
}

int32_t ScrReceiverCmd::ForwardMessage(uint32_t id, uint32_t size, const uint8_t* data, Bytes& reply) {
    LogAt(GetLog(), LOG_DEBUG, "ForwardMessage: id:%d, size:%d sock:%d", static_cast<int>(id), static_cast<int>(size),
          GetSocket());
    // Shares the notice lock, so it cannot overlap a waiting notice.
    std::unique_lock<std::mutex> one(m_NoticeLock, std::try_to_lock);
    if (!one.owns_lock()) return SetError(zverr::kReentry, "ProtocolBase::RequestCommand");
    // A null data pointer still sends the given size in the header but no body.
    Bytes payload(32 + (data ? size : 0), 0);
    wire::PutBE32(payload.data(), id);
    wire::PutBE32(payload.data() + 4, size);
    if (data && size) memcpy(payload.data() + 32, data, size);
    // RecvForwardMessageReplyParam fills reply through this pointer while RequestCommand waits up
    // to 15 s.
    m_pAnswerParam = &reply;
    int32_t r = RequestCommand(0xC0, 0xC1, "ForwardMessage", payload, true, 15);
    m_pAnswerParam = nullptr;
    return r;
}
