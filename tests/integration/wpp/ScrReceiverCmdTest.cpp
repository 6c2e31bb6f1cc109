// The receiver's command catalogue driven by a scripted sender over loopback.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/Clock.h"
#include "common/ErrorCodes.h"
#include "common/Wire.h"
#include "receiver/ScrReceiverCmd.h"
#include "support/LogCapture.h"
#include "support/TestSockets.h"

namespace {

using Bytes = ProtocolBase::Bytes;
using namespace std::chrono_literals;

// The string is built with an explicit length of 8, so the two trailing NUL bytes are kept. Every
// frame is these 8 bytes, one code byte, then the payload, which is why the reads below add 9 to
// the payload size.
const std::string kPrefix("wppcmd\0\0", 8);
std::string Frame(uint8_t code, const std::string& payload = "") { return kPrefix + char(code) + payload; }
// An acknowledgement carries its result as a single payload byte, so a whole ack is 10 bytes.
std::string Ack(uint8_t code, uint8_t result) { return Frame(code, std::string(1, char(result))); }
std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }
// Big-endian through wire::PutBE32, so 7 becomes the bytes 00 00 00 07.
std::string BE32(uint32_t v) {
    uint8_t b[4];
    wire::PutBE32(b, v);
    return std::string(reinterpret_cast<char*>(b), 4);
}
// Little-endian, low byte first, so 3 becomes 03 00. The stop, pause and seek frames below use
// this for their name lengths.
std::string LE16(uint16_t v) { return std::string{char(v & 0xFF), char(v >> 8)}; }

template <class Pred>
bool WaitUntil(Pred pred, int ms = 3000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(2ms);
    }
    return pred();
}

// The constructor puts RecordPreBuf in place of the 0x8E handler, so the test sees the exact
// payload that the prebuffer command receives. The destructor shuts the engine down while mu and
// calls still exist; any base-class teardown runs only after these members are destroyed.
class TestCmd : public ScrReceiverCmd {
public:
    TestCmd() { SetHandler(0x8E, &TestCmd::RecordPreBuf); }
    ~TestCmd() override { ShutdownEngine(); }

    // This value is returned by OnCheckNCC and becomes the 0x8B acknowledgement byte. The default
    // of 1 explains the Ack(0x8B, 1) expected in several tests.
    std::atomic<int32_t> ncc{1};
    std::atomic<int> closes{0};
    std::mutex mu;
    std::vector<std::string> calls;  // one text per operation call
    // OnForwardMessage copies this into the reply. While it is empty, a 0xC1 answer carries size
    // 0.
    Bytes forwardReply;

    std::vector<std::string> Calls() {
        std::lock_guard<std::mutex> g(mu);
        return calls;
    }
    void Record(const std::string& s) {
        std::lock_guard<std::mutex> g(mu);
        calls.push_back(s);
    }

    void OnGetAnnounce(uint8_t*) override {}
    // CapabilityAnswerLayout checks these values in the answer bytes. For example, cw 1920 is sent
    // as 07 80, and the two codec types appear after a count of 2.
    void OnGetCapability(CapabilityRecord& r) override {
        r.cw = 1920;
        r.ch = 1080;
        r.cf = 16;
        r.icf = 16;
        r.featureA = 1;
        r.rateClass = 30;
        r.value50 = 50;
        r.codecTypes = {4, 7};
    }
    int32_t OnCheckNCC() override { return ncc; }
    int32_t OnLogin(const std::string& u, const std::string& p) override {
        Record("login:" + u + "/" + p);
        return 1;
    }
    void OnUartDevice(const Bytes& d) override { Record("uart:" + Str(d)); }
    void OnUartFrontend(const Bytes& d) override { Record("front:" + Str(d)); }
    void OnForwardMessage(uint32_t id, uint32_t size, const Bytes& d, Bytes& reply) override {
        Record("fwd:" + std::to_string(id) + ":" + std::to_string(size) + ":" + Str(d));
        reply = forwardReply;
    }
    // Records the call and then lets the base class decide the result that becomes the 0xA3
    // acknowledgement.
    int32_t OnStopVideo(uint8_t p, const std::string& n, const uint8_t s[4]) override {
        Record("stop:" + std::to_string(p) + ":" + n + ":" + std::string(reinterpret_cast<const char*>(s), 4));
        return ScrReceiverCmd::OnStopVideo(p, n, s);
    }
    // The base result depends on play state: the ack is 0 when media is not playing and 1 after a
    // 0xA0 start, as the two tables below show.
    int32_t OnPauseVideo(uint8_t p, const std::string& n) override {
        Record("pause:" + std::to_string(p) + ":" + n);
        return ScrReceiverCmd::OnPauseVideo(p, n);
    }
    int32_t OnSeekVideo(uint8_t p, int32_t pos, const std::string& n) override {
        Record("seek:" + std::to_string(p) + ":" + std::to_string(pos) + ":" + n);
        return 1;
    }

protected:
    // Records the payload as the handler receives it, including any zero padding. It then returns
    // CmdSetPreBufTime's result, which becomes the 0x8F acknowledgement.
    int32_t RecordPreBuf(const Bytes& p) {
        Record("prebuf:" + Str(p));
        return CmdSetPreBufTime(p);
    }
    // Counts each close before the base handling runs; the timeout test expects exactly one.
    void OnConnectClose() override {
        ++closes;
        ScrReceiverCmd::OnConnectClose();
    }
};

