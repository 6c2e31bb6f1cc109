/*
 * Implements the steps a protocol test strings together. SetUp installs the stepped clock and the
 * captured log before any start, and StartReceiver initialises and drops the start-up events. Join
 * opens a command connection on port 443, while OpenImage and Project add the image connection on
 * port 445. TearDown uninitialises the receiver before removing the clock, so the receiver stops
 * before its clock goes away.
 */
#include "ReceiverHarness.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "IBBlockWriter.h"

bool ClosedByPeer(int fd, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    char buf[512];
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        // A poll time-out is no answer and the loop retries until the deadline. Data that arrives
        // is read and dropped; only end of stream (n == 0) or a hard error counts as closed.
        if (::poll(&p, 1, 20) <= 0) continue;
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0) return true;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return true;
    }
    return false;
}

bool Silent(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) == 0;
}

void ReceiverHarness::SetUp() {
    Clock::Install(&clock);
    receiver.SetLog(&log);
}

void ReceiverHarness::TearDown() {
    receiver.Uninit();
    Clock::Install(nullptr);
}

void ReceiverHarness::StartReceiver() {
    ASSERT_EQ(receiver.Init(&record), 0) << receiver.GetErrorMessage();
    receiver.ClearEvents();
}

Peer ReceiverHarness::Join(bool login, const std::string& password) {
    Peer p;
    p.cmd = std::make_unique<ScriptedSender>(443);
    EXPECT_TRUE(p->Connected());
    if (login) {
        EXPECT_EQ(p->Login("tester", password), 1);
    }
    p.pk = p->GetKey();
    EXPECT_GT(p.pk, 0);
    return p;
}

testsock::Fd ReceiverHarness::OpenImage(const Peer& p) {
    testsock::Fd fd = testsock::Connect(445);
    EXPECT_TRUE(testsock::WriteAll(fd.Get(), IBBlockWriter::SenderId(p.pk)));
    EXPECT_EQ(testsock::ReadExactly(fd.Get(), 12), IBBlockWriter::Ack(0));
    // Ack 0 is the greeting. The connection counts as admitted only once the server's pending
    // start tick is back to 0.
    EXPECT_TRUE(WaitUntil([&] { return Server().GetPendingStartTick() == 0; }));
    return fd;
}

testsock::Fd ReceiverHarness::Project(Peer& p, uint8_t split) {
    // Code 0x86 carries the split byte, and the acknowledgement must echo the same split.
    EXPECT_EQ(p->Result(0x86, Byte(split)), split);
    return OpenImage(p);
}

void ReceiverHarness::ExpectStopRequest(Peer& p, uint8_t split) {
    // The stop request is code 0x88 with one payload byte holding the split; the reply is code
    // 0x89 with the byte 1.
    EXPECT_EQ(p->Answer(0x88, 1), Byte(split));
    p->Send(0x89, Byte(1));
}
