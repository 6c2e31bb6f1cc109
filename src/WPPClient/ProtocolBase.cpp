/*
 * Runs one WPP command connection on top of a ConnSocket. OpenConnect or InitSocket puts a socket
 * in place, and StartThreads starts the network thread. That thread resynchronises on the command
 * prefix and reads each code and its payload through the reader table. It either completes the
 * answer RequestCommand awaits or queues an event for the dispatcher thread, which calls the
 * handler table. m_RequestLock guards the shared send buffer and the awaited answer; when the
 * network thread ends by itself, a closer thread runs the clean-up that joins it.
 */
#include "WPPClient/ProtocolBase.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/Clock.h"
#include "common/ErrorCodes.h"
#include "common/MessagePump.h"

// Every code starts with DefaultReader and OnUnknownCommand; NetworkThread treats a code whose
// handler is still OnUnknownCommand as unregistered and never queues it, so only codes given a
// handler with SetHandler reach the dispatcher.
ProtocolBase::ProtocolBase() {
    for (int i = 0; i < 256; ++i) {
        m_readers[i] = &ProtocolBase::DefaultReader;
        m_handlers[i] = &ProtocolBase::OnUnknownCommand;
    }
}

ProtocolBase::~ProtocolBase() { ShutdownEngine(); }

// The threads are moved out under m_ConnLock but destroyed after it is released: the closer thread
// runs CloseConnect, which takes m_ConnLock, so joining it while holding the lock could wait
// forever.
void ProtocolBase::ShutdownEngine() {
    ProtocolBase::CloseConnect();
    std::unique_ptr<WorkerThread> dispatcher, closer;
    {
        std::lock_guard<std::recursive_mutex> g(m_ConnLock);
        dispatcher = std::move(m_pDispatcherThread);
        closer = std::move(m_pCloserThread);
    }
    dispatcher.reset();
    closer.reset();
}

// Reads no payload and returns 1, which callers count as success, so a code without its own reader
// is a message of the prefix and code alone.
int ProtocolBase::DefaultReader(Bytes& payload) {
    payload.clear();
    return 1;
}

// Its address in the table marks a code with no handler.
int32_t ProtocolBase::OnUnknownCommand(const Bytes&) {
    LogAt(GetLog(), LOG_DEBUG, "OnUnknownCommand sock:%d", GetSocket());
    return -1;
}

// Takes m_PrefixLock before m_RequestLock, the order NetworkThread uses. m_SendBuf becomes the
// prefix plus one zero byte, and every sender resizes it back to the prefix length, so its first
// bytes are always the prefix. A negative length gives an empty prefix; a network thread already
// running keeps the prefix it copied at its start.
void ProtocolBase::SetCmdPrefix(const uint8_t* bytes, int length) {
    LogAt(GetLog(), LOG_DEBUG, "SetCmdPrefix %d", length);
    if (length < 0) length = 0;
    std::lock_guard<std::recursive_mutex> p(m_PrefixLock);
    std::lock_guard<std::recursive_mutex> r(m_RequestLock);
    m_CmdPrefix.assign(bytes, bytes + length);
    m_SendBuf = m_CmdPrefix;
    m_SendBuf.push_back(0);
}

void ProtocolBase::SetCustCmdPrefix(const char* text) {
    LogAt(GetLog(), LOG_DEBUG, "SetCustCmdPrefix");
    std::lock_guard<std::recursive_mutex> p(m_PrefixLock);
    // A shorter text is padded with zeros rather than read past its end.
    m_CustPrefix.assign(m_CmdPrefix.size(), 0);
    // The length is that of the command prefix at this moment: with an 8-byte prefix, "abc"
    // becomes "abc" and five zeros; with an empty prefix the custom prefix is empty and is never
    // matched.
    size_t n = text ? strnlen(text, m_CmdPrefix.size()) : 0;
    if (n) memcpy(m_CustPrefix.data(), text, n);
}

