// The sender's image connection against the receiver's real block stream,
// and against a scripted peer for the acknowledgement window.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "FakeReceiver.h"
#include "common/ErrorCodes.h"
#include "sender/ImageStreamWriter.h"
#include "support/IBBlockWriter.h"
#include "support/TestSockets.h"

namespace {

using namespace std::chrono_literals;
using Block = ImageStreamWriter::Block;

// data points into payload without copying, so the string must outlive the Send that uses the
// block.
Block MakeBlock(const std::string& payload, int16_t l, int16_t t, int16_t r, int16_t b, uint16_t fsn = 1,
                uint16_t ftot = 1, uint32_t delay = 0) {
    Block k;
    k.left = l;
    k.top = t;
    k.right = r;
    k.bottom = b;
    k.fsn = fsn;
    k.ftot = ftot;
    k.delay = delay;
    k.data = reinterpret_cast<const uint8_t*>(payload.data());
    k.size = static_cast<uint32_t>(payload.size());
    return k;
}

class WithIBReceiver : public ::testing::Test {
protected:
    // Starts the receiver's stream on the server end and the writer on the client end.
    int32_t StartBoth(int32_t receiverKey, int32_t senderKey, bool ack) {
        auto pair = testsock::MakeTcpPair();
        ib.SetAckMode(ack ? 1 : 0);
        ib.SetPrimaryKey(receiverKey);
        // ib.Init and writer.Start each wait on the other end of the greeting, so Init runs on its
        // own thread, which is joined after Start returns.
        std::thread t([&, fd = pair.server.Release()] { initResult = ib.Init(fd, fifo.data(), uint32_t(fifo.size())); });
        writer.Attach(pair.client.Release());
        int32_t r = writer.Start(senderKey, ack, 2);
        t.join();
        return r;
    }
    // A 1 MiB buffer for the receiver's block stream.
    std::vector<uint8_t> fifo = std::vector<uint8_t>(1 << 20);
    RecordingIB ib;
    ImageStreamWriter writer;
    // Stays 1 if Init never ran.
    int32_t initResult = 1;
};

TEST_F(WithIBReceiver, BlocksArriveWithTheirFieldsAndAreAcknowledged) {
    ASSERT_EQ(StartBoth(42, 42, true), 0) << writer.GetErrorMessage();
    ASSERT_EQ(initResult, 0);
    const std::string p1(5000, 'a'), p2 = "second", p3 = "third!";
    // The three blocks differ in rectangle, frame numbers and delay, so each field can be checked
    // on arrival.
    ASSERT_EQ(writer.Send(MakeBlock(p1, 0, 0, 639, 359, 1, 1, 0)), 0);
    ASSERT_EQ(writer.Send(MakeBlock(p2, 0, 0, 63, 63, 1, 2, 33)), 0);
    ASSERT_EQ(writer.Send(MakeBlock(p3, 64, 0, 127, 63, 2, 2, 0)), 0);
    ASSERT_TRUE(ib.WaitBlocks(3));
    auto got = ib.Blocks();
    EXPECT_EQ(got[0].payload, p1);
    EXPECT_EQ(got[0].info.right, 639);
    EXPECT_EQ(got[0].info.bottom, 359);
    EXPECT_EQ(got[1].payload, p2);
    EXPECT_EQ(got[1].info.delay, 33u);
    EXPECT_EQ(got[2].info.left, 64);
    EXPECT_EQ(got[2].info.fsn, 2);
    EXPECT_EQ(got[2].info.ftot, 2);
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(got[i].info.sn, i + 1);
        EXPECT_EQ(got[i].info.codec, 4);
    }
    auto end = std::chrono::steady_clock::now() + 3s;
    while (writer.LastAcked() < 3 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(writer.LastAcked(), 3u);
    // The count is a 32-byte greeting plus, per block, a 46-byte header and a 42-byte trailer
    // around the payload: 32 + 3 × 88 + 5012 = 5308.
    EXPECT_EQ(writer.BytesSent(), 32u + 3 * (46 + 42) + p1.size() + p2.size() + p3.size());
}

TEST_F(WithIBReceiver, AWrongKeyIsRefusedByTheReceiver) {
    EXPECT_EQ(StartBoth(42, 41, false), 0);  // the writer cannot know yet
    EXPECT_EQ(initResult, zverr::kInitObject);
    // The receiver closes after refusing the key, which the writer notices only later.
    auto end = std::chrono::steady_clock::now() + 3s;
    while (!writer.PeerClosed() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(writer.PeerClosed());
    const std::string p = "x";
    // Once the peer has closed, Send reports the graceful close.
    EXPECT_EQ(writer.Send(MakeBlock(p, 0, 0, 1, 1)), zverr::kGracefullyClosed);
}

class WithScriptedPeer : public ::testing::Test {
protected:
    void SetUp() override {
        // peer is the raw server end, so each test scripts the receiver's bytes itself.
        auto pair = testsock::MakeTcpPair();
        peer = std::move(pair.server);
        writer.Attach(pair.client.Release());
    }
    testsock::Fd peer;
    ImageStreamWriter writer;
};

TEST_F(WithScriptedPeer, AtMostTheWindowIsSentAheadOfTheAcknowledgements) {
    // Ack(0) is written in advance so that Start, which waits for it, can finish.
    ASSERT_TRUE(testsock::WriteAll(peer.Get(), IBBlockWriter::Ack(0)));
    std::atomic<int32_t> started{1};
    std::thread t([&] { started = writer.Start(5, true, 2); });
    // Start sends a 32-byte sender id for key 5.
    EXPECT_EQ(testsock::ReadExactly(peer.Get(), 32), IBBlockWriter::SenderId(5));
    t.join();
    ASSERT_EQ(started, 0);

    const std::string p = "payload";
    // Each block is 46 + 7 + 42 = 95 bytes, so the first two blocks make 190 bytes.
    const size_t blockBytes = 46 + p.size() + 42;
    ASSERT_EQ(writer.Send(MakeBlock(p, 0, 0, 9, 9)), 0);
    ASSERT_EQ(writer.Send(MakeBlock(p, 0, 0, 9, 9)), 0);
    std::atomic<bool> third{false};
    std::thread s([&] {
        writer.Send(MakeBlock(p, 0, 0, 9, 9));
        third = true;
    });
    EXPECT_EQ(testsock::ReadExactly(peer.Get(), 2 * blockBytes).size(), 2 * blockBytes);
    std::this_thread::sleep_for(150ms);
    // With a window of 2 and no acknowledgement past 0, the third Send blocks.
    EXPECT_FALSE(third.load());  // waits for room in the window
    EXPECT_EQ(testsock::ReadAvailable(peer.Get(), 50), "");
    // Ack(1) frees one slot, which lets the third block go out.
    ASSERT_TRUE(testsock::WriteAll(peer.Get(), IBBlockWriter::Ack(1)));
    std::string rest = testsock::ReadExactly(peer.Get(), blockBytes);
    s.join();
    EXPECT_TRUE(third.load());
    ASSERT_EQ(rest.size(), blockBytes);
    // The trailer starts at offset 46 + 7 = 53, so its byte 3 is offset 56, where sn 3 is
    // expected.
    EXPECT_EQ(uint8_t(rest[46 + p.size() + 3]), 3);  // sn 3 in the trailer
}

TEST_F(WithScriptedPeer, AbortEndsAWaitingSend) {
    ASSERT_TRUE(testsock::WriteAll(peer.Get(), IBBlockWriter::Ack(0)));
    // A window of 1 makes the second Send wait for an acknowledgement that never comes.
    ASSERT_EQ(writer.Start(5, true, 1), 0);
    const std::string p = "payload";
    ASSERT_EQ(writer.Send(MakeBlock(p, 0, 0, 9, 9)), 0);
    std::atomic<int32_t> r{1};
    std::thread s([&] { r = writer.Send(MakeBlock(p, 0, 0, 9, 9)); });
    std::this_thread::sleep_for(100ms);
    writer.Abort();
    s.join();
    // Abort wakes the waiting Send, which then fails instead of hanging.
    EXPECT_EQ(r, zverr::kSendBlockFailed);
}

TEST_F(WithScriptedPeer, GreetingProblems) {
    // A peer that closes at once (the receiver refused the image connection).
    peer.Reset();
    // The peer end is already closed, so Start sees EOF instead of a greeting.
    EXPECT_EQ(writer.Start(1, false, 4), zverr::kGracefullyClosed);

    auto pair = testsock::MakeTcpPair();
    ImageStreamWriter other;
    other.Attach(pair.client.Release());
    ASSERT_TRUE(testsock::WriteAll(pair.server.Get(), std::string("HTTP/1.1 400")));
    // Bytes that are not an acknowledgement make Start fail with kInitObject.
    EXPECT_EQ(other.Start(1, false, 4), zverr::kInitObject);
}

}  // namespace
