#pragma once
// A TCP socket handle with its send and receive locks and a peek buffer, and
// the two timed full-transfer loops over it.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class ConnSocket {
public:
    static constexpr uint32_t kTransferLimitMs = 5000;
    static constexpr uint32_t kRetrySleepMs = 5;

    ConnSocket() = default;
    ~ConnSocket() { Close(); }
    ConnSocket(const ConnSocket&) = delete;
    ConnSocket& operator=(const ConnSocket&) = delete;

    // Takes the send lock, then the receive lock (so it waits for a running
    // transfer), sets the handle to -1 and closes the previous one.
    void Close();
    // Close(), then owns fd with an empty peek buffer.
    void Adopt(int fd);
    int Handle() const { return m_hSocket.load(); }
    // Shuts the connection down in both directions without taking a lock, so a
    // thread blocked in a transfer returns at once; Close() still frees the handle.
    void Shutdown();

    // Sends all bytes (MSG_NOSIGNAL added), retrying with 5 ms sleeps for up
    // to 5000 ms. Returns the number of bytes sent (0 to length).
    int SendAll(const void* data, size_t length, int flags = 0);
    // Receives count bytes. flags may hold MSG_PEEK: then bytes taken from the
    // socket also go to the peek buffer and bytes served from it stay there.
    // Returns count, fewer when the time limit passed or *keepGoing dropped,
    // 0 when the peer closed, -1 on a socket error (including its time-out).
    int RecvAll(void* dest, size_t count, int flags, const bool* keepGoing, uint32_t limitMs);
    // The same with a flag that another thread may drop.
    int RecvAll(void* dest, size_t count, int flags, const std::atomic<bool>* keepGoing, uint32_t limitMs);
    // No flag: only the time limit ends the loop.
    int RecvAll(void* dest, size_t count, int flags, std::nullptr_t, uint32_t limitMs) {
        return RecvAll(dest, count, flags, static_cast<const bool*>(nullptr), limitMs);
    }
    int RecvAll(void* dest, size_t count, int flags = 0) {
        return RecvAll(dest, count, flags, static_cast<const bool*>(nullptr), kTransferLimitMs);
    }

    size_t PeekBuffered() {
        std::lock_guard<std::recursive_mutex> g(m_recvLock);
        return m_peek.size();
    }

    std::recursive_mutex& SendLock() { return m_sendLock; }
    std::recursive_mutex& RecvLock() { return m_recvLock; }

private:
    template <class KeepGoing>
    int RecvAllImpl(void* dest, size_t count, int flags, KeepGoing keepGoing, uint32_t limitMs);

    // Atomic: other threads read it (Handle, Shutdown) while Close runs.
    std::atomic<int> m_hSocket{-1};
    std::recursive_mutex m_sendLock;
    std::recursive_mutex m_recvLock;
    std::vector<uint8_t> m_peek;
};

// Waits up to timeoutMs for fd to become readable. 1 readable, 0 time-out, -1 error.
int WaitReadable(int fd, int timeoutMs);
// Sets SO_SNDTIMEO and SO_RCVTIMEO in milliseconds. Returns 0 or the negated errno.
int SetSocketTimeouts(int fd, uint32_t sendMs, uint32_t recvMs);
// "a.b.c.d" of an IPv4 address in network byte order.
std::string Ipv4ToString(uint32_t addrNetworkOrder);
