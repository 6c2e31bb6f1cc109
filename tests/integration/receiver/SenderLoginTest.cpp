// The sender table and the login and status commands, spoken by a scripted
// sender over loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/Clock.h"
#include "common/ErrorCodes.h"
#include "receiver/IBPlayer.h"
#include "receiver/MyScrReceiverCmd.h"
#include "receiver/ReplyDiscovery.h"
#include "support/AdmissionReceiver.h"
#include "support/IBBlockWriter.h"
#include "support/LogCapture.h"
#include "support/RenderFakes.h"
#include "support/ScriptedSender.h"

namespace {

// Polls pred every 5 ms until it holds or the timeout passes, with one last check at the end.
template <class Pred>
bool WaitUntil(Pred pred, int timeoutMs = 5000) {
    for (int waited = 0; waited < timeoutMs; waited += 5) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

// Two upper-case hex digits and a space per byte, so mismatches in binary answers print readably;
// b holds those three characters plus the terminating zero.
std::string Hex(const std::string& s) {
    std::string out;
    char b[4];
    for (unsigned char c : s) {
        snprintf(b, sizeof b, "%02X ", c);
        out += b;
    }
    return out;
}

}  // namespace

class SenderLoginTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The audio-test decision is kept across connections by MyScrReceiverCmd, so resetting it
        // before and after each test keeps one test's decision out of the next.
        MyScrReceiverCmd::ResetAudioTest();
        receiver.SetLog(&log);
        ASSERT_EQ(receiver.Init(&record), 0) << receiver.GetErrorMessage();
        log.Clear();
    }
    void TearDown() override { MyScrReceiverCmd::ResetAudioTest(); }
    TestServer& Server() { return *receiver.Server(); }

    // false makes the audio object report itself unusable.
    RenderFakes fakes{false};
    LogCapture log;
    AnnounceRecord record;
    AdmissionReceiver receiver;
};

// Three senders, then one after all of them left; 0 when their keys are 1, 2, 3, 4.
int KeyScript() {
    RenderFakes fakes;
    AnnounceRecord record;
    AdmissionReceiver receiver;
    // Each failing step returns its own nonzero exit code, so the exit code names the step.
    if (receiver.Init(&record) != 0) return 10;
    int32_t keys[4];
    {
        ScriptedSender a(443);
        ScriptedSender b(3268);
        keys[0] = a.GetKey();
        keys[1] = b.GetKey();
        ScriptedSender c(389);
        // The third connection the process accepted answers 03 00 00 00.
        if (c.Request(0xB2, "", 4) != std::string("\x03\x00\x00\x00", 4)) return 11;
        keys[2] = 3;
    }
    // Waits until all three connections are gone; the next sender still gets key 4, so closed
    // senders free no keys.
    if (!WaitUntil([&] { return receiver.Server()->ConnectedSenders() == 0; })) return 12;
    ScriptedSender d(443);
    keys[3] = d.GetKey();
    if (receiver.Server()->GetSenderCount() != 3) return 13;
    return keys[0] == 1 && keys[1] == 2 && keys[2] == 3 && keys[3] == 4 ? 0 : 14;
}

// Keys come from one counter of the process; the script runs in a fresh
// process so the counter is where a program starts it.
TEST(SenderKeyTest, KeysStartAtOneAndAreNeverReused) {
    // The threadsafe style re-runs the test binary for the child; _exit hands over the script's
    // result as the exit code without running static destructors.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(_exit(KeyScript()), ::testing::ExitedWithCode(0), "");
}

