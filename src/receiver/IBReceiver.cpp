/*
 * Receives image blocks from a TCP socket and hands them, in arrival order, to the OnIBArrive
 * hook. Init sends a greeting, optionally checks the peer's sender key, then starts NetThread and
 * DispatchThread in a thread group. NetThread finds each block's prefix and checks its header. It
 * then takes a FIFO area, receives the payload and any trailer into it, and queues the descriptor.
 * DispatchThread pops descriptors under m_queueLock, calls the hooks and gives each area back, so
 * FIFO areas are released in the order they were taken. Close stops and joins both threads. A
 * stream that ends by itself is closed from a detached closer thread, and a generation counter and
 * a closer count keep that thread from outliving the object.
 */
#include "receiver/IBReceiver.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "common/Clock.h"
#include "common/ErrorCodes.h"
#include "common/LogContext.h"
#include "common/Wire.h"

namespace {
// Header, payload and trailer are received with MSG_WAITALL: the kernel waits
// for the whole count (up to the socket time-out, or until Close shuts the
// socket down), so a block that arrives in pieces costs no 5 ms retry sleeps.
constexpr char kMagic[] = "ZELVOIB";
// Number of prefix bytes compared, without the string's terminator.
constexpr size_t kMagicSize = 7;
// Sender-key records start with these 8 bytes; the key follows at offset 8 as a little-endian
// 32-bit value.
constexpr char kSenderId[] = "SenderId";
// Header bytes 38 to 41 hold this mark when a trailer follows the payload.
constexpr char kTailMark[] = "VIVA";
// Trailer bytes 36 to 41 must hold this end mark.
constexpr char kTail[] = "IBTAIL";
// Slice for readiness waits, for the pause after a short prefix and for SleepWhileRunning; it
// bounds how late these waits notice Close.
constexpr uint32_t kPollMs = 30;
// Delays are smoothed only while more than this many descriptors wait.
constexpr size_t kSmoothMinQueue = 5;
// A queued delay above this many ms, or any multi-fragment frame in the queue, leaves the delays
// as they are.
constexpr uint32_t kSmoothMaxDelay = 100;

// Splits ms into seconds and microseconds: 2500 gives 2 s and 500000 us.
int SetTimeout(int fd, int option, uint32_t ms) {
    timeval tv{};
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    return setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

// Callers zero errno before the call, so a nonzero value was set by it; fallback covers a failure
// that set none, such as a short send reported as EPIPE.
int LastErrno(int fallback) { return errno != 0 ? errno : fallback; }
}  // namespace

IBReceiver::IBReceiver() = default;

IBReceiver::~IBReceiver() { Shutdown(); }

// Close joins the stream threads first, so no new closer can start afterwards. Bumping the
// generation then turns any closer already started into a no-op, and the wait keeps the object
// alive until each closer has dropped its last lock.
void IBReceiver::Shutdown() {
    Close();
    {
        std::lock_guard<std::recursive_mutex> g(m_initLock);
        // A closer still in flight must not call a hook of an object being destroyed.
        ++m_nGeneration;
    }
    std::unique_lock<std::mutex> lk(m_closerLock);
    m_closerDone.wait(lk, [this] { return m_nClosers == 0; });
}

void IBReceiver::SetAckMode(uint8_t on) {
    LogAt(GetLog(), LOG_DEBUG, "SetAckMode %d sock:%d", int(on), m_nSock.load());
    m_bAckMode = on;
}

void IBReceiver::SetPrimaryKey(int32_t pk) {
    LogAt(GetLog(), LOG_DEBUG, "SetPrimaryKey %d sock:%d", pk, m_nSock.load());
    m_nPk = pk;
}

int32_t IBReceiver::GetPrimaryKey() { return m_nPk.load(); }

bool IBReceiver::IsConnected() { return m_nSock.load() >= 0; }

// fresh applies the connection options once, at Init. Time-outs are set on each call: first the
// init time-out for the handshake, then the stream time-out. Failures are only logged.
void IBReceiver::SetSocketOptions(int fd, uint32_t timeoutMs, bool fresh) {
    int on = 1;
    if (fresh) {
        if (setsockopt(fd, SOL_SOCKET, SO_OOBINLINE, &on, sizeof on) != 0)
            LogAt(GetLog(), LOG_WARN, "InitSocket setsockopt(SO_OOBINLINE) failed %d", errno);
        if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0)
            LogAt(GetLog(), LOG_WARN, "InitSocket setsockopt(TCP_NODELAY) failed %d", errno);
    }
    if (SetTimeout(fd, SO_SNDTIMEO, timeoutMs) != 0)
        LogAt(GetLog(), LOG_WARN, "InitSocket setsockopt(SO_SNDTIMEO) failed %d", errno);
    if (SetTimeout(fd, SO_RCVTIMEO, timeoutMs) != 0)
        LogAt(GetLog(), LOG_WARN, "InitSocket setsockopt(SO_RCVTIMEO) failed %d", errno);
}