void ProtocolBase::SetSndRcvTimeout(int seconds) {
    LogAt(GetLog(), LOG_DEBUG, "SetSndRcvTimeout %d", seconds);
    // Only stored; sockets already set up keep their timeouts.
    m_nSndRcvTimeout = seconds;
}

void ProtocolBase::ApplySocketOptions(int fd) {
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_OOBINLINE, &on, sizeof on) != 0)
        LogAt(GetLog(), LOG_WARN, "InitSocket setsockopt(SO_OOBINLINE) failed %d", errno);
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0)
        LogAt(GetLog(), LOG_WARN, "InitSocket setsockopt(TCP_NODELAY) failed %d", errno);
    // Zero or below becomes 0, which for SO_SNDTIMEO and SO_RCVTIMEO means no timeout; the default
    // gives 30 s. Failures of any option are only logged.
    int seconds = m_nSndRcvTimeout.load();
    struct timeval tv;
    tv.tv_sec = seconds > 0 ? seconds : 0;
    tv.tv_usec = 0;
    if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
        LogAt(GetLog(), LOG_WARN, "InitSocket setsockopt(SO_SNDTIMEO) failed %d", errno);
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
        LogAt(GetLog(), LOG_WARN, "InitSocket setsockopt(SO_RCVTIMEO) failed %d", errno);
}

int32_t ProtocolBase::InitSocket(int handle, bool noDispatcher) {
    LogAt(GetLog(), LOG_DEBUG, "InitSocket %d %d", handle, noDispatcher ? 1 : 0);
    std::lock_guard<std::recursive_mutex> conn(m_ConnLock);
    // Refused while m_bWaiting is set, that is, when called from a message pumped inside a wait of
    // this object.
    if (m_bWaiting) return SetError(zverr::kReentry, "ProtocolBase::InitSocket");
    CloseConnect();
    if (m_sock.Handle() != -1) return SetError(zverr::kNetThreadBusy);
    m_sock.Adopt(handle);
    ApplySocketOptions(handle);
    return StartThreads(noDispatcher);
}

// On every failure it closes the connection, the socket already in place included, and returns the
// error. The queue is emptied so events of an earlier connection are not dispatched on this one.
int32_t ProtocolBase::StartThreads(bool noDispatcher) {
    std::lock_guard<std::recursive_mutex> conn(m_ConnLock);
    m_pDispatcherThread.reset();  // joins the one of an earlier connection
    m_bRunning = true;
    m_pThreadGroup.reset(new (std::nothrow) ThreadGroup);
    if (!m_pThreadGroup) {
        CloseConnect();
        return SetError(zverr::kCreateObject, "m_pThreadGroup");
    }
    SetError(0);
    if (!noDispatcher) {
        {
            std::lock_guard<std::recursive_mutex> q(m_EventLock);
            m_EventQueue.clear();
        }
        try {
            m_pDispatcherThread = WorkerThread::Start(this, &ProtocolBase::DispatcherThread);
        } catch (...) {
            CloseConnect();
            return SetError(zverr::kCreateObject, "m_pDispatcherThread");
        }
    }
    try {
        m_pThreadGroup->CreateThread(this, &ProtocolBase::NetworkThread);
    } catch (...) {
        CloseConnect();
        return SetError(zverr::kCreateObject, "m_pThreadGroup");
    }
    return SetError(0);
}