TEST_F(SenderLoginTest, SenderListHoldsLoggedInSendersOnly) {
    ScriptedSender quiet(443);
    // quiet connects without logging in; only bob logs in, so only bob is listed.
    ScriptedSender bob(443);
    const int32_t quietPk = quiet.GetKey();
    ASSERT_EQ(bob.Login("bob", ""), 1);
    const int32_t bobPk = bob.GetKey();

    std::vector<SenderInfo> list;
    receiver.GetSenderList(list);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].nPrimaryKey, bobPk);
    EXPECT_EQ(list[0].user, "bob");
    // The address is compared in network byte order.
    EXPECT_EQ(list[0].ip, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(list[0].status, 0);
    EXPECT_EQ(list[0].split, 0x80);
    EXPECT_TRUE(log.Contains("GetSenderList 1", LOG_INFO));

    // Not listed, but known by its key while connected.
    SenderInfo info;
    EXPECT_TRUE(receiver.GetSenderInfo(quietPk, info));
    EXPECT_EQ(info.nPrimaryKey, quietPk);
    EXPECT_TRUE(log.Contains("GetSenderInfo pk:" + std::to_string(quietPk), LOG_INFO));

    bob.Close();
    ASSERT_TRUE(WaitUntil([&] {
        receiver.GetSenderList(list);
        return list.empty();
    }));
    SenderInfo untouched;
    untouched.user = "kept";
    // Once the sender is gone, the lookup fails and leaves the output untouched.
    EXPECT_FALSE(receiver.GetSenderInfo(bobPk, untouched));
    EXPECT_EQ(untouched.user, "kept");
}

TEST_F(SenderLoginTest, PerSenderOperations) {
    ScriptedSender a(443);
    const int32_t pk = a.GetKey();
    // Unknown keys send nothing and succeed.
    std::string reply = "x";
    // A key 100 above the live one is unknown: both calls return 0 and send nothing, and the call
    // is still logged.
    EXPECT_EQ(receiver.ForwardMessage(pk + 100, 7, 3, reinterpret_cast<const uint8_t*>("abc"), reply), 0);
    EXPECT_EQ(receiver.NoticeUartDevice(pk + 100, "abc"), 0);
    EXPECT_TRUE(log.Contains("ForwardMessage pk:" + std::to_string(pk + 100) + " rid:7 size:3", LOG_INFO));

    // The notice reaches the sender whose key it names.
    EXPECT_EQ(receiver.SendStringInput(pk, 0x0102, 3, "xyz"), 0);
    // Reads the first 9 bytes of the notice, which begin with the 8-byte command prefix.
    std::string frame = testsock::ReadExactly(a.Fd(), 9, 2000);
    ASSERT_EQ(frame.size(), 9u);
    EXPECT_EQ(frame.substr(0, 8), std::string("wppcmd\0\0", 8));

    receiver.IgnoreAliveTimeout(pk);
    // The flag is set on the command object of that sender.
    EXPECT_TRUE(Server().Sender(pk)->IsIgnoringAlive());
    EXPECT_TRUE(log.Contains("IgnoreAliveTimeout pk:" + std::to_string(pk) + " sock:", LOG_INFO));
}

TEST_F(SenderLoginTest, ForceSenderLogoutClosesTheConnection) {
    ScriptedSender a(443);
    const int32_t pk = a.GetKey();
    receiver.ForceSenderLogout(pk);
    // The logout writes two info lines with the key. The peer then reads nothing for 500 ms, and
    // the server marks the sender disconnected.
    EXPECT_EQ(log.Count("ForceSenderLogout pk:" + std::to_string(pk), LOG_INFO), 2u);
    EXPECT_EQ(testsock::ReadAvailable(a.Fd(), 500), "");
    EXPECT_FALSE(Server().Sender(pk)->IsConnected());
}

TEST(SenderTableNoServerTest, PerSenderOperationsBeforeProtocolInit) {
    RenderFakes fakes;
    AdmissionReceiver receiver;
    std::string reply;
    // With no server yet, the two sending calls return kInitObject. The list is emptied even
    // though it held one element, and the lookup fails.
    EXPECT_EQ(receiver.NoticeUartDevice(1, "a"), zverr::kInitObject);
    EXPECT_EQ(receiver.ForwardMessage(1, 1, 0, nullptr, reply), zverr::kInitObject);
    std::vector<SenderInfo> list(1);
    receiver.GetSenderList(list);
    EXPECT_TRUE(list.empty());
    SenderInfo info;
    EXPECT_FALSE(receiver.GetSenderInfo(1, info));
}

