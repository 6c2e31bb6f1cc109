#include "common/ConnSocket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/Clock.h"
#include "support/TestSockets.h"

namespace {

using Steady = std::chrono::steady_clock;

long ElapsedMs(Steady::time_point since) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - since).count());
}

// The receiving end adopted by a ConnSocket, the sending end kept as a plain fd.
class ConnSocketPair : public ::testing::Test {
protected:
    void SetUp() override {
        testsock::TcpPair pair = testsock::MakeTcpPair();
        ASSERT_TRUE(pair.client.Valid());
        ASSERT_TRUE(pair.server.Valid());
        peer = std::move(pair.client);
        conn.Adopt(pair.server.Release());
    }
    void Send(const std::string& bytes) { ASSERT_TRUE(testsock::WriteAll(peer.Get(), bytes)); }
    std::string Str(const char* p, int n) { return n > 0 ? std::string(p, static_cast<size_t>(n)) : std::string(); }

    testsock::Fd peer;
    ConnSocket conn;
};

TEST_F(ConnSocketPair, ShortPeekKeepsItsBytesThroughTheSocketTimeout) {
    ASSERT_EQ(SetSocketTimeouts(conn.Handle(), 0, 200), 0);
    Send("abc");
    char buf[8] = {};
    // Three bytes arrive, then nothing until the receive time-out: -1, bytes kept.
    EXPECT_EQ(conn.RecvAll(buf, 8, MSG_PEEK), -1);
    EXPECT_EQ(conn.PeekBuffered(), 3u);
    // The socket itself no longer holds them: they live only in the peek buffer.
    EXPECT_EQ(testsock::ReadAvailable(conn.Handle(), 20), "");

    Send("defgh");
    EXPECT_EQ(conn.RecvAll(buf, 8, MSG_PEEK), 8);
    EXPECT_EQ(Str(buf, 8), "abcdefgh");
    EXPECT_EQ(conn.PeekBuffered(), 8u);

    // A peek served wholly from the buffer leaves it as it was.
    char small[4] = {};
    EXPECT_EQ(conn.RecvAll(small, 4, MSG_PEEK), 4);
    EXPECT_EQ(Str(small, 4), "abcd");
    EXPECT_EQ(conn.PeekBuffered(), 8u);

    char again[8] = {};
    EXPECT_EQ(conn.RecvAll(again, 8, 0), 8);
    EXPECT_EQ(Str(again, 8), "abcdefgh");
    EXPECT_EQ(conn.PeekBuffered(), 0u);
}

TEST_F(ConnSocketPair, ConsumingPartOfThePeekBufferKeepsTheRest) {
    Send("0123456789");
    char buf[10] = {};
    ASSERT_EQ(conn.RecvAll(buf, 10, MSG_PEEK), 10);
    EXPECT_EQ(conn.RecvAll(buf, 4, 0), 4);
    EXPECT_EQ(Str(buf, 4), "0123");
    EXPECT_EQ(conn.PeekBuffered(), 6u);
    // Buffer first, then the socket.
    Send("AB");
    EXPECT_EQ(conn.RecvAll(buf, 8, 0), 8);
    EXPECT_EQ(Str(buf, 8), "456789AB");
    EXPECT_EQ(conn.PeekBuffered(), 0u);
}

TEST_F(ConnSocketPair, PeekEndsAtTheTimeLimitAndKeepsWhatItSaw) {
    ManualClock clock;
    Clock::Install(&clock);
    Send("abc");
    std::thread trickle([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        testsock::WriteAll(peer.Get(), "d");
    });
    char buf[8] = {};
    // Each 5 ms retry sleep moves the manual clock: with a 10 ms limit the loop
    // takes "abc", waits for the trickled "d", and then stops.
    const int n = conn.RecvAll(buf, 8, MSG_PEEK, nullptr, 10);
    trickle.join();
    Clock::Install(nullptr);
    EXPECT_EQ(n, 4);
    EXPECT_EQ(Str(buf, 4), "abcd");
    EXPECT_EQ(conn.PeekBuffered(), 4u);

    Send("efgh");
    char all[8] = {};
    EXPECT_EQ(conn.RecvAll(all, 8, MSG_PEEK), 8);
    EXPECT_EQ(Str(all, 8), "abcdefgh");
    char consumed[8] = {};
    EXPECT_EQ(conn.RecvAll(consumed, 8, 0), 8);
    EXPECT_EQ(Str(consumed, 8), "abcdefgh");
    EXPECT_EQ(conn.PeekBuffered(), 0u);
}

TEST_F(ConnSocketPair, DroppedKeepGoingFlagReturnsShort) {
    Send("xy");
    char buf[8] = {};
    const bool keepGoing = false;
    EXPECT_EQ(conn.RecvAll(buf, 8, 0, &keepGoing, 5000), 2);
    EXPECT_EQ(Str(buf, 2), "xy");

    Send("z");
    std::atomic<bool> atomicKeepGoing{false};
    EXPECT_EQ(conn.RecvAll(buf, 8, 0, &atomicKeepGoing, 5000), 1);
    EXPECT_EQ(buf[0], 'z');
}

TEST_F(ConnSocketPair, ClosedPeerReturnsZeroAtOnce) {
    Send("ab");
    char buf[8] = {};
    peer.Reset();
    const auto t0 = Steady::now();
    // Two bytes came before the close: the 0 of the socket is passed on anyway.
    EXPECT_EQ(conn.RecvAll(buf, 8, 0), 0);
    EXPECT_EQ(conn.RecvAll(buf, 8, MSG_PEEK), 0);
    EXPECT_LT(ElapsedMs(t0), 1000);
}