// detail names the handshake step that failed.
int32_t IBReceiver::FailInit(const char* detail) {
    Close();
    return SetError(zverr::kInitObject, detail);
}

// m_initLock is recursive because Close, called here and from FailInit, takes it again. The
// generation bump makes any closer left from the previous stream skip its OnConnectClose.
int32_t IBReceiver::Init(int sock, uint8_t* base, uint32_t size) {
    std::lock_guard<std::recursive_mutex> g(m_initLock);
    LogAt(GetLog(), LOG_DEBUG, "Init pk:%d sock:%d", m_nPk.load(), sock);
    Close();
    ++m_nGeneration;
    m_sock.Adopt(sock);
    m_nSock = sock;
    m_fifo.Reset(base, size);
    SetSocketOptions(sock, kInitTimeoutMs, true);

    // The greeting goes out whatever the acknowledgement mode.
    uint8_t greeting[kAckSize];
    std::memcpy(greeting, "wppib\0\0\x10", 8);
    wire::PutBE32(greeting + 8, 0);
    errno = 0;
    // A short send reports the negated errno, or EPIPE when none was set, and leaves the receiver
    // closed.
    if (m_sock.SendAll(greeting, kAckSize) < int(kAckSize)) {
        int err = LastErrno(EPIPE);
        Close();
        return SetError(-err);
    }

    int32_t pk = m_nPk.load();
    // With a primary key set, the first record must be a sender-key record carrying that key or
    // the start of a block. Anything else fails Init, as does receiving fewer bytes than a
    // sender-key record within the init time-out.
    if (pk != 0) {
        uint8_t rec[kSenderIdSize];
        if (m_sock.RecvAll(rec, kSenderIdSize, MSG_PEEK, nullptr, kInitTimeoutMs) < int(kSenderIdSize))
            return FailInit("SenderKey2");
        if (std::memcmp(rec, kSenderId, 8) == 0) {
            if (m_sock.RecvAll(rec, kSenderIdSize, 0, nullptr, kInitTimeoutMs) < int(kSenderIdSize))
                return FailInit("SenderId1");
            if (int32_t(wire::GetLE32(rec + 8)) != pk) return FailInit("SenderId2");
        } else if (std::memcmp(rec, kMagic, kMagicSize) != 0) {
            return FailInit("SenderKey1");
        }
        // A stream that starts with a block keeps the peeked bytes for NetThread.
    }

    // From here the stream time-out applies to every receive and send.
    SetSocketOptions(sock, kStreamTimeoutMs, false);
    // Both flags are set before the threads start, because each thread loop runs only while
    // m_bRunning holds.
    m_bRunning = true;
    m_bActive = true;

    // Any failure from here closes, which joins the threads already started, and reports which
    // object could not be created.
    try {
        m_pThreadGroup = std::make_unique<ThreadGroup>();
    } catch (...) {
        Close();
        return SetError(zverr::kCreateObject, "m_pThreadGroup");
    }
    try {
        m_pThreadGroup->CreateThread(this, &IBReceiver::NetThread);
    } catch (...) {
        Close();
        return SetError(zverr::kCreateObject, "NetThread");
    }
    try {
        m_pThreadGroup->CreateThread(this, &IBReceiver::DispatchThread);
    } catch (...) {
        Close();
        return SetError(zverr::kCreateObject, "DispatchThread");
    }
    return SetError(0);
}

// Joins both stream threads, so those threads hand closing to StartCloser instead of calling this.
// Clearing m_bRunning and waking both signals before taking m_initLock lets a thread that waits
// for a block or for FIFO room see the stop at once.
void IBReceiver::Close() {
    LogAt(GetLog(), LOG_DEBUG, "Close %d sock:%d", int(m_bRunning.load()), m_nSock.load());
    m_bRunning = false;
    m_sigQueued.NotifyAll();
    m_sigFreed.NotifyAll();
    std::lock_guard<std::recursive_mutex> g(m_initLock);
    // A blocked receive or send ends at once instead of at its socket time-out.
    m_sock.Shutdown();
    if (m_pThreadGroup) {
        m_pThreadGroup->JoinAll();
        m_pThreadGroup.reset();
    }
    // Queued descriptors are dropped; their FIFO areas stay taken until the next Init resets the
    // FIFO.
    m_sock.Close();
    m_nSock = -1;
    {
        std::lock_guard<std::recursive_mutex> q(m_queueLock);
        m_ibQueue.clear();
    }
    m_bActive = false;
}