int32_t ProtocolBase::OpenConnect(const std::string& address, const std::vector<uint16_t>& ports, bool noDispatcher,
                                  int timeoutSeconds) {
    LogAt(GetLog(), LOG_DEBUG, "OpenConnect %s %d %d %d", address.c_str(), static_cast<int>(ports.size()),
          noDispatcher ? 1 : 0, timeoutSeconds);
    std::lock_guard<std::recursive_mutex> conn(m_ConnLock);
    if (m_bWaiting) return SetError(zverr::kReentry, "ProtocolBase::OpenConnect");
    CloseConnect();
    if (m_sock.Handle() != -1) return SetError(zverr::kNetThreadBusy);
    if (ports.empty()) return SetError(zverr::kEmptyPortVector);

    struct Attempt {
        int fd;
        uint16_t port;
        bool finished;  // failed, or refused by the handshake
    };
    std::vector<Attempt> attempts;
    auto closeAll = [&attempts](int keep) {
        for (auto& a : attempts)
            if (a.fd >= 0 && a.fd != keep) ::close(a.fd);
    };

    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    const bool addrOk = inet_pton(AF_INET, address.c_str(), &sa.sin_addr) == 1;
    // One non-blocking socket is opened per port, kPollMs apart, so with three ports polling
    // starts about 60 ms after the first connect. An address inet_pton rejects marks every attempt
    // finished at once, and the call then sleeps until the limit and returns kNoConnection.
    for (size_t i = 0; i < ports.size(); ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            int err = errno;
            closeAll(-1);
            return SetError(-err);
        }
        ApplySocketOptions(fd);
        int fl = fcntl(fd, F_GETFL);
        if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0)
            LogAt(GetLog(), LOG_WARN, "OpenConnect ioctlsocket(FIONBIO, 1) failed %d", errno);
        bool failed = !addrOk;
        if (addrOk) {
            sa.sin_port = htons(ports[i]);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && errno != EINPROGRESS)
                failed = true;
        }
        attempts.push_back({fd, ports[i], failed});
        if (i + 1 < ports.size()) Clock::Get().SleepMs(kPollMs);
    }

    Clock& clock = Clock::Get();
    const uint32_t start = clock.NowMs();
    // Elapsed time is computed in uint32_t, which stays right across a wrap of the clock. A
    // timeout of zero or below gives a limit of 0, so the loop never runs and the call returns
    // kNoConnection.
    const uint32_t limit = timeoutSeconds > 0 ? static_cast<uint32_t>(timeoutSeconds) * 1000u : 0u;
    // Cleared only after the sockets exist; CloseConnect sets it without taking m_ConnLock, which
    // ends this wait even though it holds that lock.
    m_bCancel = false;
    bool built = false;
    int adopted = -1;
    while (clock.NowMs() - start < limit && !m_bCancel) {
        std::vector<pollfd> pfds;
        std::vector<size_t> index;
        for (size_t i = 0; i < attempts.size(); ++i) {
            if (attempts[i].finished) continue;
            pfds.push_back({attempts[i].fd, POLLOUT, 0});
            index.push_back(i);
        }
        int n = 0;
        if (pfds.empty())
            clock.SleepMs(kPollMs);
        else
            n = ::poll(pfds.data(), pfds.size(), kPollMs);
        for (size_t k = 0; n > 0 && k < pfds.size(); ++k) {
            if (pfds[k].revents == 0) continue;
            Attempt& a = attempts[index[k]];
            int soErr = 0;
            socklen_t len = sizeof soErr;
            // Only a completed connection counts as writable; a refused one drops out.
            if (!(pfds[k].revents & POLLOUT) || getsockopt(a.fd, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0 ||
                soErr != 0) {
                a.finished = true;
                continue;
            }
            // At least one port connected, so an overall failure is reported as kHandshakeFailed
            // rather than kNoConnection.
            built = true;
            // The handshake runs on the still non-blocking socket; once accepted, the socket is
            // switched back to blocking before it is adopted.
            if (OnConnectHandshake(a.fd) >= 0) {
                int fl = fcntl(a.fd, F_GETFL);
                if (fl < 0 || fcntl(a.fd, F_SETFL, fl & ~O_NONBLOCK) != 0)
                    LogAt(GetLog(), LOG_CRIT, "OpenConnect ioctlsocket(FIONBIO, 0) failed %d", errno);
                m_sock.Adopt(a.fd);
                LogAt(GetLog(), LOG_INFO, "OpenConnect use port# %hu sock:%d", a.port, a.fd);
                adopted = static_cast<int>(index[k]);
                break;
            }
            a.finished = true;
        }
        if (adopted >= 0) break;
        // While messages are pumped, an OpenConnect, InitSocket or RequestCommand started from one
        // of them is refused with kReentry.
        m_bWaiting = true;
        PumpMessages();
        m_bWaiting = false;
    }
    // Every socket but the adopted one is closed, on success and on failure.
    closeAll(adopted >= 0 ? attempts[adopted].fd : -1);
    if (adopted < 0) {
        if (built) return SetError(zverr::kHandshakeFailed);
        std::string portText;
        for (uint16_t p : ports) portText += std::to_string(p) + " ";
        // The message lists each port tried, e.g. ports 5000 and 5001 give "5000 5001 ".
        return SetError(zverr::kNoConnection, address, portText);
    }
    return StartThreads(noDispatcher);
}

