/*
 * Runs the sender's side of a command connection on top of ProtocolBase. The constructor registers
 * a reader for each answer code the sender waits for, and a reader plus a handler for each request
 * the receiver can send. The public requests go through Request: it empties the shared answer
 * slot, sends the command, then copies what the answer reader stored there under m_answerLock. A
 * keep-alive thread sends the 12-byte ping on a timer. OnCustCommand answers pings, counts pongs
 * and refreshes the last-receive time that IsPeerAlive checks. HandleRetVal turns a handler result
 * from 0 to 255 into a one-byte answer and drops any other.
 */
#include "sender/SenderSession.h"

#include <chrono>
#include <cstring>

#include "common/Clock.h"
#include "common/ErrorCodes.h"
#include "common/Wire.h"

namespace {
const uint8_t kCmdPrefix[8] = {'w', 'p', 'p', 'c', 'm', 'd', 0, 0};
const char kPing[] = "wppaliveROCK";
const char kPong[] = "wppaliveROLL";
}  // namespace

// Answer codes get only a reader, because Request collects their bytes from m_answer. Request
// codes get a reader that parses the payload and a handler whose return value decides the reply.
SenderSession::SenderSession() {
    // Answers this sender waits for.
    for (uint8_t code : {0x85, 0x87, 0x89, 0x8B, 0x8D, 0x8F, 0xB1}) SetReader(code, &SenderSession::Recv1Answer);
    SetReader(0x81, &SenderSession::RecvCapabilityAnswer);
    SetReader(0x83, &SenderSession::Recv2Answer);
    SetReader(0x91, &SenderSession::Recv128Answer);
    SetReader(0xB3, &SenderSession::Recv4Answer);
    SetReader(0xBB, &SenderSession::Recv21Answer);

    // Requests of the receiver.
    SetReader(0x86, &SenderSession::Recv1);
    SetHandler(0x86, &SenderSession::CmdStartPlayImage);
    SetReader(0x88, &SenderSession::Recv1);
    SetHandler(0x88, &SenderSession::CmdStopPlayImage);
    SetReader(0x9A, &SenderSession::Recv1);
    SetHandler(0x9A, &SenderSession::CmdAnswerOne);
    SetReader(0xA2, &SenderSession::Recv263);
    SetHandler(0xA2, &SenderSession::CmdAnswerOne);
    SetReader(0x74, &SenderSession::RecvUartDevice);
    SetHandler(0x74, &SenderSession::CmdIgnore);
    SetReader(0x96, &SenderSession::Recv64);
    SetHandler(0x96, &SenderSession::CmdIgnore);
    SetReader(0xF5, &SenderSession::RecvStringInput);
    SetHandler(0xF5, &SenderSession::CmdIgnore);
    SetReader(0xC0, &SenderSession::RecvForwardMessage);
    SetHandler(0xC0, &SenderSession::CmdForwardMessage);
    SetReader(0xF2, &SenderSession::RecvMouseCode);
    SetHandler(0xF2, &SenderSession::CmdMouseCode);
    SetReader(0xF1, &SenderSession::RecvKeyboardCode);
    SetHandler(0xF1, &SenderSession::CmdKeyboardCode);

    // The prefix table and the custom prefix are set last, once every code has its reader.
    SetCmdPrefix(kCmdPrefix, sizeof kCmdPrefix);
    SetCustCmdPrefix("wppalive");
}

// Close runs first, so the keep-alive thread is stopped before the engine is shut down.
SenderSession::~SenderSession() {
    Close();
    ShutdownEngine();
}

// The flags and the last-receive time are reset on every connect. Without that, a stop or loss
// from an earlier connection would still show, and a stale m_nLastRecv would make IsPeerAlive fail
// at once.
int32_t SenderSession::Connect(const std::string& host, const std::vector<uint16_t>& ports, int timeoutSeconds) {
    m_bStopRequested = false;
    m_bLost = false;
    m_nLastRecv = Clock::Get().NowMs();
    return OpenConnect(host, ports, false, timeoutSeconds);
}