class ScrReceiverCmdTest : public ::testing::Test {
protected:
    // The log is attached before InitSocket, so lines from the connection's first moments are
    // captured. The server end is released to cmd, while the client end stays here as the scripted
    // sender.
    void SetUp() override {
        cmd.SetLog(&log);
        auto pair = testsock::MakeTcpPair();
        peer = std::move(pair.client);
        ASSERT_EQ(cmd.InitSocket(pair.server.Release(), false), 0);
    }
    void Send(const std::string& bytes) { ASSERT_TRUE(testsock::WriteAll(peer.Get(), bytes)); }
    std::string Read(size_t n) { return testsock::ReadExactly(peer.Get(), n, 3000); }
    // Everything that arrives until the line stays quiet.
    std::string Drain(int idleMs = 150) { return testsock::ReadAvailable(peer.Get(), idleMs); }

    // The members are destroyed in reverse order: peer closes first, then cmd shuts down, and log
    // outlives cmd, which holds a pointer to it.
    LogCapture log;
    TestCmd cmd;
    testsock::Fd peer;
};

TEST_F(ScrReceiverCmdTest, HandlerResultBecomesStatusAcknowledgement) {
    struct Case {
        int32_t result;
        std::string expected;
    } cases[] = {
        {0, Ack(0x8B, 0)}, {5, Ack(0x8B, 5)}, {255, Ack(0x8B, 0xFF)}, {256, ""}, {-1, ""},
    };
    // The handler result is sent as one byte. 0, 5 and 255 (0xFF) are acknowledged as they are,
    // while 256 and -1 fall outside a byte and produce no answer at all.
    for (const auto& c : cases) {
        cmd.ncc = c.result;
        Send(Frame(0x8A));
        EXPECT_EQ(Drain(), c.expected) << "result " << c.result;
    }
    EXPECT_TRUE(log.Contains("==> HandleRetVal cmd:0x8B ret:5 sock:", LOG_INFO));
}

TEST_F(ScrReceiverCmdTest, GetStatusAnswersOnceWithTwoBytes) {
    // Drain collects everything until the line goes quiet, so equality also proves that no second
    // answer follows.
    Send(Frame(0x82));
    EXPECT_EQ(Drain(), Frame(0x83, std::string(2, '\0')));
}

TEST_F(ScrReceiverCmdTest, GarbageBeforeCommand) {
    // The two stray bytes ahead of the prefix are logged once each, and the frame behind them is
    // still parsed.
    Send("\x01\x02" + Frame(0x8A));
    EXPECT_EQ(Drain(), Ack(0x8B, 1));
    EXPECT_EQ(log.Count("NetworkThread unknown prefix data", LOG_NOTICE), 2u);
}

TEST_F(ScrReceiverCmdTest, UnknownCodeThenGetKey) {
    // The unknown code is logged as an exceptional event. Its three payload bytes are then skipped
    // one at a time, giving the count of 3, and the following 0xB2 is still answered.
    Send(Frame(0x70, "abc") + Frame(0xB2));
    EXPECT_EQ(Drain(), Frame(0xB3, std::string(4, '\0')));
    EXPECT_TRUE(log.Contains("<== NetworkThread got exceptional event 0x70 sock:", LOG_NOTICE));
    EXPECT_EQ(log.Count("NetworkThread unknown prefix data"), 3u);
}