int32_t ProtocolBase::RequestCommand(uint8_t request, uint8_t answer, const char* name, const Bytes& payload,
                                     bool pumpAll, int timeoutSeconds) {
    if (!name) name = "";
    LogAt(GetLog(), LOG_INFO, "==> RequestCommand Req:0x%02X Ans:0x%02X %s size:%d %d timeout:%d %d sock:%d", request,
          answer, name, static_cast<int>(payload.size()), pumpAll ? 1 : 0, timeoutSeconds, m_bWaiting ? 1 : 0,
          GetSocket());
    // An answer of 0 means nothing is awaited: the call pumps messages once and returns without
    // waiting.
    const bool waits = answer != 0;
    {
        std::lock_guard<std::recursive_mutex> r(m_RequestLock);
        // A second request while one waits would take over its awaited answer code.
        if (m_bWaiting || (waits && m_bRequestPending))
            return SetError(zverr::kReentry, "ProtocolBase::RequestCommand");
        // Resizing to the prefix length keeps the stored prefix and drops the last message's code
        // and payload; building and sending under m_RequestLock keeps messages of different
        // threads apart.
        m_SendBuf.resize(m_CmdPrefix.size());
        m_SendBuf.push_back(request);
        m_SendBuf.insert(m_SendBuf.end(), payload.begin(), payload.end());
        // A request with no answer code leaves a pending request's awaited code alone; otherwise
        // the code is set before sending, so an answer arriving at once is already recognised.
        if (waits || !m_bRequestPending) {
            m_ucAwaitedAnswer = answer;
            m_bRequestPending = waits;
        }
        m_sock.SendAll(m_SendBuf.data(), m_SendBuf.size(), 0);
    }

    Clock& clock = Clock::Get();
    const uint32_t start = clock.NowMs();
    const uint32_t limit = timeoutSeconds > 0 ? static_cast<uint32_t>(timeoutSeconds) * 1000u : 0u;
    // Each pass pumps messages, then stops if nothing is awaited or NetworkThread has cleared the
    // awaited code, and otherwise waits on m_ResponseSignal, which an answer or CloseConnect
    // wakes.
    while (clock.NowMs() - start < limit) {
        // The connection ended during the wait: the error the network thread recorded is returned
        // if there is one, otherwise kResponseTimeout with "Cancel".
        if (!m_bRunning) {
            {
                std::lock_guard<std::recursive_mutex> r(m_RequestLock);
                if (waits) {
                    m_bRequestPending = false;
                    m_ucAwaitedAnswer = 0;
                }
            }
            int32_t code = GetErrorCode();
            if (code < 0) return code;
            return SetError(zverr::kResponseTimeout, "Cancel", "?");
        }
        m_bWaiting = true;
        if (pumpAll)
            PumpMessages();
        else
            PumpPaintAndTimer();
        m_bWaiting = false;
        if (!waits || m_ucAwaitedAnswer == 0) break;
        m_ResponseSignal.TimedWait();
    }

    std::unique_lock<std::recursive_mutex> r(m_RequestLock);
    if (!waits) {
        r.unlock();
        return SetError(0);
    }
    m_bRequestPending = false;
    // Still awaited: the time ran out, or the limit was 0 and the loop never ran. So a timeout of
    // 0 sends without waiting and returns 0, while a negative one also skips the wait but returns
    // kResponseTimeout.
    if (m_ucAwaitedAnswer != 0) {
        m_ucAwaitedAnswer = 0;
        r.unlock();
        if (timeoutSeconds != 0) return SetError(zverr::kResponseTimeout, name, std::to_string(timeoutSeconds));
        LogAt(GetLog(), LOG_NOTICE, "%s command will not wait for response due to timeout is set to 0 second.", name);
        return SetError(0);
    }
    r.unlock();
    return SetError(0);
}