// The stop flag is set under m_aliveLock and the thread is woken before its object is released.
// The loop then sees the flag at its next check instead of sleeping out its 30 ms wait. The
// connection is closed only after that.
void SenderSession::Close() {
    {
        std::lock_guard<std::mutex> g(m_aliveLock);
        m_bAliveStop = true;
    }
    m_aliveCond.notify_all();
    m_pAliveThread.reset();
    CloseConnect();
}

// On a read of at least one byte, p is cut to the bytes actually read and copied into m_answer,
// where Request picks it up. Zero or negative results leave m_answer untouched.
int SenderSession::ReadAnswer(Bytes& p, size_t n) {
    p.assign(n, 0);
    int r = RecvPayload(p.data(), n);
    if (r > 0) {
        p.resize(static_cast<size_t>(r));
        std::lock_guard<std::mutex> g(m_answerLock);
        m_answer = p;
    }
    return r;
}

// Appends to p instead of replacing it, so a header and its variable body end up in one buffer. n
// of 0 returns 1 without reading, so callers see success. A short read trims p to what arrived.
int SenderSession::ReadMore(Bytes& p, size_t n) {
    if (n == 0) return 1;
    size_t at = p.size();
    p.resize(at + n);
    int r = RecvPayload(p.data() + at, n);
    if (r <= 0) return r;
    if (static_cast<size_t>(r) < n) p.resize(at + static_cast<size_t>(r));
    return r;
}

// A full capability answer is 42 fixed bytes, then as many codec bytes as byte 41 says, then 258
// more. With a count of 3 it is 42 + 3 + 258 = 303 bytes. A short first read keeps only the bytes
// that came, and the follow-up read is skipped.
int SenderSession::RecvCapabilityAnswer(Bytes& p) {
    p.assign(42, 0);
    int r = RecvPayload(p.data(), 42);
    if (r <= 0) return r;
    if (r == 42) {
        // Byte 41 counts the codec entries; 258 zero bytes follow them.
        r = ReadMore(p, size_t(p[41]) + 258);
        if (r <= 0) return r;
    } else {
        p.resize(static_cast<size_t>(r));
    }
    std::lock_guard<std::mutex> g(m_answerLock);
    m_answer = p;
    // Returns the total size, not the size of the last read, so the caller sees the whole answer
    // length.
    return static_cast<int>(p.size());
}

// Unlike ReadAnswer, this does not touch m_answer, so a request arriving from the receiver cannot
// replace an answer that Request is waiting for.
int SenderSession::ReadFixed(Bytes& p, size_t n) {
    p.assign(n, 0);
    int r = RecvPayload(p.data(), n);
    return r;
}

// One length byte, then that many bytes. A first byte of 5 gives a 6-byte payload.
int SenderSession::RecvUartDevice(Bytes& p) {
    p.clear();
    int r = ReadMore(p, 1);
    if (r <= 0) return r;
    r = ReadMore(p, p[0]);
    return r <= 0 ? r : static_cast<int>(p.size());
}

// A 16-byte header whose big-endian 16-bit value at offset 2 is the length of the body that
// follows. A short header is returned as it is, without reading a body.
int SenderSession::RecvStringInput(Bytes& p) {
    p.clear();
    int r = ReadMore(p, 16);
    if (r <= 0 || p.size() < 16) return r;
    r = ReadMore(p, wire::GetBE16(p.data() + 2));
    return r <= 0 ? r : static_cast<int>(p.size());
}

// A 32-byte header carries the body length as a big-endian 32-bit value at offset 4. The length is
// checked against kMaxForwardSize (16 MiB) before p is resized to hold it.
int SenderSession::RecvForwardMessage(Bytes& p) {
    p.clear();
    int r = ReadMore(p, 32);
    if (r <= 0 || p.size() < 32) return r;
    uint32_t size = wire::GetBE32(p.data() + 4);
    // A size beyond any real message is a broken stream, not an allocation.
    if (size > kMaxForwardSize) return -1;
    r = ReadMore(p, size);
    return r <= 0 ? r : static_cast<int>(p.size());
}