TEST_F(ConnSocketPair, SendAllDeliversEverything) {
    std::string data(1 << 20, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    std::string got;
    std::thread reader([&] { got = testsock::ReadExactly(peer.Get(), data.size(), 10000); });
    EXPECT_EQ(conn.SendAll(data.data(), data.size()), static_cast<int>(data.size()));
    reader.join();
    EXPECT_TRUE(got == data);
}

TEST_F(ConnSocketPair, SendAllToAPeerThatStopsReadingReturnsShortAfterFiveSeconds) {
    testsock::SetSmallBuffers(conn.Handle());
    testsock::SetSmallBuffers(peer.Get());
    ASSERT_EQ(SetSocketTimeouts(conn.Handle(), 200, 0), 0);
    const std::vector<char> data(16 << 20, 'x');
    const auto t0 = Steady::now();
    const int sent = conn.SendAll(data.data(), data.size());
    const long ms = ElapsedMs(t0);
    EXPECT_GT(sent, 0);
    EXPECT_LT(sent, static_cast<int>(data.size()));
    EXPECT_GE(ms, 4900);
    EXPECT_LT(ms, 8000);
}

TEST_F(ConnSocketPair, SendAllGivesUpAtOnceOnADeadConnection) {
    linger lg{1, 0};
    ASSERT_EQ(setsockopt(peer.Get(), SOL_SOCKET, SO_LINGER, &lg, sizeof(lg)), 0);
    peer.Reset();  // reset, not a graceful close
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::vector<char> data(1 << 20, 'x');
    const auto t0 = Steady::now();
    EXPECT_LT(conn.SendAll(data.data(), data.size()), static_cast<int>(data.size()));
    EXPECT_LT(ElapsedMs(t0), 1000);
}

TEST_F(ConnSocketPair, CloseWaitsForARunningSend) {
    // The send time-out keeps the test bounded even if the drain never came.
    ASSERT_EQ(SetSocketTimeouts(conn.Handle(), 200, 0), 0);
    // More than the loopback buffers hold, so the send cannot end before the drain.
    const std::vector<char> data(16 << 20, 's');
    std::atomic<bool> started{false}, sendDone{false};
    std::atomic<int64_t> drainStart{0}, closeEnd{0};
    int sent = -2;
    auto now = [] { return static_cast<int64_t>(Steady::now().time_since_epoch().count()); };
    std::thread sender([&] {
        started = true;
        sent = conn.SendAll(data.data(), data.size());
        sendDone = true;
    });
    while (!started.load()) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // nobody reads: the send is stuck
    std::string got;
    std::thread reader([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        drainStart = now();
        got = testsock::ReadExactly(peer.Get(), data.size(), 10000);
    });
    const bool finishedBeforeClose = sendDone.load();
    conn.Close();
    closeEnd = now();
    sender.join();
    reader.join();
    EXPECT_FALSE(finishedBeforeClose);
    EXPECT_EQ(sent, static_cast<int>(data.size()));
    EXPECT_EQ(got.size(), data.size());
    // The send could only finish once the drain began, and Close waited for it.
    EXPECT_GE(closeEnd.load(), drainStart.load());
    EXPECT_EQ(conn.Handle(), -1);
}

TEST_F(ConnSocketPair, AdoptClosesThePreviousHandleAndEmptiesThePeekBuffer) {
    Send("abc");
    char buf[3];
    ASSERT_EQ(conn.RecvAll(buf, 3, MSG_PEEK), 3);
    ASSERT_EQ(conn.PeekBuffered(), 3u);
    testsock::TcpPair other = testsock::MakeTcpPair();
    conn.Adopt(other.server.Release());
    EXPECT_EQ(conn.PeekBuffered(), 0u);
    // The old connection was closed: its peer sees the end of stream.
    char c;
    EXPECT_EQ(recv(peer.Get(), &c, 1, 0), 0);
}

TEST(ConnSocket, NoHandleFailsWithoutBlocking) {
    ConnSocket conn;
    EXPECT_EQ(conn.Handle(), -1);
    char buf[4];
    EXPECT_EQ(conn.RecvAll(buf, 4, 0), -1);
    const auto t0 = Steady::now();
    EXPECT_EQ(conn.SendAll("abcd", 4), 0);
    EXPECT_LT(ElapsedMs(t0), 1000);
    conn.Close();  // nothing to close
    EXPECT_EQ(conn.Handle(), -1);
}

TEST(ConnSocket, WaitReadableAndHelpers) {
    testsock::TcpPair pair = testsock::MakeTcpPair();
    ASSERT_TRUE(pair.server.Valid());
    EXPECT_EQ(WaitReadable(pair.server.Get(), 30), 0);
    ASSERT_TRUE(testsock::WriteAll(pair.client.Get(), "q"));
    EXPECT_EQ(WaitReadable(pair.server.Get(), 1000), 1);
    EXPECT_EQ(SetSocketTimeouts(-1, 10, 10), -EBADF);
    EXPECT_EQ(Ipv4ToString(htonl(0x7F000001)), "127.0.0.1");
    EXPECT_EQ(Ipv4ToString(htonl(0xC0A8010A)), "192.168.1.10");
}

}  // namespace