TEST_F(ScrReceiverCmdTest, KeepAlivePingIsAnswered) {
    // Only the ROCK suffix gets the ROLL reply. Any other suffix is logged and ignored, and the
    // frame after it is still read.
    Send("wppaliveROCK");
    EXPECT_EQ(Read(12), "wppaliveROLL");
    Send("wppaliveRICK" + Frame(0x8A));
    EXPECT_EQ(Drain(), Ack(0x8B, 1));
    EXPECT_TRUE(log.Contains("OnCustCommand not ROCK sock:", LOG_NOTICE));
}

TEST_F(ScrReceiverCmdTest, AnswerWhileNothingWaitsIsExceptional) {
    // 0x87 is the answer to a start notice. Arriving with no notice waiting, it is treated as
    // exceptional, and its payload byte is skipped as unknown data.
    Send(Frame(0x87, "\x01") + Frame(0xB2));
    EXPECT_EQ(Drain(), Frame(0xB3, std::string(4, '\0')));
    EXPECT_TRUE(log.Contains("<== NetworkThread got exceptional event 0x87 sock:"));
    EXPECT_TRUE(log.Contains("NetworkThread unknown prefix data 0x01"));
}

TEST_F(ScrReceiverCmdTest, CodeZeroWithAndWithoutWaitingNotice) {
    // With nothing waiting, code 0x00 is logged as a response.
    Send(Frame(0x00) + Frame(0x8A));
    EXPECT_EQ(Drain(), Ack(0x8B, 1));
    EXPECT_TRUE(log.Contains("<== NetworkThread got response 0x00 sock:"));

    std::atomic<int32_t> r{-99};
    // While NoticeEvent waits, a 0x00 frame is logged as exceptional and does not end the wait.
    // Only the 0x9B answer ends it, and its byte 1 becomes both the return value and the error
    // code.
    std::thread t([&] { r = cmd.NoticeEvent(0xB6); });
    EXPECT_EQ(Read(10), Frame(0x9A, "\xB6"));
    Send(Frame(0x00) + Frame(0x9B, "\x01"));
    t.join();
    EXPECT_TRUE(log.Contains("<== NetworkThread got exceptional event 0x00 sock:"));
    EXPECT_EQ(r, 1);
    EXPECT_EQ(cmd.GetErrorCode(), 1);
}

TEST_F(ScrReceiverCmdTest, LoginInTwoParts) {
    // The user name sits at offset 0 and the 8-byte password at offset 52 of the 60-byte payload.
    std::string payload(60, '\0');
    memcpy(&payload[0], "alice", 5);
    memcpy(&payload[52], "12345678", 8);
    std::string f = Frame(0x84, payload);
    // The frame is split at byte 30 with a pause, so the receiver must assemble one frame across
    // separate reads.
    Send(f.substr(0, 30));
    std::this_thread::sleep_for(100ms);
    Send(f.substr(30));
    EXPECT_EQ(Drain(), Ack(0x85, 1));
    EXPECT_EQ(cmd.Calls(), std::vector<std::string>{"login:alice/12345678"});
    EXPECT_FALSE(log.Contains("12345678"));
}

TEST_F(ScrReceiverCmdTest, ShortPayloadIsCompletedWithZerosAfterTheLimit) {
    // A manual clock lets the test move time past the receiver's wait for the rest of the 18-byte
    // payload without sleeping.
    ManualClock clock;
    Clock::Install(&clock);
    std::string payload = "\x01\x02\x01" + std::string("ABCDEFGHIJKLMNO");
    Send(Frame(0x8E, payload.substr(0, 10)));
    // The test waits until the receiver has begun reading the payload. The sleep then gives it
    // time to note its start time before the clock jumps.
    ASSERT_TRUE(log.WaitFor("Recv18ByteData sock:"));
    std::this_thread::sleep_for(100ms);
    clock.Advance(6000);
    Send(payload.substr(10, 2));
    std::string answer = Drain(300);
    // The clock is uninstalled before the local ManualClock goes out of scope.
    Clock::Install(nullptr);
    EXPECT_EQ(answer, Ack(0x8F, 1));
    // 10 bytes plus 2 bytes arrived, so the remaining 18 − 12 = 6 bytes are filled with zeros.
    std::string expected = payload.substr(0, 12) + std::string(6, '\0');
    EXPECT_EQ(cmd.Calls(), std::vector<std::string>{"prebuf:" + expected});
    // The rest arrives later and is skipped as unknown bytes.
    Send(payload.substr(12) + Frame(0x8A));
    EXPECT_EQ(Drain(), Ack(0x8B, 1));
    // The six late bytes are each logged as unknown data.
    EXPECT_EQ(log.Count("NetworkThread unknown prefix data"), 6u);
}

