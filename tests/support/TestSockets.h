#pragma once
// Small loopback socket helpers for tests.
#include <cstddef>
#include <cstdint>
#include <string>

namespace testsock {

// Owns one file descriptor; closes it on destruction.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd() { Reset(); }
    Fd(Fd&& o) noexcept : m_fd(o.Release()) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) Reset(o.Release());
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int Get() const { return m_fd; }
    bool Valid() const { return m_fd >= 0; }
    int Release() {
        int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    void Reset(int fd = -1);

private:
    int m_fd = -1;
};

// A connected TCP pair over 127.0.0.1 (blocking, TCP_NODELAY on both ends).
struct TcpPair {
    Fd client;  // the connecting end
    Fd server;  // the accepted end
};
TcpPair MakeTcpPair();

// A listening TCP socket on 127.0.0.1; port 0 picks an ephemeral port.
struct Listener {
    Fd fd;
    uint16_t port = 0;
};
Listener Listen(uint16_t port = 0, int backlog = 16);

// Connects to 127.0.0.1:port (blocking); invalid Fd on failure.
Fd Connect(uint16_t port);
// Accepts one connection, waiting at most timeoutMs; invalid Fd on time-out.
Fd Accept(const Listener& l, int timeoutMs = 5000);

// Writes all bytes (MSG_NOSIGNAL); returns false on error.
bool WriteAll(int fd, const void* data, size_t len);
bool WriteAll(int fd, const std::string& data);
// Reads exactly len bytes within timeoutMs; returns the bytes read (may be fewer).
std::string ReadExactly(int fd, size_t len, int timeoutMs = 5000);
// Reads whatever arrives until the peer closes or nothing comes for idleMs.
std::string ReadAvailable(int fd, int idleMs = 100);
// Sets SO_RCVTIMEO / SO_SNDTIMEO (0 leaves that one alone).
void SetTimeouts(int fd, int sendMs, int recvMs);
// Shrinks the kernel buffers so a peer that stops reading fills them fast.
void SetSmallBuffers(int fd, int bytes = 4096);

}  // namespace testsock