// Builds prefix, code and payload in the shared buffer under m_RequestLock; an 8-byte prefix, code
// 0x8B and one payload byte send 10 bytes.
int ProtocolBase::AckCommand(uint8_t code, const char* name, const Bytes& payload) {
    std::lock_guard<std::recursive_mutex> r(m_RequestLock);
    LogAt(GetLog(), LOG_INFO, "==> AckCommand Ack:0x%02X %s size:%d sock:%d", code, name ? name : "",
          static_cast<int>(payload.size()), GetSocket());
    m_SendBuf.resize(m_CmdPrefix.size());
    m_SendBuf.push_back(code);
    m_SendBuf.insert(m_SendBuf.end(), payload.begin(), payload.end());
    return m_sock.SendAll(m_SendBuf.data(), m_SendBuf.size(), 0);
}

// A null pointer or a length of zero or below sends the prefix alone.
int ProtocolBase::SendCommandData(const uint8_t* bytes, int length, int flags, bool log) {
    std::lock_guard<std::recursive_mutex> r(m_RequestLock);
    if (log) LogAt(GetLog(), LOG_INFO, "==> SendCommandData len:%d sock:%d", length, GetSocket());
    m_SendBuf.resize(m_CmdPrefix.size());
    if (bytes && length > 0) m_SendBuf.insert(m_SendBuf.end(), bytes, bytes + length);
    return m_sock.SendAll(m_SendBuf.data(), m_SendBuf.size(), flags);
}

// The flags are cleared and both signals woken before m_ConnLock is taken, so the threads and any
// wait stop even while another call holds that lock; they are written again under it so a
// StartThreads that ran in between cannot leave m_bRunning set.
void ProtocolBase::CloseConnect() {
    LogAt(GetLog(), LOG_DEBUG, "CloseConnect %d %d sock:%d", m_bRunning ? 1 : 0, m_bCancel ? 1 : 0, GetSocket());
    m_bCancel = true;
    m_bRunning = false;
    // Lets the dispatcher and a waiting request see the end without their 30 ms wait.
    m_EventSignal.NotifyAll();
    m_ResponseSignal.NotifyAll();
    std::lock_guard<std::recursive_mutex> conn(m_ConnLock);
    m_bCancel = true;
    m_bRunning = false;
    if (m_pThreadGroup) {
        m_pThreadGroup->JoinAll();
        m_pThreadGroup.reset();
    }
    if (m_sock.Handle() != -1) m_sock.Close();
}

// Code 0 never matches, as 0 means nothing is awaited. RequestCommand then finds the code cleared
// and returns 0 as if answered.
bool ProtocolBase::ClearAwaitedAnswer(uint8_t code) {
    {
        std::lock_guard<std::recursive_mutex> r(m_RequestLock);
        if (code == 0 || m_ucAwaitedAnswer != code) return false;
        m_ucAwaitedAnswer = 0;
    }
    m_ResponseSignal.NotifyAll();
    return true;
}

void ProtocolBase::OnConnectClose() {
    LogAt(GetLog(), LOG_DEBUG, "OnConnectClose sock:%d", GetSocket());
    CloseConnect();
}