TEST(ScrReceiverCmdTimeout, ShortPayloadWithNothingMoreEndsAtSocketTimeout) {
    LogCapture log;
    TestCmd cmd;
    cmd.SetLog(&log);
    // The one-second socket timeout must be set before InitSocket, so this test builds its own
    // connection instead of using the fixture. With the real clock and only 10 of 18 bytes sent,
    // the read ends at that timeout, the connection closes once, and the handler is never called.
    cmd.SetSndRcvTimeout(1);
    auto pair = testsock::MakeTcpPair();
    ASSERT_EQ(cmd.InitSocket(pair.server.Release(), false), 0);
    ASSERT_TRUE(testsock::WriteAll(pair.client.Get(), Frame(0x8E, std::string(10, 'x'))));
    ASSERT_TRUE(WaitUntil([&] { return !cmd.IsConnected(); }, 4000)) << log.Dump();
    EXPECT_EQ(cmd.closes, 1);
    EXPECT_TRUE(cmd.Calls().empty());
    EXPECT_LT(cmd.GetErrorCode(), 0);
}

TEST_F(ScrReceiverCmdTest, NoticeEventTimesOut) {
    ManualClock clock;
    Clock::Install(&clock);
    std::atomic<int32_t> r{1};
    std::atomic<bool> done{false};
    std::thread t([&] {
        r = cmd.NoticeEvent(0xB6);
        done = true;
    });
    std::string req = Read(10);
    // The wait starts after the send, so time moves in steps until it ends. No
    // cap on the steps: on a loaded machine the waiting thread may read its
    // start time late, and a capped loop would leave it waiting forever.
    uint32_t advanced = 0;
    while (!done) {
        clock.Advance(500);
        advanced += 500;
        std::this_thread::sleep_for(20ms);
        // Up to 9000 ms the wait must still be running; the 10-second limit named in the error
        // message is reached only at 10000.
        if (advanced <= 9000) {
            EXPECT_FALSE(done) << advanced;
        }
    }
    t.join();
    Clock::Install(nullptr);
    EXPECT_GE(advanced, 10000u);
    EXPECT_EQ(req, Frame(0x9A, "\xB6"));
    EXPECT_EQ(r, zverr::kResponseTimeout);
    EXPECT_NE(cmd.GetErrorMessage().find("NoticeEvent command failed to receive response packet within 10 seconds."),
              std::string::npos);
    EXPECT_TRUE(log.Contains("NoticeEvent 0xB6 sock:", LOG_DEBUG));
}

TEST_F(ScrReceiverCmdTest, StartNoticeAnsweredAndCrossedByRequest) {
    std::atomic<int32_t> r{-99};
    std::thread t([&] { r = cmd.StartPlayImage(0x80); });
    // The start notice is answered with 2, which becomes the return value and moves the state to
    // PlayingImage.
    EXPECT_EQ(Read(10), Frame(0x86, "\x80"));
    Send(Frame(0x87, "\x02"));
    t.join();
    EXPECT_EQ(r, 2);
    EXPECT_EQ(cmd.GetPlayState(), ScrReceiverCmd::PlayingImage);
    EXPECT_EQ(cmd.StartPlayImage(0x80), 1);  // already projecting: nothing sent

    // Stop, then a new start notice whose wait ends by the sender's own start request.
    std::thread s([&] { r = cmd.StopPlayImage(0x80); });
    EXPECT_EQ(Read(10), Frame(0x88, "\x80"));
    Send(Frame(0x89, "\x01"));
    s.join();
    EXPECT_EQ(r, 1);
    // After the stop, this notice's wait is ended by the sender's own 0x86 request. The call
    // returns 1, and the request itself then gets its 0x87 acknowledgement.
    std::thread c([&] { r = cmd.StartPlayImage(0x01); });
    EXPECT_EQ(Read(10), Frame(0x86, "\x01"));
    Send(Frame(0x86, "\x01"));
    c.join();
    EXPECT_EQ(r, 1);
    EXPECT_EQ(Drain(), Ack(0x87, 1));
}