void IBReceiver::OnIBArrive(IBInfo d) {
    LogAt(GetLog(), LOG_DEBUG, "OnIBArrive t:%d %hd %hd %hd %hd cmp:%d sn:%d fsn:%hd ftot:%hd sock:%d", int(d.delay),
          d.left, d.top, d.right, d.bottom, int(d.cmpLen), int(d.sn), short(d.fsn), short(d.ftot), m_nSock.load());
}

void IBReceiver::OnInvalidIB() { LogAt(GetLog(), LOG_DEBUG, "OnInvalidIB sock:%d", m_nSock.load()); }

void IBReceiver::OnConnectClose() {
    LogAt(GetLog(), LOG_DEBUG, "OnConnectClose sock:%d", m_nSock.load());
    Close();
}

void IBReceiver::OnDispatchTick() {}

// A failed send is recorded as an error but does not end the stream.
void IBReceiver::SendAck(uint32_t value) {
    uint8_t ack[kAckSize];
    std::memcpy(ack, "wppib\0\0\x10", 8);
    wire::PutBE32(ack + 8, value);
    errno = 0;
    if (m_sock.SendAll(ack, kAckSize) < int(kAckSize)) SetError(-LastErrno(EPIPE));
}

// Sleeps in slices of at most kPollMs and stops early once Close clears m_bRunning; 75 ms runs as
// 30, 30 and 15.
void IBReceiver::SleepWhileRunning(uint32_t ms) {
    Clock& clock = Clock::Get();
    while (ms > 0 && m_bRunning.load()) {
        uint32_t step = ms < kPollMs ? ms : kPollMs;
        clock.SleepMs(step);
        ms -= step;
    }
}

// err 0 means the peer ended the stream; any other value is recorded as the negated errno.
void IBReceiver::StreamFailed(int err) {
    // Close shut the socket down to end the thread: nothing went wrong.
    if (!m_bRunning.load()) return;
    if (err == 0)
        SetError(zverr::kGracefullyClosed);
    else
        SetError(-err);
}

// Closing needs its own thread because Close joins NetThread, the caller. The closer is counted
// before it starts, so Shutdown cannot miss it, and the count is undone if starting it throws. It
// acts only if no Init or Shutdown changed the generation meanwhile, which keeps it off a newer
// stream.
void IBReceiver::StartCloser() {
    uint64_t generation = m_nGeneration.load();
    {
        std::lock_guard<std::mutex> g(m_closerLock);
        ++m_nClosers;
    }
    try {
        std::thread([this, generation] {
            {
                std::lock_guard<std::recursive_mutex> g(m_initLock);
                if (m_nGeneration.load() == generation) OnConnectClose();
            }
            // Last touch of the object: the destructor may run once this is released.
            std::lock_guard<std::mutex> g(m_closerLock);
            --m_nClosers;
            m_closerDone.notify_all();
        }).detach();
    } catch (...) {
        std::lock_guard<std::mutex> g(m_closerLock);
        --m_nClosers;
        m_closerDone.notify_all();
    }
}

// Non-blocking kernel peek for the prefix. It returns -1 while the connection holds bytes of its
// own, since the kernel's bytes would then not be the next ones. Otherwise it returns recv's
// result: a count, 0 at end of stream, or -1.
int IBReceiver::PeekPrefixNow(uint8_t* out) {
    std::lock_guard<std::recursive_mutex> g(m_sock.RecvLock());
    if (m_sock.PeekBuffered() != 0) return -1;
    return int(::recv(m_sock.Handle(), out, kMagicSize, MSG_PEEK | MSG_DONTWAIT));
}

// The lock is recursive, so PeekPrefixNow takes it again.
int IBReceiver::PeekPrefix(uint8_t* out) {
    std::lock_guard<std::recursive_mutex> g(m_sock.RecvLock());
    if (PeekPrefixNow(out) == int(kMagicSize)) return int(kMagicSize);
    // Not all there yet (or an error to report): the connection's own peek, which waits.
    return m_sock.RecvAll(out, kMagicSize, MSG_PEEK, nullptr, ConnSocket::kTransferLimitMs);
}