// Clears m_answer before sending, so an answer left from an earlier request cannot be taken for
// this one. If the answer stored by the reader is shorter than expect, including none at all, this
// returns the timeout error naming the request and kRequestTimeoutS seconds.
int32_t SenderSession::Request(uint8_t request, uint8_t answer, const char* name, const Bytes& payload, size_t expect,
                               Bytes& out) {
    {
        std::lock_guard<std::mutex> g(m_answerLock);
        m_answer.clear();
    }
    int32_t r = RequestCommand(request, answer, name, payload, false, kRequestTimeoutS);
    if (r < 0) return r;
    {
        std::lock_guard<std::mutex> g(m_answerLock);
        out = m_answer;
    }
    if (out.size() < expect) return SetError(zverr::kResponseTimeout, name, std::to_string(kRequestTimeoutS));
    return 0;
}

// The announce answer must be at least DiscoveryReply::kSize bytes, and a Parse failure becomes an
// init-object error.
int32_t SenderSession::GetAnnounce(DiscoveryReply& out) {
    Bytes a;
    int32_t r = Request(0x90, 0x91, "GetAnnounce", {}, DiscoveryReply::kSize, a);
    if (r < 0) return r;
    if (!out.Parse(a.data(), a.size())) return SetError(zverr::kInitObject, "GetAnnounce");
    return 0;
}

// Asking for at least 300 bytes is exactly the smallest full answer, 42 + 0 codecs + 258. Fields
// are big-endian. The codec count at byte 41 is capped by the bytes actually present after offset
// 42.
int32_t SenderSession::GetCapability(Capability& out) {
    Bytes a;
    int32_t r = Request(0x80, 0x81, "GetCapability", {}, 300, a);
    if (r < 0) return r;
    out.width = wire::GetBE16(a.data());
    out.height = wire::GetBE16(a.data() + 2);
    out.depth = a[4];
    out.fps = a[17];
    out.codecs.assign(a.begin() + 42, a.begin() + 42 + std::min<size_t>(a[41], a.size() - 42));
    return 0;
}

// The payload is 60 zero bytes. The user name fills at most bytes 0 to 50, so byte 51 is always
// zero, and the password takes at most 8 bytes from offset 52.
int32_t SenderSession::Login(const std::string& user, const std::string& password, uint8_t& result) {
    LogAt(GetLog(), LOG_INFO, "Login %s %s sock:%d", user.c_str(), "xxxx", GetSocket());
    Bytes p(60, 0);
    std::memcpy(p.data(), user.data(), std::min<size_t>(user.size(), 51));
    std::memcpy(p.data() + 52, password.data(), std::min<size_t>(password.size(), 8));
    Bytes a;
    int32_t r = Request(0x84, 0x85, "Login", p, 1, a);
    if (r < 0) return r;
    result = a[0];
    return 0;
}

// The key is read little-endian, unlike the big-endian fields of the other answers.
int32_t SenderSession::GetKey(int32_t& pk) {
    Bytes a;
    int32_t r = Request(0xB2, 0xB3, "GetKey", {}, 4, a);
    if (r < 0) return r;
    pk = static_cast<int32_t>(wire::GetLE32(a.data()));
    return 0;
}

// 18-byte payload: the big-endian millisecond value at offset 0 and the hold flag at offset 2, the
// rest zero.
int32_t SenderSession::SetPreBufTime(uint16_t ms, bool hold, uint8_t& result) {
    Bytes p(18, 0);
    wire::PutBE16(p.data(), ms);
    p[2] = hold ? 1 : 0;
    Bytes a;
    int32_t r = Request(0x8E, 0x8F, "SetPreBufTime", p, 1, a);
    if (r < 0) return r;
    result = a[0];
    return 0;
}

// The ack variant uses its own request and answer codes, and the payload is the single split byte.
int32_t SenderSession::StartPlay(uint8_t split, bool ack, uint8_t& granted) {
    Bytes a;
    int32_t r = ack ? Request(0x8C, 0x8D, "StartPlayAckImage", {split}, 1, a)
                    : Request(0x86, 0x87, "StartPlayImage", {split}, 1, a);
    if (r < 0) return r;
    granted = a[0];
    // A granted start clears the stop flag, so a later stop request from the receiver can be seen
    // again through StopPlayRequested.
    if (granted != 0) m_bStopRequested = false;
    return 0;
}

