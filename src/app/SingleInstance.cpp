/*
 * Lets only one instance hold the lock file and lets later starts reach it. Acquire takes an
 * exclusive flock; the holder becomes First, and Listen opens a Unix socket served by a thread
 * running Serve, which calls onRaise for each raise request. A start that finds the lock held
 * becomes Second and sends that request through AskFirst, expecting an "ok" reply. The destructor
 * wakes Serve through an eventfd, joins it, removes the socket file and only then closes the lock
 * descriptor.
 */
#include "app/SingleInstance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/Version.h"

namespace {

// Sent and compared without its terminating NUL: both sides use sizeof minus one, which is 6
// bytes.
constexpr char kRaiseRequest[] = "raise\n";

bool FillAddress(const std::string& path, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // sun_path must hold the path plus its NUL, so a path as long as sun_path is refused.
    if (path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

}  // namespace

SingleInstance::SingleInstance(std::string dir, std::string name)
    : m_lockPath(dir + "/" + name + ".lock"), m_socketPath(dir + "/" + name + ".sock") {}

SingleInstance::~SingleInstance() {
    if (m_thread.joinable()) {
        uint64_t one = 1;
        // The eventfd write makes the poll in Serve return, so join does not wait forever; the
        // thread has to end before the descriptor it polls is closed.
        ssize_t n = write(m_stopFd, &one, sizeof one);
        (void)n;
        m_thread.join();
    }
    // The socket file is removed while the lock is still held, so a new first instance cannot bind
    // its own socket only to lose it to this unlink.
    if (m_listenFd >= 0) {
        close(m_listenFd);
        unlink(m_socketPath.c_str());
    }
    if (m_stopFd >= 0) close(m_stopFd);
    // The lock goes with the descriptor.
    if (m_lockFd >= 0) close(m_lockFd);
}

std::string SingleInstance::DefaultDir() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // Only an absolute XDG_RUNTIME_DIR is used; an unset, empty or relative value falls back to
    // /tmp.
    if (runtime != nullptr && runtime[0] == '/') return runtime;
    return "/tmp";
}

// The product name, with "-" and the user id appended only for /tmp: uid 1000 gives "<product
// name>-1000" there.
std::string SingleInstance::DefaultName(const std::string& dir) {
    std::string name = KESTROVA_PRODUCT_NAME;
    // In a directory every user writes to, another user's lock must not stop ours.
    if (dir == "/tmp") name += "-" + std::to_string(getuid());
    return name;
}

SingleInstance::Role SingleInstance::Acquire(std::function<void()> onRaise) {
    // O_NOFOLLOW refuses a symbolic link at the lock path; a missing file is created with mode
    // 0600 before the umask applies.
    m_lockFd = open(m_lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (m_lockFd < 0) {
        m_error = "cannot open " + m_lockPath + ": " + std::strerror(errno);
        return Role::Error;
    }
    // The lock is taken without blocking: EWOULDBLOCK means another process holds it, and any
    // other error is reported.
    if (flock(m_lockFd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) {
            m_error = "cannot lock " + m_lockPath + ": " + std::strerror(errno);
            return Role::Error;
        }
        // The descriptor is closed before asking, so a second instance holds nothing while it
        // waits for the answer.
        close(m_lockFd);
        m_lockFd = -1;
        return AskFirst() ? Role::Second : Role::Error;
    }
    // onRaise is kept only by the first instance, and it runs on the Serve thread, not on the
    // caller's.
    m_onRaise = std::move(onRaise);
    return Listen() ? Role::First : Role::Error;
}

bool SingleInstance::Listen() {
    sockaddr_un addr{};
    if (!FillAddress(m_socketPath, addr)) {
        m_error = "socket path too long: " + m_socketPath;
        return false;
    }
    // We hold the lock, so a socket file left here belongs to an instance that ended.
    unlink(m_socketPath.c_str());
    m_listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    m_stopFd = eventfd(0, EFD_CLOEXEC);
    // If any of the four steps fails, errno from the latest failed call is reported; descriptors
    // already opened stay set and are closed by the destructor.
    if (m_listenFd < 0 || m_stopFd < 0 || bind(m_listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(m_listenFd, 4) != 0) {
        m_error = "cannot listen on " + m_socketPath + ": " + std::strerror(errno);
        return false;
    }
    // The thread captures this, so the object must outlive it; the destructor joins it.
    m_thread = std::thread([this] { Serve(); });
    return true;
}

void SingleInstance::Serve() {
    for (;;) {
        pollfd fds[2] = {{m_listenFd, POLLIN, 0}, {m_stopFd, POLLIN, 0}};
        // EINTR restarts the wait; any other poll error ends Serve for good.
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Stop takes priority: once the eventfd is readable, Serve returns even if a connection is
        // waiting.
        if (fds[1].revents != 0) return;
        int fd = accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // A short wait only: a silent client must not keep the next one out.
        pollfd in{fd, POLLIN, 0};
        char buf[16] = {};
        ssize_t n = 0;
        // At most 15 bytes are read in one recv. The request is honoured only if they begin with
        // "raise\n"; anything else closes the connection with no reply.
        if (poll(&in, 1, 1000) == 1) n = recv(fd, buf, sizeof buf - 1, 0);
        if (n > 0 && std::strncmp(buf, kRaiseRequest, sizeof kRaiseRequest - 1) == 0) {
            if (m_onRaise) m_onRaise();
            send(fd, "ok\n", 3, MSG_NOSIGNAL);
        }
        close(fd);
    }
}

bool SingleInstance::AskFirst() {
    sockaddr_un addr{};
    if (!FillAddress(m_socketPath, addr)) {
        m_error = "socket path too long: " + m_socketPath;
        return false;
    }
    // The first instance may hold the lock a moment before it listens: up to
    // 40 tries 50 ms apart.
    for (int attempt = 0; attempt < 40; ++attempt) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) break;
        // Once connected there is no retry: a missing or wrong answer within 2000 ms is an error.
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            bool ok = send(fd, kRaiseRequest, sizeof kRaiseRequest - 1, MSG_NOSIGNAL) ==
                      ssize_t(sizeof kRaiseRequest - 1);
            char buf[4] = {};
            pollfd in{fd, POLLIN, 0};
            // Only the first byte of the reply is checked, and it must be 'o'.
            ok = ok && poll(&in, 1, 2000) == 1 && recv(fd, buf, sizeof buf, 0) > 0 && buf[0] == 'o';
            close(fd);
            if (ok) return true;
            m_error = "the running instance did not answer on " + m_socketPath;
            return false;
        }
        close(fd);
        usleep(50 * 1000);
    }
    m_error = "another instance holds " + m_lockPath + " but does not listen on " + m_socketPath;
    return false;
}