// Without a trailer, or with bytes buffered by the connection, only the payload is read and the
// trailer is left to the caller. Otherwise recvmsg scatters into both: the payload vector goes
// once the payload is full, and the trailer vector starts after the trailer bytes already
// received. Example: with len 100, a first call returning 60 leaves 40 bytes of payload; a second
// returning 50 fills it and puts 10 bytes into the trailer, so a third asks for the trailer from
// offset 10.
int IBReceiver::RecvBody(uint8_t* payload, uint32_t len, uint8_t* tail, size_t tailLen, int* tailGot) {
    std::lock_guard<std::recursive_mutex> g(m_sock.RecvLock());
    *tailGot = 0;
    if (tailLen == 0 || m_sock.PeekBuffered() != 0)
        return m_sock.RecvAll(payload, len, MSG_WAITALL, &m_bRunning, kStreamTimeoutMs);
    // Payload and trailer in one call; the trailer straight behind the payload.
    const int fd = m_sock.Handle();
    const size_t total = size_t(len) + tailLen;
    Clock& clock = Clock::Get();
    const uint32_t start = clock.NowMs();
    size_t got = 0;
    for (;;) {
        iovec iov[2];
        int count = 0;
        if (got < len) iov[count++] = {payload + got, len - got};
        const size_t tailDone = got > len ? got - len : 0;
        iov[count++] = {tail + tailDone, tailLen - tailDone};
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = size_t(count);
        ssize_t n = ::recvmsg(fd, &msg, MSG_WAITALL);
        // A signal retries; end of stream (0) or an error, time-out included, is passed on.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return int(n);
        got += size_t(n);
        if (got >= total) break;
        // A partial read ends the loop after the stream time-out, counted from the first call, or
        // on Close; the caller sees the shortfall in the counts.
        if (uint32_t(clock.NowMs() - start) >= kStreamTimeoutMs || !m_bRunning.load()) break;
    }
    *tailGot = got > len ? int(got - len) : 0;
    return int(got < len ? got : len);
}