// Width and height go out big-endian at offsets 0 and 2, depth at 4 and a 1 at 5, padded to 21
// bytes. The answer must be a full 21 bytes, and the first seven are read back in the same layout.
int32_t SenderSession::SetFrameBuffer(uint16_t width, uint16_t height, uint8_t depth, FrameBufferAnswer& out) {
    Bytes p(21, 0);
    wire::PutBE16(p.data(), width);
    wire::PutBE16(p.data() + 2, height);
    p[4] = depth;
    p[5] = 1;
    Bytes a;
    int32_t r = Request(0xBA, 0xBB, "SetFrameBuffer", p, 21, a);
    if (r < 0) return r;
    out.width = wire::GetBE16(a.data());
    out.height = wire::GetBE16(a.data() + 2);
    out.depth = a[4];
    out.selector = a[5];
    out.result = a[6];
    return 0;
}

int32_t SenderSession::StopPlay(uint8_t split, uint8_t& result) {
    Bytes a;
    int32_t r = Request(0x88, 0x89, "StopPlayImage", {split}, 1, a);
    if (r < 0) return r;
    result = a[0];
    return 0;
}

// A period of 0 falls back to kAlivePeriodMs. Any earlier thread object is released before a new
// thread is started on this session.
void SenderSession::StartKeepAlive(uint32_t periodMs) {
    {
        std::lock_guard<std::mutex> g(m_aliveLock);
        m_bAliveStop = false;
        m_nAlivePeriodMs = periodMs > 0 ? periodMs : kAlivePeriodMs;
    }
    m_pAliveThread.reset();
    m_pAliveThread = WorkerThread::Start(this, &SenderSession::KeepAliveThread);
}

// Wakes every 30 ms, or when Close notifies, and sends a ping once at least m_nAlivePeriodMs has
// passed since the last one. The unsigned subtraction stays correct when the millisecond clock
// wraps. With a 5000 ms period, the first ping goes out on the first wake after 5000 ms. No ping
// is sent while disconnected, but the timer still restarts.
void SenderSession::KeepAliveThread() {
    Clock& clock = Clock::Get();
    uint32_t last = clock.NowMs();
    std::unique_lock<std::mutex> lk(m_aliveLock);
    while (!m_bAliveStop) {
        m_aliveCond.wait_for(lk, std::chrono::milliseconds(30));
        if (m_bAliveStop) break;
        uint32_t now = clock.NowMs();
        if (now - last < m_nAlivePeriodMs) continue;
        last = now;
        if (!IsConnected()) continue;
        // The lock is released around the send, so Close can set the stop flag without waiting for
        // a slow socket write.
        lk.unlock();
        LogAt(GetLog(), LOG_DEBUG, "==> ROCK sock:%d", GetSocket());
        if (SendRaw(kPing, 12) < 12) LogAt(GetLog(), LOG_WARN, "Send ROCK fail: %d sock:%d", errno, GetSocket());
        lk.lock();
    }
}

// Reads the four keyword bytes that follow the custom prefix, which make up a 12-byte ping or
// pong. A short read is logged and its count returned. Any complete keyword, even an unknown one,
// counts as traffic and refreshes the alive time.
int SenderSession::OnCustCommand() {
    char word[4];
    int n = RecvPayload(word, 4);
    if (n != 4) {
        LogAt(GetLog(), LOG_WARN, "OnCustCommand recv less len %d sock:%d", n, GetSocket());
        return n;
    }
    if (std::memcmp(word, "ROLL", 4) == 0) {
        ++m_nPongs;
    } else if (std::memcmp(word, "ROCK", 4) == 0) {
        // A peer that pings us gets the same answer the receiver gives.
        if (SendRaw(kPong, 12) < 12) LogAt(GetLog(), LOG_WARN, "Reply ROLL fail: %d sock:%d", errno, GetSocket());
    } else {
        LogAt(GetLog(), LOG_NOTICE, "OnCustCommand unknown keyword sock:%d", GetSocket());
    }
    RefreshAlive();
    return 4;
}

void SenderSession::RefreshAlive() { m_nLastRecv = Clock::Get().NowMs(); }