TEST_F(ScrReceiverCmdTest, ForwardMessageNoticeGetsReply) {
    Bytes reply;
    std::atomic<int32_t> r{-99};
    std::thread t([&] { r = cmd.ForwardMessage(7, 3, reinterpret_cast<const uint8_t*>("xyz"), reply); });
    // The payload is id, size, 24 zero bytes, then the data: 4 + 4 + 24 + 3 = 35 bytes. The reply
    // is a 4-byte size, 12 zero bytes and the data.
    EXPECT_EQ(Read(9 + 35), Frame(0xC0, BE32(7) + BE32(3) + std::string(24, '\0') + "xyz"));
    Send(Frame(0xC1, BE32(2) + std::string(12, '\0') + "ok"));
    t.join();
    EXPECT_EQ(r, 0);
    EXPECT_EQ(Str(reply), "ok");
    EXPECT_TRUE(log.Contains("RecvForwardMessageReplyParam size:2"));
}

TEST_F(ScrReceiverCmdTest, OversizedForwardReplyEndsConnection) {
    Bytes reply;
    std::atomic<int32_t> r{-99};
    std::thread t([&] { r = cmd.ForwardMessage(1, 0, nullptr, reply); });
    Read(9 + 32);
    // The reply claims one byte more than the limit. The call fails with kOutOfMemory, the
    // connection ends, and the caller's reply stays empty.
    Send(Frame(0xC1, BE32(ScrReceiverCmd::kMaxForwardMessageSize + 1) + std::string(12, '\0')));
    t.join();
    EXPECT_EQ(r, zverr::kOutOfMemory);
    EXPECT_TRUE(WaitUntil([&] { return !cmd.IsConnected(); }));
    EXPECT_TRUE(log.Contains("over limit", LOG_ERROR));
    EXPECT_TRUE(reply.empty());
}

TEST_F(ScrReceiverCmdTest, ForwardMessageRequest) {
    Send(Frame(0xC0, BE32(9) + BE32(0) + std::string(24, '\0')));
    // forwardReply is still empty here, so the answer is a zero size followed by 12 zero bytes.
    EXPECT_EQ(Drain(), Frame(0xC1, std::string(16, '\0')));
    cmd.forwardReply = {'h', 'i'};
    Send(Frame(0xC0, BE32(10) + BE32(3) + std::string(24, '\0') + "abc"));
    EXPECT_EQ(Drain(), Frame(0xC1, BE32(2) + std::string(12, '\0') + "hi"));
    EXPECT_EQ(cmd.Calls(), (std::vector<std::string>{"fwd:9:0:", "fwd:10:3:abc"}));
}

TEST_F(ScrReceiverCmdTest, OversizedForwardRequestEndsConnectionWithoutAllocating) {
    // The claimed size 0xFFFFFFF0 is 4294967280. It is logged against the 16777216 limit, the
    // connection ends, and the handler is never reached.
    Send(Frame(0xC0, BE32(9) + BE32(0xFFFFFFF0u) + std::string(24, '\0')));
    ASSERT_TRUE(WaitUntil([&] { return !cmd.IsConnected(); })) << log.Dump();
    EXPECT_EQ(cmd.GetErrorCode(), zverr::kOutOfMemory);
    EXPECT_TRUE(log.Contains("RecvForwardMessageData size:4294967280 over limit 16777216", LOG_ERROR));
    EXPECT_TRUE(cmd.Calls().empty());
}

