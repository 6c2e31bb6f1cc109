/*
 * Answers discovery probes from senders on the UDP ports in kPorts. Start opens and binds one
 * socket per port and launches a worker thread. That thread polls the sockets and answers each
 * exact 4-byte "WPPS" datagram with a 128-byte reply. The reply is built from the record that
 * Start was given, re-read for every answer. Stop clears the running flag, joins the thread and
 * only then closes the sockets, so the thread never polls a closed descriptor.
 */
#include "receiver/ReplyDiscovery.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "common/Clock.h"
#include "common/ErrorCodes.h"
#include "common/Wire.h"

ReplyDiscovery::~ReplyDiscovery() { Stop(); }

// Writes the "ZVPP" magic, then copies record fields to fixed reply offsets, turning each
// little-endian number into big-endian. Bytes not written, such as 90..96, stay zero from the
// memset.
void ReplyDiscovery::BuildReply(const uint8_t* r, uint8_t* out) {
    using A = AnnounceRecord;
    std::memset(out, 0, kReplySize);
    std::memcpy(out, "ZVPP", 4);
    wire::PutBE32(out + 4, wire::GetLE32(r + A::kOffValue0));
    wire::PutBE16(out + 8, wire::GetLE16(r + A::kOffCommandPort));
    wire::PutBE16(out + 10, wire::GetLE16(r + A::kOffImagePort));
    wire::PutBE16(out + 12, wire::GetLE16(r + A::kOffPort3));
    wire::PutBE16(out + 14, wire::GetLE16(r + A::kOffPort4));
    std::memcpy(out + 16, r + A::kOffName, A::kNameSize);
    std::memcpy(out + 56, r + A::kOffModel, A::kModelSize);
    std::memcpy(out + 63, r + A::kOffCapabilities, A::kCapabilityCount);
    out[88] = r[A::kOffValue74];
    out[89] = r[A::kOffValue75];
    out[97] = r[A::kOffNoLoginCode];
    std::memcpy(out + 98, r + A::kOffReserved77, A::kReserved77Size);
    std::memcpy(out + 114, r + A::kOffValue93, A::kValue93Size);
    std::memcpy(out + 118, r + A::kOffValue97, 2);
    out[120] = r[A::kOffValue99];
}

ReplyDiscovery::Reply ReplyDiscovery::BuildReply(const AnnounceRecord& record) {
    AnnounceRecord::Bytes bytes = record.Snapshot();
    Reply reply;
    BuildReply(bytes.data(), reply.data());
    return reply;
}

// Calls Stop first, so a second Start drops the old thread and sockets before opening new ones.
int32_t ReplyDiscovery::Start(const AnnounceRecord* record) {
    Stop();
    m_pRecord = record;
    for (uint16_t port : kPorts) {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // Sockets opened before the failing one stay in m_vSockets until the next Stop closes
        // them.
        if (fd < 0) return SetError(-errno);
        m_vSockets.push_back(fd);
        int one = 1;
        if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof(one)) != 0)
            LogAt(m_pLog, LOG_WARN, "Start setsockopt(SO_BROADCAST) fail %d", errno);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        addr.sin_port = htons(port);
        // A port that cannot be bound is only logged; its socket stays in the polled set.
        if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
            LogAt(m_pLog, LOG_WARN, "Start bind port %d error: %d", port, errno);
    }
    // Set before the thread starts so its loop does not exit at once.
    m_bRunning = true;
    try {
        m_pReplyDiscoveryThread = WorkerThread::Start(this, &ReplyDiscovery::ThreadProc);
    } catch (const std::system_error&) {
        m_bRunning = false;
        return SetError(zverr::kCreateObject, "m_pReplyDiscoveryThread");
    }
    return SetError(0);
}

void ReplyDiscovery::Stop() {
    m_bRunning = false;
    if (m_pReplyDiscoveryThread) {
        m_pReplyDiscoveryThread->Join();
        m_pReplyDiscoveryThread.reset();
    }
    for (int fd : m_vSockets) close(fd);
    m_vSockets.clear();
}

void ReplyDiscovery::ThreadProc() {
    std::vector<pollfd> fds;
    for (int fd : m_vSockets) {
        // At most 64 descriptors are polled; kPorts yields three.
        if (fds.size() < 64) fds.push_back(pollfd{fd, POLLIN, 0});
    }
    while (m_bRunning.load()) {
        for (pollfd& p : fds) p.revents = 0;
        // A zero timeout makes poll return at once. The idle sleep of kIdleSleepMs is what paces
        // the loop and bounds how long Stop waits for Join.
        int n = poll(fds.data(), fds.size(), 0);
        if (n < 0) {
            // A signal delivered to this thread is no reason to stop answering.
            if (errno == EINTR) continue;
            return;
        }
        if (n == 0) {
            Clock::Get().SleepMs(kIdleSleepMs);
            continue;
        }
        for (const pollfd& p : fds) {
            // A queued ICMP error also wakes the poll; receiving clears it.
            if ((p.revents & (POLLIN | POLLERR)) == 0) continue;
            uint8_t buf[4];
            sockaddr_in from{};
            socklen_t fromLen = sizeof(from);
            // MSG_TRUNC reports the datagram's real length, so longer ones are told apart.
            ssize_t got = recvfrom(p.fd, buf, sizeof(buf), MSG_TRUNC | MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &fromLen);
            // Only a datagram of exactly 4 bytes with this content is answered; longer, shorter or
            // failed reads are skipped.
            if (got != 4 || std::memcmp(buf, "WPPS", 4) != 0) continue;
            const AnnounceRecord* record = m_pRecord.load();
            if (record == nullptr) continue;
            Reply reply = BuildReply(*record);
            // The reply goes back through the same socket to the probe's source address; a failed
            // send is ignored.
            sendto(p.fd, reply.data(), reply.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&from), fromLen);
        }
    }
}
