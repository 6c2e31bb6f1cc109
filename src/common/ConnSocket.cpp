/*
 * Moves whole buffers over one TCP handle. SendAll and RecvAll loop over partial transfers,
 * sleeping 5 ms between tries and stopping at a time limit read from Clock::Get(), so a test clock
 * moves time instead of waiting. Each direction has its own lock. Close and Adopt take both locks,
 * send first, so the handle is swapped only while no transfer holds either one. Receives can park
 * bytes in a peek buffer that later receives serve first.
 */
#include "common/ConnSocket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>

#include "common/Clock.h"

namespace {

// Errors after which another send can never succeed; anything else (the
// socket's own send time-out, a full buffer, an interrupted call) is retried.
bool IsPermanentSendError(int err) {
    switch (err) {
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
        case EINTR:
        case ENOBUFS:
        case ENOMEM:
            return false;
        default:
            return true;
    }
}

}  // namespace

void ConnSocket::Close() {
    std::lock_guard<std::recursive_mutex> gs(m_sendLock);
    std::lock_guard<std::recursive_mutex> gr(m_recvLock);
    // exchange sets the handle to -1 in one step before close runs, so a second Close finds -1 and
    // closes nothing.
    int old = m_hSocket.exchange(-1);
    if (old >= 0) ::close(old);
}

void ConnSocket::Adopt(int fd) {
    std::lock_guard<std::recursive_mutex> gs(m_sendLock);
    std::lock_guard<std::recursive_mutex> gr(m_recvLock);
    int old = m_hSocket.exchange(fd);
    if (old >= 0 && old != fd) ::close(old);
    // Buffered peek bytes came from the previous connection and must not be served as data of the
    // new one.
    m_peek.clear();
}

void ConnSocket::Shutdown() {
    int h = m_hSocket.load();
    if (h >= 0) ::shutdown(h, SHUT_RDWR);
}

int ConnSocket::SendAll(const void* data, size_t length, int flags) {
    std::lock_guard<std::recursive_mutex> g(m_sendLock);
    Clock& clock = Clock::Get();
    const uint32_t start = clock.NowMs();
    const uint8_t* p = static_cast<const uint8_t*>(data);
    size_t remaining = length;
    while (remaining > 0) {
        // The offset is length - remaining, so each try resumes right after the bytes already
        // accepted. MSG_NOSIGNAL makes a closed peer return an error instead of raising SIGPIPE.
        ssize_t n = ::send(m_hSocket.load(), p + (length - remaining), remaining, flags | MSG_NOSIGNAL);
        if (n > 0) {
            remaining -= static_cast<size_t>(n);
        } else {
            // A dead connection would only burn the whole time limit.
            if (n < 0 && IsPermanentSendError(errno)) break;
            // A zero return or a retryable error waits 5 ms before the next try.
            clock.SleepMs(kRetrySleepMs);
        }
        // The unsigned difference survives the clock wrapping: start 0xFFFFFF00 and now 0x00001288
        // differ by 256 + 4744 = 5000, which ends the loop.
        if (remaining > 0 && static_cast<uint32_t>(clock.NowMs() - start) >= kTransferLimitMs) break;
    }
    return static_cast<int>(length - remaining);
}

namespace {
// A null flag means there is no flag. The plain bool is read with a relaxed atomic load so another
// thread may clear it.
inline bool StillGoing(const bool* flag) { return flag == nullptr || __atomic_load_n(flag, __ATOMIC_RELAXED); }
inline bool StillGoing(const std::atomic<bool>* flag) { return flag == nullptr || flag->load(); }
}  // namespace