// A negative result with an errno records the negative errno, e.g. -1 with ECONNRESET gives
// -ECONNRESET; 0, or an errno of 0, records kGracefullyClosed.
int32_t ProtocolBase::RecordSocketFailure(int n, int err) {
    if (n < 0 && err != 0) return SetError(-err);
    return SetError(zverr::kGracefullyClosed);
}

void ProtocolBase::CloserThread() { OnConnectClose(); }

void ProtocolBase::NetworkThread() {
    const int fd = GetSocket();
    LogAt(GetLog(), LOG_DEBUG, "NetworkThread begin sock:%d", fd);
    // Copied once, so this thread matches the prefixes in force when it started.
    Bytes cmdPrefix, custPrefix;
    {
        std::lock_guard<std::recursive_mutex> p(m_PrefixLock);
        cmdPrefix = m_CmdPrefix;
        custPrefix = m_CustPrefix;
    }
    const size_t plen = cmdPrefix.size();
    Bytes window(plen);
    Bytes payload;

    while (m_bRunning) {
        if (!IsPeerAlive()) {
            LogAt(GetLog(), LOG_NOTICE, "Peer is treated as dead. Kick it out. sock:%d", fd);
            break;
        }
        // At most kPollMs per wait, so a cleared m_bRunning is seen within one wait; 0 means
        // nothing arrived.
        int w = WaitReadable(fd, kPollMs);
        if (w < 0) {
            RecordSocketFailure(-1, errno);
            break;
        }
        if (w == 0) continue;

        // Held to the end of this pass, so a prefix change waits until the current message is
        // read.
        std::unique_lock<std::recursive_mutex> prefixLock(m_PrefixLock);
        bool custom = false;
        if (plen > 0) {
            enum { kMatched, kShort, kFailed, kStopped } outcome = kFailed;
            // Peeks plen bytes and, while they match neither prefix, drops one byte and peeks
            // again: with "wppcmd\0\0" and incoming "Xwppcmd\0\0", the first peek fails, 'X' is
            // dropped, and the next peek matches.
            for (;;) {
                if (!m_bRunning) {
                    outcome = kStopped;
                    break;
                }
                int n = m_sock.RecvAll(window.data(), plen, MSG_PEEK, nullptr, kTransferLimitMs);
                if (n <= 0) {
                    RecordSocketFailure(n, errno);
                    outcome = kFailed;
                    break;
                }
                if (static_cast<size_t>(n) < plen) {
                    LogAt(GetLog(), LOG_DEBUG, "NetworkThread no enough data to match prefix %d sock:%d", n, fd);
                    outcome = kShort;
                    break;
                }
                if (window == cmdPrefix) {
                    outcome = kMatched;
                    break;
                }
                if (!custPrefix.empty() && window == custPrefix) {
                    custom = true;
                    outcome = kMatched;
                    break;
                }
                LogAt(GetLog(), LOG_NOTICE, "NetworkThread unknown prefix data 0x%02X sock:%d", window[0], fd);
                uint8_t skipped;
                n = m_sock.RecvAll(&skipped, 1, 0, nullptr, kTransferLimitMs);
                if (n <= 0) {
                    RecordSocketFailure(n, errno);
                    outcome = kFailed;
                    break;
                }
            }
            if (outcome == kFailed || outcome == kStopped) break;
            // Fewer bytes than the prefix arrived: the lock is released and the pass restarts
            // after kPollMs.
            if (outcome == kShort) {
                prefixLock.unlock();
                Clock::Get().SleepMs(kPollMs);
                continue;
            }
            // The prefix was only peeked; this read removes it from the stream.
            int n = m_sock.RecvAll(window.data(), plen, 0, nullptr, kTransferLimitMs);
            if (n <= 0) {
                RecordSocketFailure(n, errno);
                break;
            }
        }

        RefreshAlive();

        // A custom message has no code byte; OnCustCommand reads it, and 0 or -1 ends the
        // connection.
        if (custom) {
            int r = OnCustCommand();
            if (r == 0 || r == -1) {
                RecordSocketFailure(r, errno);
                break;
            }
            continue;
        }

        uint8_t code = 0;
        int n = m_sock.RecvAll(&code, 1, 0, nullptr, kTransferLimitMs);
        if (n <= 0) {
            RecordSocketFailure(n, errno);
            break;
        }

        std::unique_lock<std::recursive_mutex> req(m_RequestLock);
        // Matched and cleared under m_RequestLock; the answer's reader runs on this thread, and
        // the caller is woken after the lock is released.
        if (code == m_ucAwaitedAnswer) {
            LogAt(GetLog(), LOG_INFO, "<== NetworkThread got response 0x%02X sock:%d", code, fd);
            const Reader reader = m_readers[code];
            int r = (this->*reader)(payload);
            if (r <= 0) {
                // A reader that recorded its own error returns that code.
                if (r >= -1) RecordSocketFailure(r, errno);
                break;
            }
            m_ucAwaitedAnswer = 0;
            req.unlock();
            m_ResponseSignal.NotifyAll();
            continue;
        }
        req.unlock();
        // Its payload, if any, stays unread; the next pass drops those bytes while seeking the
        // prefix.
        if (m_handlers[code] == &ProtocolBase::OnUnknownCommand) {
            LogAt(GetLog(), LOG_NOTICE, "<== NetworkThread got exceptional event 0x%02X sock:%d", code, fd);
            continue;
        }
        const Reader reader = m_readers[code];
        int r = (this->*reader)(payload);
        if (r <= 0) {
            if (r >= -1) RecordSocketFailure(r, errno);
            break;
        }
        LogAt(GetLog(), LOG_INFO, "<== NetworkThread got event 0x%02X, len=%d sock:%d", code,
              static_cast<int>(payload.size()), fd);
        {
            std::lock_guard<std::recursive_mutex> q(m_EventLock);
            // The payload is copied into the queue, so the buffer can be reused by the next read.
            m_EventQueue.push_back(Event{code, payload});
        }
        m_EventSignal.NotifyAll();
    }
    NetworkThreadEnd();
    LogAt(GetLog(), LOG_DEBUG, "NetworkThread end sock:%d", fd);
}