void IBReceiver::NetThread() {
    const int fd = m_nSock.load();
    LogContext* log = GetLog();
    LogAt(log, LOG_DEBUG, "NetThread begin sock:%d", fd);
    uint8_t magic[kMagicSize];
    uint8_t hdr[kHeaderSize];
    uint8_t tail[kTrailerSize];
    bool failed = false;

    // Each pass finds, checks and queues at most one block.
    while (m_bRunning.load() && !failed) {
        // A prefix already waiting in the kernel makes the socket readable:
        // then it is not waited for, and its bytes need no second look.
        bool prefetched = PeekPrefixNow(magic) == int(kMagicSize);
        if (!prefetched) {
            errno = 0;
            // Waits at most kPollMs, so a quiet socket still lets the loop see Close.
            int ready = WaitReadable(fd, int(kPollMs));
            if (ready < 0) {
                StreamFailed(LastErrno(0));
                break;
            }
            if (ready == 0) continue;
        }

        // The resynchronisation notice is logged once per lost prefix.
        bool researching = false;
        while (m_bRunning.load()) {
            errno = 0;
            int n = int(kMagicSize);
            if (!prefetched) n = PeekPrefix(magic);
            prefetched = false;
            if (n <= 0) {
                StreamFailed(n == 0 ? 0 : LastErrno(0));
                failed = true;
                break;
            }
            // Fewer than the prefix's bytes are present: pause, then wait for readiness again
            // instead of spinning.
            if (n < int(kMagicSize)) {
                LogAt(log, LOG_DEBUG, "NetThread no enough data to match prefix %d sock:%d", n, fd);
                Clock::Get().SleepMs(kPollMs);
                break;
            }
            // Not a prefix: one byte is consumed and the next position is peeked, so the search
            // moves one byte at a time.
            if (std::memcmp(magic, kMagic, kMagicSize) != 0) {
                if (!researching) {
                    LogAt(log, LOG_NOTICE, "NetThread re-search IB prefix sock:%d", fd);
                    researching = true;
                }
                errno = 0;
                n = m_sock.RecvAll(magic, 1, 0, nullptr, ConnSocket::kTransferLimitMs);
                if (n <= 0) {
                    StreamFailed(n == 0 ? 0 : LastErrno(0));
                    failed = true;
                    break;
                }
                continue;
            }
            if (researching) LogAt(log, LOG_NOTICE, "NetThread found IB prefix after re-search sock:%d", fd);

            errno = 0;
            // The prefix was only peeked, so the header read starts with it, and the field offsets
            // below count from the prefix's first byte.
            n = m_sock.RecvAll(hdr, kHeaderSize, MSG_WAITALL, nullptr, ConnSocket::kTransferLimitMs);
            if (n <= 0) {
                StreamFailed(n == 0 ? 0 : LastErrno(0));
                failed = true;
                break;
            }
            if (n < int(kHeaderSize)) {
                // A header cut short by the time limit cannot be checked; look for the next one.
                LogAt(log, LOG_WARN, "IB header timeout out_len:%d in_len:%d sock:%d", n, int(kHeaderSize), fd);
                OnInvalidIB();
                break;
            }

            IBInfo d;
            d.codec = int8_t(hdr[8]);
            d.delay = wire::GetBE32(hdr + 10);
            d.left = int16_t(wire::GetBE16(hdr + 14));
            d.top = int16_t(wire::GetBE16(hdr + 16));
            d.right = int16_t(wire::GetBE16(hdr + 18));
            d.bottom = int16_t(wire::GetBE16(hdr + 20));
            uint32_t aux = wire::GetBE32(hdr + 22);
            uint32_t checksum = wire::GetBE32(hdr + 26);
            d.cmpLen = wire::GetBE32(hdr + 34);
            // A trailer follows only when the mark is present and the version at offset 42 is at
            // least kTrailerVersion.
            bool hasTrailer = std::memcmp(hdr + 38, kTailMark, 4) == 0 && wire::GetBE32(hdr + 42) >= kTrailerVersion;

            // Coordinates are sign-extended before the unsigned sum, which wraps at 32 bits: left
            // -1, top 0, right 9, bottom 9 and aux 5 give 22.
            uint32_t sum = uint32_t(int32_t(d.left)) + uint32_t(int32_t(d.top)) + uint32_t(int32_t(d.right)) +
                           uint32_t(int32_t(d.bottom)) + aux;
            if (sum != checksum) {
                LogAt(log, LOG_WARN, "Checksum mismatch: %d %hd %hd %hd %hd %d sock:%d", int(checksum), d.left, d.top,
                      d.right, d.bottom, int(aux), fd);
                OnInvalidIB();
                break;
            }
            if (d.cmpLen == 0) {
                // Nothing to receive: the stream ends as if the peer had closed it.
                StreamFailed(0);
                failed = true;
                break;
            }

            // Areas are rounded up to a multiple of 4 bytes, so 10 becomes 12. The sum is taken in
            // 64 bits so that a length near 2^32 cannot wrap to 0.
            uint64_t request = (uint64_t(d.cmpLen) + 3) & ~uint64_t(3);
            if (request > m_fifo.Size()) {
                // It could never be stored: waiting for room would stall the stream for good.
                LogAt(log, LOG_WARN, "IB too large cmp_len:%d fifo:%d sock:%d", int(d.cmpLen), int(m_fifo.Size()), fd);
                OnInvalidIB();
                break;
            }
            // Waits for room the dispatcher frees: each Release signals m_sigFreed, and Close
            // wakes the wait too.
            while (m_bRunning.load() && m_fifo.LargestFree() < request) {
                LogAt(log, LOG_DEBUG, "Fifo buffer full!");
                m_sigFreed.TimedWait();
            }
            if (!m_bRunning.load()) break;
            d.pData = m_fifo.Take(uint32_t(request));

            errno = 0;
            if (hasTrailer) std::memset(tail, 0, sizeof tail);
            int tailGot = 0;
            n = RecvBody(d.pData, d.cmpLen, hasTrailer ? tail : nullptr, hasTrailer ? kTrailerSize : 0, &tailGot);
            // Untake gives the area back before leaving, since no descriptor will ever release it.
            if (n <= 0) {
                m_fifo.Untake();
                StreamFailed(n == 0 ? 0 : LastErrno(0));
                failed = true;
                break;
            }
            // A payload cut short by the time limit is discarded, and the search resumes at the
            // next prefix.
            if (uint32_t(n) < d.cmpLen) {
                LogAt(log, LOG_WARN, "IB timeout out_len:%d in_len:%d sock:%d", n, int(d.cmpLen), fd);
                m_fifo.Untake();
                OnInvalidIB();
                break;
            }

            // RecvBody may have read part of the trailer or none of it; the rest is read here. The
            // sequence number is at offset 0, the fragment number at 5 and the fragment total at
            // 7.
            if (hasTrailer) {
                if (tailGot < int(kTrailerSize)) {
                    errno = 0;
                    n = m_sock.RecvAll(tail + tailGot, kTrailerSize - size_t(tailGot), MSG_WAITALL, nullptr,
                                       ConnSocket::kTransferLimitMs);
                    if (n <= 0) {
                        m_fifo.Untake();
                        StreamFailed(n == 0 ? 0 : LastErrno(0));
                        failed = true;
                        break;
                    }
                }
                d.sn = wire::GetBE32(tail);
                d.fsn = wire::GetBE16(tail + 5);
                d.ftot = wire::GetBE16(tail + 7);
                if (std::memcmp(tail + 36, kTail, 6) != 0) {
                    LogAt(log, LOG_WARN, "IBTAIL mismatch sn:%d cmp_len:%d sock:%d", int(d.sn), int(d.cmpLen), fd);
                    m_fifo.Untake();
                    OnInvalidIB();
                    break;
                }
            } else {
                // Without a trailer the block is a frame of one fragment, so playback treats it as
                // the frame's last.
                d.sn = 0;
                d.fsn = 1;
                d.ftot = 1;
            }

            {
                std::lock_guard<std::recursive_mutex> q(m_queueLock);
                m_ibQueue.push_back(d);
            }
            m_sigQueued.NotifyAll();
            // With a play time the ack goes out on receipt; without one DispatchThread sends it on
            // dispatch, so in ack mode each block is acked once.
            if (m_bAckMode.load() != 0 && m_nPlayTime.load() != 0) SendAck(d.sn);
            break;
        }
    }

    // Ended by an error or by the peer, not by Close: someone else must close.
    if (m_bRunning.load() && m_nSock.load() >= 0) StartCloser();
    LogAt(log, LOG_DEBUG, "NetThread end sock:%d", fd);
}