// Variable-size readers: each frame is read exactly, so the GetKey after it is answered.
TEST_F(ScrReceiverCmdTest, VariableSizeReadersConsumeExactly) {
    // Each reader must take exactly its frame's bytes. Any leftover or missing byte would show up
    // as unknown data or a lost 0xB3 answer.
    struct Case {
        std::string frame;
        std::string call;
        std::string answer;
    } cases[] = {
        {Frame(0x74, "\x0D" "abc"), "uart:abc", ""},
        {Frame(0x74, "\x0A"), "uart:", ""},
        {Frame(0x74, std::string(1, '\x09') + std::string(255, 'u')), "uart:" + std::string(255, 'u'), ""},
        {Frame(0xA2, "\x05" + LE16(3) + "vid" + "STOP"), "stop:5:vid:STOP", Ack(0xA3, 1)},
        {Frame(0xA4, "\x06" + LE16(2) + "ab"), "pause:6:ab", Ack(0xA5, 0)},
        {Frame(0xA4, "\x06" + LE16(0)), "pause:6:", Ack(0xA5, 0)},
        {Frame(0xAA, "\x07" + std::string("\x10\x27\x00\x00", 4) + "zzzz" + LE16(1) + "n"), "seek:7:10000:n",
         Ack(0xAB, 1)},
        {Frame(0x98, std::string("\x05\x00" "12345", 7) + std::string(25, 'q')), "front:12345", Frame(0x99, std::string(32, '\0'))},
    };
    for (const auto& c : cases) {
        {
            // The network thread appends to calls under the same mutex, so the list is cleared
            // while holding it.
            std::lock_guard<std::mutex> g(cmd.mu);
            cmd.calls.clear();
        }
        Send(c.frame + Frame(0xB2));
        EXPECT_EQ(Drain(), c.answer + Frame(0xB3, std::string(4, '\0'))) << c.call;
        EXPECT_EQ(cmd.Calls(), std::vector<std::string>{c.call});
    }
    EXPECT_EQ(log.Count("unknown prefix data"), 0u);
    EXPECT_TRUE(log.Contains("RecvUartDeviceData len:3 sock:"));
}

TEST_F(ScrReceiverCmdTest, FixedAnswersOfTheCatalogue) {
    // The order matters: 0xA0 starts media, so the following 0xA4 pause is acknowledged with 1 and
    // leaves the state MediaPaused, which is checked after the loop.
    struct Case {
        std::string frame;
        std::string answer;
    } cases[] = {
        {Frame(0x9E, std::string("\x00\x1F\x90", 3)), Frame(0x9F, std::string("\x00\x01", 2))},
        {Frame(0xAC, std::string(12, '\0')), Frame(0xAD, BE32(1))},
        {Frame(0xB8, std::string(28, '\0')), Frame(0xB9, BE32(1) + std::string(12, '\0'))},
        {Frame(0xF4, std::string("\x00\x01\x01", 3)), ""},
        {Frame(0xB6, "\x02"), Ack(0xB7, 1)},
        {Frame(0xB0, std::string(20, 'p')), Ack(0xB1, 1)},
        {Frame(0xA0, std::string(260, '\0')), Ack(0xA1, 1)},
        {Frame(0xA4, std::string(1, '\0') + LE16(0)), Ack(0xA5, 1)},  // PlayingMedia -> MediaPaused
        {Frame(0xA8, "\xFF"), Ack(0xA9, 1)},
        {Frame(0xBA, std::string("\x04\x00\x03\x00\x10\x01\x01\x00", 8) + std::string(13, '\0')),
         Frame(0xBB, std::string("\x04\x00\x03\x00\x10\x01\x00", 7) + std::string(14, '\0'))},
    };
    for (const auto& c : cases) {
        Send(c.frame);
        // On failure, the frame's code byte at index 8 is printed in hex.
        EXPECT_EQ(Drain(), c.answer) << std::hex << int(uint8_t(c.frame[8]));
    }
    EXPECT_EQ(cmd.GetPlayState(), ScrReceiverCmd::MediaPaused);
    EXPECT_TRUE(log.Contains("OnSupervisorLogin pwd:xxxx sock:"));
}

TEST_F(ScrReceiverCmdTest, CapabilityAnswerLayout) {
    Send(Frame(0x80));
    std::string a = Drain();
    // 9 header bytes plus a 302-byte capability payload.
    ASSERT_EQ(a.size(), 9u + 302u);
    std::string p = a.substr(9);
    EXPECT_EQ(uint8_t(a[8]), 0x81);
    // cw 1920 becomes 07 80, ch 1080 becomes 04 38, and cf 16 becomes 10.
    EXPECT_EQ(p.substr(0, 8), std::string("\x07\x80\x04\x38\x10", 5) + "565");
    EXPECT_EQ(uint8_t(p[13]), 0x89);
    EXPECT_EQ(uint8_t(p[16]), 0x08);
    EXPECT_EQ(uint8_t(p[37]), 50);
    // A count of 2 is followed by the codec types 4 and 7.
    EXPECT_EQ(p.substr(41, 3), std::string("\x02\x04\x07", 3));
}