TEST_F(SenderLoginTest, AnnounceAnswerIsTheDiscoveryReply) {
    record.SetName("Meeting room");
    ScriptedSender a(443);
    // Request 0x90 answers kReplySize bytes built from the record snapshot as the discovery reply
    // is. The name is set first, so the answer shows the live record.
    std::string answer = a.Request(0x90, "", ReplyDiscovery::kReplySize);
    ASSERT_EQ(answer.size(), size_t(ReplyDiscovery::kReplySize));
    AnnounceRecord::Bytes bytes = record.Snapshot();
    std::string expected(ReplyDiscovery::kReplySize, '\0');
    ReplyDiscovery::BuildReply(bytes.data(), reinterpret_cast<uint8_t*>(&expected[0]));
    EXPECT_EQ(Hex(answer), Hex(expected));
    EXPECT_TRUE(log.Contains("OnGetAnnounce pk:", LOG_INFO));
}

TEST_F(SenderLoginTest, CapabilityAnswerBytes) {
    struct Case {
        const char* name;
        int32_t colorFormat;       // of the frame
        int32_t setting;           // the receiver's colour-format setting
        bool lzo, h264, changeRes;
        uint32_t recvBuf;
        std::string head;          // bytes 0..7
        uint8_t b4, b12, b13, b14, b15, b16;
        std::string codecs;
    };
    const Case cases[] = {
        {"1080p cf24", 24, 16, false, false, true, 3145728, std::string("\x07\x80\x04\x38\x20" "565", 8), 32, 16,
         0x89, 24, 1, 0x08, std::string("\x04", 1)},
        {"cf12 icf16 all codecs", 12, 16, true, true, false, 5242880, "", 16, 16, 0x89, 16, 2, 0x0E,
         std::string("\x02\x04\x07", 3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from Uninit, so its settings and the frame buffer's codec support are
        // in place before the next Init.
        receiver.Uninit();
        receiver.SetFrameBuf(c.setting, 20);
        receiver.SetChangeResolution(c.changeRes);
        receiver.SetRecvBuf(c.recvBuf);
        fakes.frameBuf.SetLzoSupported(c.lzo);
        fakes.frameBuf.SetH264Supported(c.h264);
        ASSERT_EQ(receiver.Init(&record), 0);
        // The frame becomes 1920 by 1080 in the case's colour format.
        FrameBuf::Change(1920, 1080, c.colorFormat, false, false, 0);
        ScriptedSender a(443);
        // The answer is 42 fixed bytes, then the codec list, then 258 zero bytes: 300 plus the
        // codec count, so 301 for one codec and 303 for three.
        const size_t len = 300 + c.codecs.size();
        std::string ans = a.Request(0x80, "", len);
        ASSERT_EQ(ans.size(), len) << "301 bytes with one codec, 303 with three";
        // An empty head skips the 8-byte check; bytes 4 to 7 are checked below in every case.
        if (!c.head.empty()) {
            EXPECT_EQ(Hex(ans.substr(0, 8)), Hex(c.head));
        }
        EXPECT_EQ(uint8_t(ans[4]), c.b4);
        EXPECT_EQ(ans.substr(5, 3), "565");
        EXPECT_EQ(uint8_t(ans[12]), c.b12);
        EXPECT_EQ(uint8_t(ans[13]), c.b13);
        EXPECT_EQ(uint8_t(ans[14]), c.b14);
        EXPECT_EQ(uint8_t(ans[15]), c.b15);
        EXPECT_EQ(uint8_t(ans[16]), c.b16);
        EXPECT_EQ(uint8_t(ans[17]), 30);  // fps of the fake
        EXPECT_EQ(uint8_t(ans[37]), 50);
        EXPECT_EQ(uint8_t(ans[41]), c.codecs.size());
        EXPECT_EQ(Hex(ans.substr(42, c.codecs.size())), Hex(c.codecs));
        EXPECT_EQ(ans.substr(42 + c.codecs.size()), std::string(258, '\0'));
        a.Close();
        // Reset so that the next case runs the audio test anew.
        MyScrReceiverCmd::ResetAudioTest();
    }
}

TEST_F(SenderLoginTest, AudioTestIsDecidedOnceAndProbesTheOwnAudioPort) {
    // The audio object reports itself unusable and nothing listens on its port.
    ScriptedSender a(443);
    std::string first = a.Request(0x80, "", 301);
    ASSERT_EQ(first.size(), 301u);
    // The first 0x80 answer runs the audio test, logging the socket timeout setup at debug.
    // Nothing listens on the audio port, so byte 13 is 0x89.
    EXPECT_EQ(uint8_t(first[13]), 0x89) << "no listener on the audio port: not available";
    EXPECT_TRUE(log.Contains("SetSndRcvTimeout 1", LOG_DEBUG));

    // Later answers keep the first decision, on every connection.
    ScriptedSender b(443);
    // A second connection gets the same byte without a new test.
    EXPECT_EQ(uint8_t(b.Request(0x80, "", 301)[13]), 0x89);
}

TEST(SenderAudioProbeTest, ProbeAnsweredWith34BytesMeansAudio) {
    MyScrReceiverCmd::ResetAudioTest();
    RenderFakes fakes(false);
    AnnounceRecord record;
    AdmissionReceiver receiver;
    ASSERT_EQ(receiver.Init(&record), 0);
    // A stand-in for the audio port: reads the 44-byte start, answers 34 bytes.
    testsock::Listener l = testsock::Listen(1688);
    ASSERT_TRUE(l.fd.Valid());
    std::string header;
    std::thread peer([&] {
        testsock::Fd s = testsock::Accept(l);
        header = testsock::ReadExactly(s.Get(), 44);
        testsock::WriteAll(s.Get(), std::string(34, 'a'));
        // Keeps the peer's side open for up to 500 ms after the answer.
        testsock::ReadAvailable(s.Get(), 500);
    });
    ScriptedSender a(443);
    std::string ans = a.Request(0x80, "", 301);
    // Joined before header is read, so the thread has finished writing it.
    peer.join();
    ASSERT_EQ(ans.size(), 301u);
    // A 34-byte answer turns byte 13 into 0xA9 instead of 0x89.
    EXPECT_EQ(uint8_t(ans[13]), 0xA9);
    std::string want(44, '\0');
    want[2] = char(0xAC), want[3] = char(0x44), want[7] = 2, want[11] = 16, want[12] = 1;
    // The receiver's 44-byte start header must equal want byte for byte.
    EXPECT_EQ(Hex(header), Hex(want));
    MyScrReceiverCmd::ResetAudioTest();
}

TEST(SenderStatusFlagsTest, FlagsFromTheSenderList) {
    // A SenderInfo with only status and split set.
    auto info = [](int32_t status, uint8_t split) {
        SenderInfo i;
        i.status = status;
        i.split = split;
        return i;
    };
    struct Case {
        std::vector<SenderInfo> list;
        uint16_t flags;
    };
    const Case cases[] = {
        {{info(1, 0x80), info(3, 0x80)}, 0xC001},  // answers 0x01 0xC0
        {{info(1, 3)}, 0x0009},                      // answers 0x09 0x00
        {{}, 0x0000},
        {{info(0, 2), info(4, 1)}, 0x8001},          // idle adds nothing; paused media
        {{info(1, 1), info(1, 2), info(1, 4)}, 0x0017},
    };
    // StatusFlags folds the whole list into one 16-bit value; the case comments give its wire
    // order, low byte first.
    for (const Case& c : cases) EXPECT_EQ(MyScrReceiverCmd::StatusFlags(c.list), c.flags);
}

TEST_F(SenderLoginTest, GetStatusOverTheWire) {
    ScriptedSender a(443);
    // Before login the status answer is two zero bytes; after login with split 0x80 it becomes 01
    // 40.
    EXPECT_EQ(Hex(a.Request(0x82, "", 2)), "00 00 ");
    ASSERT_EQ(a.Login("ann", ""), 1);
    ASSERT_EQ(a.Result(0x8C, std::string(1, '\x80')), 0x80);
    EXPECT_EQ(Hex(a.Request(0x82, "", 2)), "01 40 ");
    EXPECT_TRUE(log.Contains("OnGetStatus pk:", LOG_INFO));
}

TEST_F(SenderLoginTest, CheckNccFollowsTheConferenceTick) {
    ScriptedSender a(443);
    // 0x8A answers 1 with no conference tick, 255 while one runs, and 1 again after QuitConfCtrl.
    EXPECT_EQ(a.Result(0x8A), 1);
    receiver.RefreshConfCtrlTimer();
    EXPECT_EQ(a.Result(0x8A), 255);
    receiver.QuitConfCtrl();
    EXPECT_EQ(a.Result(0x8A), 1);
}

// Moves only when the test moves it: the engine's sleeps stay real.
class TestOnlyClock : public Clock {
public:
    // Starts at the given time, and only Advance moves it.
    explicit TestOnlyClock(uint32_t start) : m_now(start) {}
    uint32_t NowMs() override { return m_now.load(); }
    void SleepMs(uint32_t ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
    void Advance(uint32_t ms) { m_now.fetch_add(ms); }

private:
    // Atomic so that NowMs can be read from other threads while Advance runs.
    std::atomic<uint32_t> m_now;
};

TEST(SenderCheckNccClockTest, AnswerRunsOutAfter30Seconds) {
    // Time starts just after the clock's zero: the tick's age still counts. The
    // engine's sleeps are real here, so only the test moves this clock.
    TestOnlyClock clock(100);
    // Installed before the receiver exists and removed only after the inner block has destroyed
    // it, since this local clock must outlive every user.
    Clock::Install(&clock);
    {
        RenderFakes fakes;
        AnnounceRecord record;
        AdmissionReceiver receiver;
        receiver.SetAliveTimeout(3600);
        ASSERT_EQ(receiver.Init(&record), 0);
        ScriptedSender a(443);
        receiver.RefreshConfCtrlTimer();
        EXPECT_EQ(a.Result(0x8A), 255);
        clock.Advance(29000);
        // 29 s after the tick the answer is still 255; at 30 s it drops to 1.
        EXPECT_EQ(a.Result(0x8A), 255);
        clock.Advance(1000);
        EXPECT_EQ(a.Result(0x8A), 1);
    }
    Clock::Install(nullptr);
}

TEST_F(SenderLoginTest, LoginDecision) {
    struct Case {
        Tristate::Value callback;
        int type;
        const char* code;
        const char* fallback;
        const char* password;
        int expected;
    };
    const Case cases[] = {
        {Tristate::yes, 2, "1234", "", "wrong", 1},
        {Tristate::no, 0, "", "", "", 0},
        {Tristate::undecided, 0, "", "", "any", 1},
        {Tristate::undecided, 2, "", "", "any", 1},
        {Tristate::undecided, 2, "1234", "", "1234", 1},
        {Tristate::undecided, 2, "1234", "", "12345", 0},
        {Tristate::undecided, 2, "1234", "", "", 0},
        {Tristate::undecided, 2, "1234", "9876", "9876", 1},
        {Tristate::undecided, 2, "1234", "", "", 0},
    };
    // Undecided with type 0, or with type 2 and an empty code, accepts any password. With code
    // 1234, only 1234 or the fallback 9876 is accepted, and 12345 or an empty password is refused.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.code) + "/" + c.fallback + "/" + c.password);
        // The application's answer: yes accepts even a wrong password, no refuses, and undecided
        // leaves the decision to the login code.
        receiver.loginAnswer = c.callback;
        receiver.SetLoginCode(c.type, c.code, c.fallback);
        log.Clear();
        ScriptedSender a(443);
        EXPECT_EQ(a.Login("carol", c.password), c.expected);
        // Logged in whatever the decision: listed, with the accept state kept apart.
        auto cmd = Server().Sender(a.GetKey());
        EXPECT_TRUE(cmd->IsLogin());
        EXPECT_EQ(cmd->IsLoginAccepted(), c.expected == 1);
        // The log line shows xxxx in place of the password.
        EXPECT_TRUE(log.Contains("OnLogin pk:" + std::to_string(cmd->GetPk()) + " carol xxxx sock:", LOG_INFO));
        // The password itself, framed by spaces, must not appear in any log line.
        if (*c.password) {
            EXPECT_FALSE(log.Contains(std::string(" ") + c.password + " ")) << log.Dump();
        }
    }
}

TEST_F(SenderLoginTest, PasswordNeverReachesTheLog) {
    ScriptedSender a(443);
    // A user name without its zero byte runs on into the password bytes.
    const std::string user(52, 'u');
    // The listed user is the 52 u's followed by the password, yet no log line may contain the
    // password.
    ASSERT_EQ(a.Login(user, "Pa55word"), 1);
    // 0xB0 carries the supervisor password in a 20-byte zero-padded field, and the debug log shows
    // it as xxxx.
    ASSERT_EQ(a.Result(0xB0, std::string("Sup3rPw\0", 8) + std::string(12, '\0')), 1);
    std::vector<SenderInfo> list;
    receiver.GetSenderList(list);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].user, user + "Pa55word");
    EXPECT_TRUE(log.Contains("OnSupervisorLogin pwd:xxxx sock:", LOG_DEBUG));
    for (const std::string& line : log.Texts()) {
        EXPECT_EQ(line.find("Pa55word"), std::string::npos) << line;
        EXPECT_EQ(line.find("Sup3rPw"), std::string::npos) << line;
    }
}