// Runs with m_queueLock held and more than kSmoothMinQueue entries, so n is never 0. It spreads
// the delay sum evenly, keeps the total, and balances the remainder between the last entry and the
// rest. Example: 10, 20, 30, 40, 50 and 61 sum to 211, giving average 35 and a last entry of 36;
// the first entry then takes one ms from the last, which yields 36, 35, 35, 35, 35, 35.
void IBReceiver::SmoothDelays() {
    for (const IBInfo& d : m_ibQueue)
        if (d.delay > kSmoothMaxDelay || d.ftot > 1) return;
    uint32_t n = uint32_t(m_ibQueue.size());
    uint32_t sum = 0;
    for (const IBInfo& d : m_ibQueue) sum += d.delay;
    uint32_t avg = sum / n;
    IBInfo& last = m_ibQueue.back();
    for (uint32_t i = 0; i + 1 < n; ++i) m_ibQueue[i].delay = avg;
    last.delay = sum - avg * (n - 1);
    for (uint32_t i = 0; i + 1 < n; ++i) {
        if (m_ibQueue[i].delay < last.delay) {
            ++m_ibQueue[i].delay;
            --last.delay;
        }
    }
}

void IBReceiver::DispatchThread() {
    LogContext* log = GetLog();
    const int fd = m_nSock.load();
    LogAt(log, LOG_DEBUG, "DispatchThread begin sock:%d", fd);
    // The queue lock is held while the queue is read and dropped during waits and hooks, so
    // NetThread can keep queueing.
    std::unique_lock<std::recursive_mutex> lk(m_queueLock);
    while (m_bRunning.load()) {
        // Runs on every pass, idle wake-ups included, and these passes are what count down
        // TempNoPreBuf in the player.
        OnDispatchTick();
        if (m_ibQueue.empty()) {
            lk.unlock();
            m_sigQueued.TimedWait();
            lk.lock();
            continue;
        }
        if (m_ibQueue.size() > kSmoothMinQueue) SmoothDelays();
        IBInfo d = m_ibQueue.front();
        m_ibQueue.pop_front();
        lk.unlock();
        // Close may have come while the lock was free; the popped block is then neither acked nor
        // shown.
        if (!m_bRunning.load()) break;
        if (m_bAckMode.load() != 0 && m_nPlayTime.load() == 0) SendAck(d.sn);
        OnIBArrive(d);
        // The area is released only after the hook returns, because pData points into it. Dispatch
        // order is take order, so the oldest area is the right one to release.
        m_fifo.Release();
        m_sigFreed.NotifyAll();
        lk.lock();
    }
    if (lk.owns_lock()) lk.unlock();
    LogAt(log, LOG_DEBUG, "DispatchThread end sock:%d", fd);
}