TEST_F(ScrReceiverCmdTest, AnnounceAnswerFromDefaults) {
    // OnGetAnnounce is left empty, so the answer shows the receiver's defaults.
    Send(Frame(0x90));
    std::string a = Drain();
    ASSERT_EQ(a.size(), 9u + 128u);
    std::string p = a.substr(9);
    EXPECT_EQ(p.substr(0, 16), "ZVPP" + std::string(4, '\0') + std::string("\x01\xBB\x01\xBD\x04\x11\x27\x0C", 8));
    EXPECT_EQ(p.substr(16, 17), "Kestrova Receiver");
    EXPECT_EQ(p.substr(56, 6), "VRX220");
    EXPECT_EQ(uint8_t(p[88]), 1);
    EXPECT_EQ(uint8_t(p[89]), 0x22);
    EXPECT_EQ(uint8_t(p[97]), 1);
}

TEST_F(ScrReceiverCmdTest, MediaStopNoticeOnlyWhilePlayingMedia) {
    const uint8_t stop[4] = {1, 0, 0, 0};
    // When media is not playing, the notice returns 1 and sends nothing.
    EXPECT_EQ(cmd.NoticeMediaStop(stop), 1);
    EXPECT_EQ(Drain(), "");
    Send(Frame(0xA0, std::string(260, '\0')));
    EXPECT_EQ(Drain(), Ack(0xA1, 1));
    std::atomic<int32_t> r{-99};
    std::thread t([&] { r = cmd.NoticeMediaStop(stop); });
    // The notice payload is 259 zero bytes followed by the four stop bytes, 263 in all. The 0xA3
    // answer then returns the state to Idle.
    EXPECT_EQ(Read(9 + 263), Frame(0xA2, std::string(259, '\0') + std::string("\x01\x00\x00\x00", 4)));
    Send(Frame(0xA3, "\x01"));
    t.join();
    EXPECT_EQ(r, 1);
    EXPECT_EQ(cmd.GetPlayState(), ScrReceiverCmd::Idle);
}

TEST_F(ScrReceiverCmdTest, NoticesWithoutAnswer) {
    // These notices return at once without waiting for an answer. The device data goes out after a
    // length byte, here 2.
    EXPECT_EQ(cmd.NoticeUartDevice(Bytes{'a', 'b'}), 0);
    EXPECT_EQ(Read(12), Frame(0x74, "\x02" "ab"));
    EXPECT_EQ(cmd.NoticeUartFrontend(Bytes{'z'}), 0);
    std::string front(64, '\0');
    front[32] = 1;
    front[33] = char(0xA0);
    front[34] = 'z';
    EXPECT_EQ(Read(73), Frame(0x96, front));
    EXPECT_EQ(cmd.SendStringInput(3, 2, reinterpret_cast<const uint8_t*>("hi")), 0);
    // A big-endian 3 and a big-endian 2, 12 zero bytes and the text, making 18 payload bytes
    // behind the 9-byte header.
    EXPECT_EQ(Read(27), Frame(0xF5, std::string("\x00\x03\x00\x02", 4) + std::string(12, '\0') + "hi"));
}

TEST(SenderAddress, Substitution) {
    // The expected strings fix the exact output, including inputs shorter than the pattern, where
    // the address is appended at the end.
    EXPECT_EQ(ScrReceiverCmd::SubstituteSenderAddress("mms://xxx.xxx.xxx.xxx:8080/s", "10.0.0.5"),
              "mms://x10.0.0.58080/s");
    EXPECT_EQ(ScrReceiverCmd::SubstituteSenderAddress("rtsp://", "10.0.0.5"), "rtsp://10.0.0.5");
    EXPECT_EQ(ScrReceiverCmd::SubstituteSenderAddress("ab", "1.2.3.4"), "ab1.2.3.4");
}

}  // namespace
