// The sender's command connection against the receiver's real command
// catalogue over loopback, and against a peer that falls silent.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "FakeReceiver.h"
#include "common/ErrorCodes.h"
#include "sender/InputSink.h"
#include "sender/SenderSession.h"
#include "support/LogCapture.h"
#include "support/TestSockets.h"

namespace {

using namespace std::chrono_literals;

// Polls every 5 ms until the deadline, then checks one last time, so a condition that became true
// during the final sleep still counts.
template <class Pred>
bool WaitUntil(Pred pred, int ms = 3000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return pred();
}

// Callbacks arrive on the session's own thread while the test reads Events, so every access to
// events holds the mutex.
class RecordingSink : public InputSink {
public:
    void OnMouseReport(const uint8_t r[4]) override {
        std::lock_guard<std::mutex> g(mu);
        // r[3] is cast to int8_t so the wheel byte reads as signed, making 0xFF print as -1.
        events.push_back("mouse:" + std::to_string(r[0]) + ":" + std::to_string(int8_t(r[3])));
    }
    void OnInputEvent(uint16_t type, uint16_t code, int32_t value) override {
        std::lock_guard<std::mutex> g(mu);
        events.push_back("event:" + std::to_string(type) + ":" + std::to_string(code) + ":" + std::to_string(value));
    }
    std::vector<std::string> Events() {
        std::lock_guard<std::mutex> g(mu);
        return events;
    }
    std::mutex mu;
    std::vector<std::string> events;
};

class SenderSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The log and the sink are attached before Connect, so they see the connection's traffic
        // from its very start.
        session.SetLog(&log);
        session.AddInputSink(&sink);
        ASSERT_EQ(session.Connect("127.0.0.1", {fake.CommandPort()}, 3), 0) << session.GetErrorMessage();
        // Waiting until the receiver side reports the connection keeps each test from racing the
        // accept.
        ASSERT_TRUE(WaitUntil([&] { return fake.cmd.IsConnected(); }));
    }
    LogCapture log;
    FakeReceiver fake;
    RecordingSink sink;
    SenderSession session;
};

TEST_F(SenderSessionTest, TheRequestsOfAProjection) {
    DiscoveryReply announce;
    ASSERT_EQ(session.GetAnnounce(announce), 0) << session.GetErrorMessage();
    EXPECT_EQ(announce.name, "Fake Receiver");
    // The announce carries the receiver's configured port 443, not the loopback port that was
    // actually dialled.
    EXPECT_EQ(announce.commandPort, 443);

    SenderSession::Capability cap;
    ASSERT_EQ(session.GetCapability(cap), 0);
    EXPECT_EQ(cap.width, 320);
    EXPECT_EQ(cap.height, 180);
    EXPECT_EQ(cap.codecs, (std::vector<uint8_t>{4, 2}));

    uint8_t result = 0;
    ASSERT_EQ(session.Login("alice", "1234", result), 0);
    EXPECT_EQ(result, 1);
    int32_t pk = 0;
    ASSERT_EQ(session.GetKey(pk), 0);
    EXPECT_EQ(pk, 7);
    // The flag `true` appears in the record as the trailing 1 of prebuf:500:1.
    ASSERT_EQ(session.SetPreBufTime(500, true, result), 0);
    EXPECT_EQ(result, 1);
    uint8_t granted = 0;
    // Without acknowledgement the record shows start:3 rather than startack:3, and the receiver
    // grants the requested 3.
    ASSERT_EQ(session.StartPlay(3, false, granted), 0);
    EXPECT_EQ(granted, 3);
    SenderSession::FrameBufferAnswer fb;
    ASSERT_EQ(session.SetFrameBuffer(640, 360, 24, fb), 0);
    EXPECT_EQ(fb.width, 640);
    EXPECT_EQ(fb.height, 360);
    EXPECT_EQ(fb.depth, 24);
    EXPECT_EQ(fb.selector, 1);
    EXPECT_EQ(fb.result, 0);
    ASSERT_EQ(session.StopPlay(3, result), 0);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(fake.cmd.Calls(), (std::vector<std::string>{"announce", "capability", "login:alice/1234", "prebuf:500:1",
                                                          "start:3", "framebuffer:640x360:24", "stop:3"}));
    // The login code never reaches the log.
    EXPECT_FALSE(log.Contains("1234")) << log.Dump();
}

TEST_F(SenderSessionTest, RefusalsComeBackAsResults) {
    fake.cmd.loginResult = 0;
    fake.cmd.grant = false;
    // The result starts at 9, so the 0 checked below can only come from Login writing it. A
    // refusal is a successful call (0) whose result is 0.
    uint8_t result = 9;
    ASSERT_EQ(session.Login("bob", "", result), 0);
    EXPECT_EQ(result, 0);
    ASSERT_EQ(session.StartPlay(0x80, true, result), 0);
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(fake.cmd.WaitCall("startack:128"));
}