// The unsigned difference handles clock wrap. With the last receive at 1000 ms, the current time
// at 31500 and a 30000 ms timeout, 30500 is not below 30000, so the peer counts as gone and
// kRollTimeout is set.
bool SenderSession::IsPeerAlive() {
    if (Clock::Get().NowMs() - m_nLastRecv.load() < m_nAliveTimeoutMs.load()) return true;
    SetError(zverr::kRollTimeout);
    return false;
}

// The lost flag is set before the base class handles the close, so a reader of ConnectionLost sees
// it by the time the close is processed.
void SenderSession::OnConnectClose() {
    m_bLost = true;
    ProtocolBase::OnConnectClose();
}

// A negative result cast to unsigned exceeds 255, so handlers return -1 to send nothing. Otherwise
// the answer code is the request code plus one, so 0x86 is answered with 0x87, and the result is
// its single byte. An AckCommand return below 10 is logged as a failed send.
void SenderSession::HandleRetVal(uint8_t code, int32_t result) {
    if (static_cast<uint32_t>(result) > 255) return;
    LogAt(GetLog(), LOG_INFO, "==> HandleRetVal cmd:0x%02X ret:%d sock:%d", code + 1, result, GetSocket());
    const Bytes b{static_cast<uint8_t>(result)};
    if (AckCommand(static_cast<uint8_t>(code + 1), "HandleRetVal", b) < 10)
        LogAt(GetLog(), LOG_WARN, "HandleRetVal fail: cmd:0x%02X ret:%d err:%d sock:%d", code + 1, result, errno,
              GetSocket());
}

void SenderSession::OnStopRequested(uint8_t split) { m_bStopRequested = true; }

// An empty payload stands for split 0x80. The split returned by OnStartRequested becomes the
// one-byte answer.
int32_t SenderSession::CmdStartPlayImage(const Bytes& p) {
    LogAt(GetLog(), LOG_INFO, "<== StartPlayImage 0x%02X sock:%d", p.empty() ? 0 : p[0], GetSocket());
    return OnStartRequested(p.empty() ? 0x80 : p[0]);
}

// Always answers 1 after recording the stop request.
int32_t SenderSession::CmdStopPlayImage(const Bytes& p) {
    LogAt(GetLog(), LOG_INFO, "<== StopPlayImage 0x%02X sock:%d", p.empty() ? 0 : p[0], GetSocket());
    OnStopRequested(p.empty() ? 0x80 : p[0]);
    return 1;
}

int32_t SenderSession::CmdAnswerOne(const Bytes&) { return 1; }

// Returns -1, so the parsed request gets no reply.
int32_t SenderSession::CmdIgnore(const Bytes& p) {
    LogAt(GetLog(), LOG_DEBUG, "ignored request len:%d sock:%d", static_cast<int>(p.size()), GetSocket());
    return -1;
}

// Sends its own 0xC1 answer of 16 zero bytes and returns -1, so HandleRetVal does not send a
// second one.
int32_t SenderSession::CmdForwardMessage(const Bytes&) {
    // Nothing is forwarded to this sender's applications: an empty reply.
    AckCommand(0xC1, "ForwardMessage", Bytes(16, 0));
    return -1;
}

// Each sink gets a pointer to the 4-byte report at the start of the payload. Shorter payloads are
// dropped. No reply is sent.
int32_t SenderSession::CmdMouseCode(const Bytes& p) {
    if (p.size() >= 4)
        for (InputSink* s : m_sinks) s->OnMouseReport(p.data());
    return -1;
}

// The 16-byte event holds little-endian type, code and value at offsets 8, 10 and 12, passed to
// every sink in registration order. No reply is sent.
int32_t SenderSession::CmdKeyboardCode(const Bytes& p) {
    if (p.size() >= 16) {
        uint16_t type = wire::GetLE16(p.data() + 8);
        uint16_t code = wire::GetLE16(p.data() + 10);
        int32_t value = static_cast<int32_t>(wire::GetLE32(p.data() + 12));
        for (InputSink* s : m_sinks) s->OnInputEvent(type, code, value);
    }
    return -1;
}
