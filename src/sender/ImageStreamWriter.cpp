#include "sender/ImageStreamWriter.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/Clock.h"
#include "common/ErrorCodes.h"
#include "common/Wire.h"

namespace {
constexpr uint8_t kAckMagic[8] = {'w', 'p', 'p', 'i', 'b', 0, 0, 0x10};
constexpr int kPollMs = 30;
}  // namespace

ImageStreamWriter::~ImageStreamWriter() { Close(); }

uint32_t ImageStreamWriter::Checksum(int16_t left, int16_t top, int16_t right, int16_t bottom, uint32_t aux) {
    // Signed 16-bit values summed modulo 2^32.
    return static_cast<uint32_t>(int32_t(left) + int32_t(top) + int32_t(right) + int32_t(bottom)) + aux;
}

void ImageStreamWriter::BuildHeader(const Block& b, uint8_t out[kHeaderSize]) {
    std::memset(out, 0, kHeaderSize);
    std::memcpy(out, "ZELVOIB", 7);
    out[8] = static_cast<uint8_t>(b.codec);
    wire::PutBE32(out + 10, b.delay);
    wire::PutBE16(out + 14, static_cast<uint16_t>(b.left));
    wire::PutBE16(out + 16, static_cast<uint16_t>(b.top));
    wire::PutBE16(out + 18, static_cast<uint16_t>(b.right));
    wire::PutBE16(out + 20, static_cast<uint16_t>(b.bottom));
    wire::PutBE32(out + 22, b.aux);
    wire::PutBE32(out + 26, Checksum(b.left, b.top, b.right, b.bottom, b.aux));
    wire::PutBE32(out + 34, b.size);
    std::memcpy(out + 38, "VIVA", 4);
    wire::PutBE32(out + 42, kTrailerVersion);
}

void ImageStreamWriter::BuildTrailer(uint32_t sn, uint16_t fsn, uint16_t ftot, uint8_t out[kTrailerSize]) {
    std::memset(out, 0, kTrailerSize);
    wire::PutBE32(out, sn);
    wire::PutBE16(out + 5, fsn);
    wire::PutBE16(out + 7, ftot);
    std::memcpy(out + 36, "IBTAIL", 6);
}

void ImageStreamWriter::BuildSenderId(int32_t pk, uint8_t out[kSenderIdSize]) {
    std::memset(out, 0, kSenderIdSize);
    std::memcpy(out, "SenderId", 8);
    wire::PutLE32(out + 8, static_cast<uint32_t>(pk));
}

void ImageStreamWriter::AppendBlock(std::vector<uint8_t>& out, const Block& block, uint32_t sn) {
    uint8_t h[kHeaderSize], t[kTrailerSize];
    BuildHeader(block, h);
    BuildTrailer(sn, block.fsn, block.ftot, t);
    out.insert(out.end(), h, h + kHeaderSize);
    if (block.data != nullptr && block.size > 0) out.insert(out.end(), block.data, block.data + block.size);
    out.insert(out.end(), t, t + kTrailerSize);
}

bool ImageStreamWriter::ParseAck(const uint8_t p[kAckSize], uint32_t& value) {
    if (std::memcmp(p, kAckMagic, sizeof kAckMagic) != 0) return false;
    value = wire::GetBE32(p + 8);
    return true;
}

int32_t ImageStreamWriter::Open(const std::string& host, const std::vector<uint16_t>& ports, uint32_t timeoutMs) {
    LogAt(GetLog(), LOG_INFO, "Open %s ports:%d", host.c_str(), static_cast<int>(ports.size()));
    Close();
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    std::string portText;
    for (uint16_t p : ports) portText += std::to_string(p) + " ";
    if (inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) return SetError(zverr::kNoConnection, host, portText);
    Clock& clock = Clock::Get();
    for (uint16_t port : ports) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return SetError(-errno);
        sa.sin_port = htons(port);
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        if (!ok && errno == EINPROGRESS) {
            const uint32_t start = clock.NowMs();
            while (!ok && clock.NowMs() - start < timeoutMs) {
                pollfd p{fd, POLLOUT, 0};
                int n = ::poll(&p, 1, kPollMs);
                if (n < 0 && errno != EINTR) break;
                if (n <= 0) continue;
                int soErr = 0;
                socklen_t len = sizeof soErr;
                if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0 || soErr != 0) break;
                ok = true;
            }
        }
        if (!ok) {
            ::close(fd);
            continue;
        }
        int fl = fcntl(fd, F_GETFL);
        if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
        LogAt(GetLog(), LOG_INFO, "Open use port# %u sock:%d", port, fd);
        Attach(fd);
        return SetError(0);
    }
    return SetError(zverr::kNoConnection, host, portText);
}

void ImageStreamWriter::Attach(int fd) {
    Close();
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    m_bStop = false;
    m_bPeerClosed = false;
    m_nSn = 0;
    m_nAcked = 0;
    m_nBytes = 0;
    m_fd = fd;
}

