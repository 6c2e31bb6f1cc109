#include "TestSockets.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace testsock {

void Fd::Reset(int fd) {
    // Negative values mean empty and are never passed to close.
    if (m_fd >= 0) ::close(m_fd);
    m_fd = fd;
}

namespace {
sockaddr_in Loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}
void NoDelay(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}
}  // namespace

Listener Listen(uint16_t port, int backlog) {
    Listener l;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return l;
    l.fd.Reset(fd);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a = Loopback(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd, backlog) != 0) {
        // If bind or listen fails, the descriptor is closed, fd becomes invalid and port stays 0.
        l.fd.Reset();
        return l;
    }
    socklen_t len = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    l.port = ntohs(a.sin_port);
    return l;
}

Fd Connect(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Fd();
    Fd out(fd);
    sockaddr_in a = Loopback(port);
    // Returning a fresh empty Fd lets out's destructor close the socket on a failed connect.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return Fd();
    NoDelay(fd);
    return out;
}

Fd Accept(const Listener& l, int timeoutMs) {
    pollfd p{l.fd.Get(), POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return Fd();
    // poll runs first, so accept4 is only called once a connection is pending and timeoutMs bounds
    // the wait.
    int fd = ::accept4(l.fd.Get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return Fd();
    NoDelay(fd);
    return Fd(fd);
}

TcpPair MakeTcpPair() {
    TcpPair pair;
    // A backlog of 1 is enough because the loopback connect completes into the accept queue, which
    // lets one thread connect and then accept. The listener closes on return, but the accepted
    // pair stays open.
    Listener l = Listen(0, 1);
    if (!l.fd.Valid()) return pair;
    pair.client = Connect(l.port);
    if (pair.client.Valid()) pair.server = Accept(l);
    return pair;
}

bool WriteAll(int fd, const void* data, size_t len) {
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE
        // that would end the test process.
        ssize_t n = ::send(fd, p, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        // A return of 0 also counts as failure, so the loop cannot spin without progress.
        if (n <= 0) return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

bool WriteAll(int fd, const std::string& data) { return WriteAll(fd, data.data(), data.size()); }

std::string ReadExactly(int fd, size_t len, int timeoutMs) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // thread_local keeps the 64 KiB buffer off the stack and gives each thread its own.
    static thread_local char buf[65536];
    while (out.size() < len) {
        // The remaining time is recomputed on each pass, so many small arrivals share one
        // deadline. For example, with 5000 ms given and 3000 ms spent, poll waits at most 2000 ms.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        size_t want = len - out.size();
        // It never asks for more than is still missing, so bytes past len stay queued for the next
        // read.
        ssize_t n = ::recv(fd, buf, want < sizeof(buf) ? want : sizeof(buf), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

std::string ReadAvailable(int fd, int idleMs) {
    std::string out;
    char buf[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // idleMs restarts after every chunk, so a steady stream keeps this reading with no overall
        // limit.
        if (::poll(&p, 1, idleMs) <= 0) break;
        ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

void SetTimeouts(int fd, int sendMs, int recvMs) {
    if (sendMs > 0) {
        // Milliseconds are split into a timeval; for example, 2500 ms gives 2 s and 500000 µs.
        timeval tv{sendMs / 1000, (sendMs % 1000) * 1000};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    }
    if (recvMs > 0) {
        timeval tv{recvMs / 1000, (recvMs % 1000) * 1000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    }
}

void SetSmallBuffers(int fd, int bytes) {
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof(bytes));
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
}

}  // namespace testsock