TEST_F(SenderSessionTest, TheReceiversStopRequestIsAnsweredAndNoted) {
    uint8_t granted = 0;
    ASSERT_EQ(session.StartPlay(0x80, false, granted), 0);
    EXPECT_FALSE(session.StopRequested());
    // The receiver's own stop notice waits for our 0x89 answer.
    EXPECT_EQ(fake.cmd.StopPlayImage(0x80), 1);
    EXPECT_TRUE(WaitUntil([&] { return session.StopRequested(); }));
    // Its event notice is answered with 1 as well.
    EXPECT_EQ(fake.cmd.NoticeEvent(0xB6), 1);
}

TEST_F(SenderSessionTest, ForwardedMessageGetsAnEmptyReply) {
    // The reply starts with three bytes, so an empty reply afterwards shows the sender's answer
    // actually replaced it.
    ProtocolBase::Bytes reply{1, 2, 3};
    const uint8_t data[5] = {'h', 'e', 'l', 'l', 'o'};
    EXPECT_EQ(fake.cmd.ForwardMessage(9, 5, data, reply), 0);
    EXPECT_TRUE(reply.empty());
}

TEST_F(SenderSessionTest, KeepAlivePingsAreAnswered) {
    session.StartKeepAlive(50);
    // Two answered pings show the keep-alive repeats rather than firing once.
    EXPECT_TRUE(WaitUntil([&] { return session.PongCount() >= 2; })) << log.Dump();
    EXPECT_FALSE(session.ConnectionLost());
}

TEST_F(SenderSessionTest, RemoteInputReachesTheSinksAndTheStreamStaysInStep) {
    const uint8_t mouse[8] = {0xF2, 0x09, 0, 0, 0xFF, 0, 0, 0};
    // Layout of the 20-byte event data: byte 0 tags it (0xF1), the type is little-endian at bytes
    // 9–10, the code at 11–12 and the value at 13 onward.
    uint8_t key[20] = {0xF1};
    key[9] = 1;    // type EV_KEY, little-endian
    key[11] = 30;  // code
    key[13] = 1;   // pressed
    uint8_t abs[20] = {0xF1};
    abs[9] = 3;
    abs[11] = 1;
    abs[13] = 0x00;
    // Bytes 13 and 14 hold 0x00 and 0x80, giving a value of 0x8000, which is 32768.
    abs[14] = 0x80;  // 32768
    // The return values are the prefix plus the data: 8+8=16 and 8+20=28.
    ASSERT_EQ(fake.cmd.SendCommandData(mouse, 8, 0, true), 16);
    ASSERT_EQ(fake.cmd.SendCommandData(key, 20, 0, true), 28);
    ASSERT_EQ(fake.cmd.SendCommandData(abs, 20, 0, true), 28);
    ASSERT_TRUE(WaitUntil([&] { return sink.Events().size() == 3; }));
    EXPECT_EQ(sink.Events(), (std::vector<std::string>{"mouse:9:-1", "event:1:30:1", "event:3:1:32768"}));
    // A request answered after the raw frames shows the reader stayed aligned on frame boundaries
    // after data of several lengths.
    int32_t pk = 0;
    EXPECT_EQ(session.GetKey(pk), 0);
    EXPECT_EQ(pk, 7);
    EXPECT_FALSE(log.Contains("unknown prefix data")) << log.Dump();
}

TEST(SenderSessionSilence, ASilentReceiverEndsTheConnection) {
    testsock::Listener l = testsock::Listen(0);
    SenderSession session;
    // The peer below accepts but never writes. After 300 ms without traffic the session drops the
    // connection and records kRollTimeout.
    session.SetAliveTimeoutMs(300);
    ASSERT_EQ(session.Connect("127.0.0.1", {l.port}, 3), 0);
    testsock::Fd peer = testsock::Accept(l);
    ASSERT_TRUE(peer.Valid());
    EXPECT_TRUE(WaitUntil([&] { return session.ConnectionLost(); }));
    EXPECT_EQ(session.GetErrorCode(), zverr::kRollTimeout);
}

TEST(SenderSessionSilence, AnUnansweredRequestTimesOut) {
    testsock::Listener l = testsock::Listen(0);
    SenderSession session;
    ASSERT_EQ(session.Connect("127.0.0.1", {l.port}, 3), 0);
    testsock::Fd peer = testsock::Accept(l);
    // The peer is closed at once, so the request cannot be answered: it returns a negative code
    // and the session marks the connection lost.
    peer.Reset();  // the receiver goes away
    int32_t pk = 0;
    EXPECT_LT(session.GetKey(pk), 0);
    EXPECT_TRUE(WaitUntil([&] { return session.ConnectionLost(); }));
}

}  // namespace
