/*
 * Opens one listening IPv4 TCP socket per requested port, records which ports listen and which
 * failed with their errno, and runs one worker thread that polls the listening sockets and passes
 * each accepted connection, with its port, to the virtual OnConnect. Start and StopListening join
 * the worker before they change the socket lists, so the lists change only while no accept thread
 * runs. m_listLock guards the lists against readers on other threads, and m_bRunning is the stop
 * flag the loop checks each round.
 */
#include "receiver/SocketServer.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/Clock.h"
#include "common/ErrorCodes.h"

SocketServer::~SocketServer() { StopListening(); }

int32_t SocketServer::Start(const std::vector<uint16_t>& ports) {
    // Stop runs first, so a running server's thread is joined and its old sockets are closed
    // before the lists are reset. Because Stop is virtual, a subclass's Stop runs here too.
    Stop();
    {
        std::lock_guard<std::mutex> g(m_listLock);
        m_vSockets.clear();
        m_vPorts.clear();
        // The failed list is cleared only here, so GetFailedPorts reports the most recent Start.
        m_vFailed.clear();
    }
    for (uint16_t port : ports) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return SetError(-errno);
        int one = 1;
        // A failure here is only logged, and the bind is still tried.
        if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0)
            LogAt(m_pLog, LOG_WARN, "Start setsockopt(SO_REUSEADDR) fail %d", errno);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        // INADDR_ANY makes the socket listen on every local IPv4 address.
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        addr.sin_port = htons(port);
        if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
            int err = errno;
            LogAt(m_pLog, LOG_WARN, "Start bind port %d error: %d", port, err);
            close(fd);
            std::lock_guard<std::mutex> g(m_listLock);
            // A port that cannot bind or listen is skipped, and Start still succeeds if another
            // port listens. For ports {80, 8080} with 80 taken, m_vPorts is {8080} and m_vFailed
            // is {(80, EADDRINUSE)}.
            m_vFailed.emplace_back(port, err);
            continue;
        }
        if (listen(fd, SOMAXCONN) != 0) {
            int err = errno;
            LogAt(m_pLog, LOG_WARN, "Start listen port %d error: %d", port, err);
            close(fd);
            std::lock_guard<std::mutex> g(m_listLock);
            m_vFailed.emplace_back(port, err);
            continue;
        }
        std::lock_guard<std::mutex> g(m_listLock);
        m_vSockets.push_back(fd);
        m_vPorts.push_back(port);
    }
    {
        std::lock_guard<std::mutex> g(m_listLock);
        // When no port opened, no thread is started.
        if (m_vSockets.empty()) return SetError(zverr::kNoServerSocket);
    }
    // The flag is set before the thread starts, or its first loop check would end it at once.
    m_bRunning = true;
    try {
        m_pSockEventThread = WorkerThread::Start(this, &SocketServer::AcceptLoop);
    } catch (const std::system_error&) {
        m_bRunning = false;
        return SetError(zverr::kCreateObject, "m_pSockEventThread");
    }
    return SetError(0);
}

void SocketServer::OnConnect(int socket, uint16_t port) {
    LogAt(m_pLog, LOG_INFO, "OnConnect sockfd=%d, usPortNum=%d", socket, port);
}

void SocketServer::Stop() { StopListening(); }

void SocketServer::StopListening() {
    // Clearing the flag first lets the loop leave at its next check, which comes after at most one
    // poll timeout and one sleep of kWaitMs each.
    m_bRunning = false;
    if (m_pSockEventThread) {
        m_pSockEventThread->Join();
        m_pSockEventThread.reset();
    }
    // Sockets are closed only after the join, so the worker never polls a closed descriptor; the
    // failed list is kept.
    std::lock_guard<std::mutex> g(m_listLock);
    for (int fd : m_vSockets) close(fd);
    m_vSockets.clear();
    m_vPorts.clear();
}

std::vector<uint16_t> SocketServer::GetListeningPorts() const {
    std::lock_guard<std::mutex> g(m_listLock);
    return m_vPorts;
}

std::vector<std::pair<uint16_t, int>> SocketServer::GetFailedPorts() const {
    std::lock_guard<std::mutex> g(m_listLock);
    return m_vFailed;
}

void SocketServer::AcceptLoop() {
    // The lists do not change while this thread runs: Start and Stop join it first.
    std::vector<pollfd> fds;
    std::vector<uint16_t> ports;
    {
        std::lock_guard<std::mutex> g(m_listLock);
        // The loop works on a copy, capped at kMaxSockets entries, with ports kept index-parallel
        // to the pollfds.
        for (size_t i = 0; i < m_vSockets.size() && fds.size() < kMaxSockets; ++i) {
            fds.push_back(pollfd{m_vSockets[i], POLLIN, 0});
            ports.push_back(m_vPorts[i]);
        }
    }
    while (m_bRunning.load()) {
        for (pollfd& p : fds) p.revents = 0;
        // A timeout (0) or an error (negative) falls through to the sleep and the flag check.
        int n = poll(fds.data(), fds.size(), kWaitMs);
        if (n > 0) {
            for (size_t i = 0; i < fds.size(); ++i) {
                if ((fds[i].revents & POLLIN) == 0) continue;
                int s = accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
                // The accepted socket passes to OnConnect; a failed accept is skipped.
                if (s >= 0) OnConnect(s, ports[i]);
            }
        }
        Clock::Get().SleepMs(kWaitMs);
    }
}