int32_t ImageStreamWriter::Start(int32_t pk, bool ackMode, int window) {
    const int fd = m_fd.load();
    LogAt(GetLog(), LOG_INFO, "Start pk:%d ack:%d window:%d sock:%d", pk, ackMode ? 1 : 0, window, fd);
    if (fd < 0) return SetError(zverr::kGracefullyClosed);
    m_bAckMode = ackMode;
    m_nWindow = window > 0 ? window : 1;

    // The greeting: an acknowledgement carrying 0, sent by the receiver at once.
    uint8_t greet[kAckSize];
    size_t got = 0;
    Clock& clock = Clock::Get();
    const uint32_t start = clock.NowMs();
    while (got < kAckSize) {
        if (clock.NowMs() - start >= kGreetingTimeoutMs) return SetError(zverr::kResponseTimeout, "Greeting", "5");
        pollfd p{fd, POLLIN, 0};
        int n = ::poll(&p, 1, kPollMs);
        if (n < 0 && errno != EINTR) return SetError(-errno);
        if (n <= 0) continue;
        ssize_t r = ::recv(fd, greet + got, kAckSize - got, 0);
        if (r == 0) return SetError(zverr::kGracefullyClosed);
        if (r < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return SetError(-errno);
        }
        got += static_cast<size_t>(r);
    }
    uint32_t value = 0;
    if (!ParseAck(greet, value) || value != 0) return SetError(zverr::kInitObject, "greeting");

    uint8_t id[kSenderIdSize];
    BuildSenderId(pk, id);
    int32_t r = SendBytes(id, sizeof id);
    if (r < 0) return r;
    m_pAckThread = WorkerThread::Start(this, &ImageStreamWriter::AckThread);
    return SetError(0);
}

int32_t ImageStreamWriter::SendBytes(const uint8_t* p, size_t n) {
    const int fd = m_fd.load();
    Clock& clock = Clock::Get();
    uint32_t lastProgress = clock.NowMs();
    while (n > 0) {
        if (m_bStop) return SetError(zverr::kSendBlockFailed);
        ssize_t s = ::send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (s > 0) {
            p += s;
            n -= static_cast<size_t>(s);
            m_nBytes += static_cast<uint64_t>(s);
            lastProgress = clock.NowMs();
            continue;
        }
        if (s < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return SetError(-errno);
        if (clock.NowMs() - lastProgress >= kStallLimitMs) return SetError(zverr::kSendBlockFailed);
        pollfd pf{fd, POLLOUT, 0};
        ::poll(&pf, 1, kPollMs);
    }
    return 0;
}

int32_t ImageStreamWriter::Send(const Block& block) {
    if (m_fd.load() < 0 || m_bPeerClosed) return SetError(zverr::kGracefullyClosed);
    const uint32_t sn = m_nSn.load() + 1;
    if (m_bAckMode) {
        // Flow control: wait until the receiver has taken all but window blocks.
        Clock& clock = Clock::Get();
        const uint32_t start = clock.NowMs();
        std::unique_lock<std::mutex> lk(m_ackLock);
        while (sn - 1 - m_nAcked.load() >= static_cast<uint32_t>(m_nWindow)) {
            if (m_bStop) return SetError(zverr::kSendBlockFailed);
            if (m_bPeerClosed) return SetError(zverr::kGracefullyClosed);
            if (clock.NowMs() - start >= kStallLimitMs) return SetError(zverr::kResponseTimeout, "Image block", "30");
            m_ackCond.wait_for(lk, std::chrono::milliseconds(kPollMs));
        }
    }
    uint8_t h[kHeaderSize], t[kTrailerSize];
    BuildHeader(block, h);
    BuildTrailer(sn, block.fsn, block.ftot, t);
    int32_t r = SendBytes(h, sizeof h);
    if (r == 0 && block.size > 0) r = SendBytes(block.data, block.size);
    if (r == 0) r = SendBytes(t, sizeof t);
    if (r < 0) return r;
    m_nSn = sn;
    return 0;
}

void ImageStreamWriter::AckThread() {
    const int fd = m_fd.load();
    uint8_t buf[kAckSize];
    size_t have = 0;
    while (!m_bStop) {
        pollfd p{fd, POLLIN, 0};
        int n = ::poll(&p, 1, kPollMs);
        if (n < 0 && errno != EINTR) break;
        if (n <= 0) continue;
        ssize_t r = ::recv(fd, buf + have, kAckSize - have, MSG_DONTWAIT);
        if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (r <= 0) break;
        have += static_cast<size_t>(r);
        if (have < kAckSize) continue;
        uint32_t value = 0;
        if (ParseAck(buf, value)) {
            LogAt(GetLog(), LOG_DEBUG, "Ack sn:%u sock:%d", value, fd);
            {
                std::lock_guard<std::mutex> g(m_ackLock);
                // Acknowledgements come in order; a smaller one is a late duplicate.
                if (value > m_nAcked.load()) m_nAcked = value;
            }
            m_ackCond.notify_all();
            have = 0;
        } else {
            // Not an acknowledgement: drop one byte and look again.
            LogAt(GetLog(), LOG_NOTICE, "Ack unknown data 0x%02X sock:%d", buf[0], fd);
            std::memmove(buf, buf + 1, kAckSize - 1);
            have = kAckSize - 1;
        }
    }
    if (!m_bStop) {
        LogAt(GetLog(), LOG_INFO, "Image connection closed by the receiver sock:%d", fd);
        m_bPeerClosed = true;
        m_ackCond.notify_all();
    }
}

bool ImageStreamWriter::WaitAllAcked(uint32_t timeoutMs) {
    if (!m_bAckMode) return false;
    Clock& clock = Clock::Get();
    const uint32_t start = clock.NowMs();
    std::unique_lock<std::mutex> lk(m_ackLock);
    while (m_nAcked.load() < m_nSn.load()) {
        if (m_bStop || m_bPeerClosed || clock.NowMs() - start >= timeoutMs) return false;
        m_ackCond.wait_for(lk, std::chrono::milliseconds(kPollMs));
    }
    return true;
}

void ImageStreamWriter::Abort() {
    m_bStop = true;
    m_ackCond.notify_all();
}

void ImageStreamWriter::Close() {
    Abort();
    m_pAckThread.reset();
    int fd = m_fd.exchange(-1);
    if (fd >= 0) {
        LogAt(GetLog(), LOG_INFO, "Close sock:%d sn:%u acked:%u", fd, m_nSn.load(), m_nAcked.load());
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
    }
}