TEST_F(SenderLoginTest, SupervisorLoginAsksTheApplication) {
    ScriptedSender a(443);
    // An all-zero supervisor password is accepted on the application's answer.
    EXPECT_EQ(a.Result(0xB0, std::string(20, '\0')), 1);
    EXPECT_TRUE(log.Contains("OnSupervisorLogin pk:", LOG_INFO));
}

TEST_F(SenderLoginTest, PreBufferTimeIsStoredThenSteersTheRunningPlayer) {
    ScriptedSender a(443);
    ASSERT_EQ(a.Login("dan", ""), 1);
    ASSERT_EQ(a.Result(0x8C, std::string(1, '\x80')), 0x80);
    const int32_t pk = a.GetKey();
    // Made presenter before the image connection opens.
    Server().MakePresenter(pk);
    ASSERT_EQ(a.SetPreBufTime(500, 0), 1);
    auto cmd = Server().Sender(pk);
    // With no player yet, the time and flag are stored on the sender's command object.
    EXPECT_EQ(cmd->GetPreBufTime(), 500);

    testsock::Fd img = ConnectFrom(8080, "127.0.0.1");
    ASSERT_EQ(testsock::ReadExactly(img.Get(), 12), IBBlockWriter::Ack(0));
    ASSERT_TRUE(testsock::WriteAll(img.Get(), IBBlockWriter::SenderId(pk)));
    ASSERT_TRUE(WaitUntil([&] { return Server().ConnectedPlayer() != nullptr; }));
    auto player = Server().ConnectedPlayer();
    // The new player starts with a nonzero play time.
    EXPECT_NE(player->GetPlayTime(), 0u);

    // Once a player runs, later values only steer it: flag 1 sets TempNoPreBuf and flag 0 clears
    // it, while the stored 500 and flag 0 stay.
    EXPECT_EQ(a.SetPreBufTime(200, 1), 1);
    EXPECT_EQ(player->GetTempNoPreBuf(), 1);
    EXPECT_EQ(a.SetPreBufTime(800, 0), 1);
    EXPECT_EQ(player->GetTempNoPreBuf(), 0);
    EXPECT_EQ(cmd->GetPreBufTime(), 500);
    EXPECT_EQ(cmd->GetPreBufFlag(), 0);
    // Logged at info with the key, and at debug without it.
    EXPECT_TRUE(log.Contains("OnSetPreBufTime pk:" + std::to_string(pk) + " 200 1 sock:", LOG_INFO));
    EXPECT_TRUE(log.Contains("OnSetPreBufTime 200 1 sock:", LOG_DEBUG));
}