template <class KeepGoing>
int ConnSocket::RecvAllImpl(void* dest, size_t count, int flags, KeepGoing keepGoing, uint32_t limitMs) {
    std::lock_guard<std::recursive_mutex> g(m_recvLock);
    const bool peek = (flags & MSG_PEEK) != 0;
    // MSG_PEEK never reaches the socket. Peeked bytes are taken out of the socket and kept in
    // m_peek, so several partial reads can be peeked and served again later.
    const int sockFlags = flags & ~MSG_PEEK;
    uint8_t* d = static_cast<uint8_t*>(dest);

    if (m_peek.size() >= count) {
        if (count > 0) memcpy(d, m_peek.data(), count);
        if (!peek) m_peek.erase(m_peek.begin(), m_peek.begin() + static_cast<ptrdiff_t>(count));
        return static_cast<int>(count);
    }
    const size_t buffered = m_peek.size();
    if (buffered > 0) memcpy(d, m_peek.data(), buffered);
    if (!peek) m_peek.clear();

    // With 3 bytes buffered and count 10, the 3 are copied first and at most 7 are asked from the
    // socket.
    size_t remaining = count - buffered;
    Clock& clock = Clock::Get();
    const uint32_t start = clock.NowMs();
    for (;;) {
        uint8_t* at = d + (count - remaining);
        ssize_t n = ::recv(m_hSocket.load(), at, remaining, sockFlags);
        if (n < 0 && errno == EINTR) continue;  // a signal is not a socket error
        // 0 means the peer closed and -1 a socket error, including the SO_RCVTIMEO time-out.
        if (n <= 0) return static_cast<int>(n);
        if (peek) m_peek.insert(m_peek.end(), at, at + n);
        remaining -= static_cast<size_t>(n);
        if (remaining == 0) break;
        clock.SleepMs(kRetrySleepMs);
        // The sleep, the time limit and the keep-going flag come only after a partial read. A recv
        // that blocks is ended only by the socket's own receive time-out or by the connection
        // ending.
        if (static_cast<uint32_t>(clock.NowMs() - start) >= limitMs || !StillGoing(keepGoing)) break;
    }
    return static_cast<int>(count - remaining);
}

int ConnSocket::RecvAll(void* dest, size_t count, int flags, const bool* keepGoing, uint32_t limitMs) {
    return RecvAllImpl(dest, count, flags, keepGoing, limitMs);
}

int ConnSocket::RecvAll(void* dest, size_t count, int flags, const std::atomic<bool>* keepGoing, uint32_t limitMs) {
    return RecvAllImpl(dest, count, flags, keepGoing, limitMs);
}

int WaitReadable(int fd, int timeoutMs) {
    struct pollfd pfd;
    pfd.fd = fd;
    pfd.events = POLLIN;
    pfd.revents = 0;
    int rc = ::poll(&pfd, 1, timeoutMs);
    // An interrupted poll counts as a time-out, so callers simply wait again.
    if (rc < 0) return errno == EINTR ? 0 : -1;
    if (rc == 0) return 0;
    // POLLNVAL means fd is not an open descriptor.
    if (pfd.revents & POLLNVAL) return -1;
    // A closed or failed connection is "readable": the next receive reports it.
    return 1;
}

int SetSocketTimeouts(int fd, uint32_t sendMs, uint32_t recvMs) {
    struct timeval tv;
    // 1500 ms becomes 1 s and 500000 us; 0 turns the kernel time-out off.
    tv.tv_sec = static_cast<time_t>(sendMs / 1000);
    tv.tv_usec = static_cast<suseconds_t>((sendMs % 1000) * 1000);
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) != 0) return -errno;
    tv.tv_sec = static_cast<time_t>(recvMs / 1000);
    tv.tv_usec = static_cast<suseconds_t>((recvMs % 1000) * 1000);
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0) return -errno;
    return 0;
}

std::string Ipv4ToString(uint32_t addrNetworkOrder) {
    struct in_addr a;
    a.s_addr = addrNetworkOrder;
    char buf[INET_ADDRSTRLEN] = {0};
    if (::inet_ntop(AF_INET, &a, buf, sizeof(buf)) == nullptr) return std::string();
    return std::string(buf);
}
