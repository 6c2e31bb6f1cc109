#pragma once
// The sender's end of the image connection: the block framing (46-byte
// header, payload, 42-byte trailer), the greeting and SenderId record at the
// start, and the acknowledgements that come back. The framing functions are
// static and need no socket, so tests can build block bytes with them.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/WorkerThread.h"
#include "common/ZVErrorHandler.h"

class ImageStreamWriter : public ZVErrorHandler {
public:
    static constexpr size_t kHeaderSize = 46;
    static constexpr size_t kTrailerSize = 42;
    static constexpr size_t kAckSize = 12;
    static constexpr size_t kSenderIdSize = 32;
    static constexpr uint32_t kTrailerVersion = 20070626;
    static constexpr int8_t kCodecJpeg = 4;
    static constexpr uint32_t kGreetingTimeoutMs = 5000;
    // A send or an acknowledgement that makes no progress for this long ends
    // the stream: the receiver gives up on a silent stream after as long.
    static constexpr uint32_t kStallLimitMs = 30000;

    struct Block {
        int8_t codec = kCodecJpeg;
        uint32_t delay = 0;  // ms after the previous block
        // Covered rectangle of the sender's screen; right and bottom inclusive.
        int16_t left = 0, top = 0, right = 0, bottom = 0;
        uint32_t aux = 0;
        uint16_t fsn = 1, ftot = 1;  // fragment number and count of its frame
        const uint8_t* data = nullptr;
        uint32_t size = 0;
    };

    ImageStreamWriter() = default;
    ~ImageStreamWriter() override;

    // --- framing ---
    static uint32_t Checksum(int16_t left, int16_t top, int16_t right, int16_t bottom, uint32_t aux);
    static void BuildHeader(const Block& block, uint8_t out[kHeaderSize]);
    static void BuildTrailer(uint32_t sn, uint16_t fsn, uint16_t ftot, uint8_t out[kTrailerSize]);
    static void BuildSenderId(int32_t pk, uint8_t out[kSenderIdSize]);
    // Header, payload and trailer of one block appended to out.
    static void AppendBlock(std::vector<uint8_t>& out, const Block& block, uint32_t sn);
    // True when p holds an acknowledgement; value is its sequence number (0: greeting).
    static bool ParseAck(const uint8_t p[kAckSize], uint32_t& value);

    // --- connection ---
    // Connects to the first of the ports that accepts within timeoutMs.
    virtual int32_t Open(const std::string& host, const std::vector<uint16_t>& ports, uint32_t timeoutMs);
    // Takes over a connected socket instead of Open (tests).
    virtual void Attach(int fd);
    // Waits for the receiver's greeting, sends the SenderId record and starts
    // reading acknowledgements. With ackMode at most window blocks are sent
    // ahead of the last acknowledgement.
    virtual int32_t Start(int32_t pk, bool ackMode, int window);
    // Sends one block with the next sequence number (the first is 1).
    // Returns 0 or an error code; Abort() makes a waiting Send return at once.
    virtual int32_t Send(const Block& block);
    // With acknowledgements: waits up to timeoutMs until every block sent was
    // acknowledged (the receiver drops blocks it has not taken when the stream
    // ends). True when all were.
    bool WaitAllAcked(uint32_t timeoutMs);
    // Lets a blocked Send return; the stream is unusable afterwards.
    void Abort();
    virtual void Close();

    bool IsOpen() const { return m_fd.load() >= 0; }
    bool PeerClosed() const { return m_bPeerClosed.load(); }
    uint32_t LastSn() const { return m_nSn.load(); }
    uint32_t LastAcked() const { return m_nAcked.load(); }
    uint64_t BytesSent() const { return m_nBytes.load(); }

private:
    int32_t SendBytes(const uint8_t* p, size_t n);
    void AckThread();

    std::atomic<int> m_fd{-1};
    std::atomic<bool> m_bStop{false};
    std::atomic<bool> m_bPeerClosed{false};
    std::atomic<uint32_t> m_nSn{0};
    std::atomic<uint32_t> m_nAcked{0};
    std::atomic<uint64_t> m_nBytes{0};
    bool m_bAckMode = false;
    int m_nWindow = 4;
    std::mutex m_ackLock;
    std::condition_variable m_ackCond;
    std::unique_ptr<WorkerThread> m_pAckThread;
};