void ProtocolBase::NetworkThreadEnd() {
    // m_bRunning still set means the loop ended on its own, by close, error or dead peer, not
    // through CloseConnect, which clears it first.
    if (m_sock.Handle() != -1 && m_bRunning) {
        // The clean-up joins this thread, so it runs on a thread of its own.
        m_pCloserThread.reset();
        m_pCloserThread = WorkerThread::Start(this, &ProtocolBase::CloserThread);
    }
    m_bRunning = false;
}

// Handlers run with m_EventLock released, so the network thread can queue meanwhile; an event
// taken after the connection ended is skipped and the rest dropped on exit.
void ProtocolBase::DispatcherThread() {
    LogAt(GetLog(), LOG_DEBUG, "DispatcherThread begin sock:%d", GetSocket());
    std::unique_lock<std::recursive_mutex> q(m_EventLock);
    while (m_bRunning) {
        if (m_EventQueue.empty()) {
            q.unlock();
            m_EventSignal.TimedWait();
            q.lock();
            continue;
        }
        Event ev = std::move(m_EventQueue.front());
        m_EventQueue.pop_front();
        q.unlock();
        if (m_bRunning) {
            // Loaded first: calling through the array element trips GCC's bounds check.
            const Handler handler = m_handlers[ev.code];
            int32_t r = (this->*handler)(ev.payload);
            HandleRetVal(ev.code, r);
        }
        q.lock();
    }
    m_EventQueue.clear();
    LogAt(GetLog(), LOG_DEBUG, "DispatcherThread end sock:%d", GetSocket());
}
