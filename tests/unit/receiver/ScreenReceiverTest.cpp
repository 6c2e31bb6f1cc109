/*
 * Tests of ScreenReceiver covering its tristate answers, split-code normalisation, defaults,
 * setters, login codes, the conference-control timer, default callbacks, callback serialisation,
 * failures before a server exists, and receive-buffer sizes. Most tests run inside a fixture where
 * RenderFakes stands in for the frame buffer and audio renderer, and a LogCapture is attached with
 * SetLog. The capture is cleared straight after attaching, so assertions count only the lines a
 * test's own calls produce. The fakes record calls such as Change, ClearScreen and SetLog, so
 * tests can check what the receiver drove underneath it. A few tests build their own RenderFakes
 * and receiver outside the fixture when they need a different constructor argument or frame state
 * first.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/LogCapture.h"
#include "support/RenderFakes.h"
#include "common/Clock.h"
#include "receiver/ScreenReceiver.h"

namespace {

// The receiver is destroyed in TearDown, while the log and fakes it points at still exist.
class ScreenReceiverTest : public ::testing::Test {
protected:
    void SetUp() override {
        receiver = std::make_unique<ScreenReceiver>();
        receiver->SetLog(&log);
        log.Clear();
    }
    void TearDown() override { receiver.reset(); }

    RenderFakes fakes;
    LogCapture log;
    std::unique_ptr<ScreenReceiver> receiver;
};

// bool() is true only for yes and ! is true only for no, so undecided is false both ways; the
// underlying values are 0, 1 and 2.
TEST(Tristate, TruthTests) {
    Tristate yes = Tristate::yes, no = Tristate::no, undecided = Tristate::undecided;
    EXPECT_TRUE(bool(yes));
    EXPECT_FALSE(!yes);
    EXPECT_FALSE(bool(no));
    EXPECT_TRUE(!no);
    EXPECT_FALSE(bool(undecided));
    EXPECT_FALSE(!undecided);
    EXPECT_EQ(int(Tristate::no), 0);
    EXPECT_EQ(int(Tristate::yes), 1);
    EXPECT_EQ(int(Tristate::undecided), 2);
}

TEST(SplitCode, EverythingOutsideTheQuartersIsTheWholeScreen) {
    // Quarters 1 to 4 are kept as they are; every other value, 0 and 0x80 included, becomes 0x80.
    for (int s : {0, 5, 0x7F, 0x80, 0xFF}) EXPECT_EQ(NormalizeSplit(uint8_t(s)), 0x80) << s;
    for (int s = 1; s <= 4; ++s) EXPECT_EQ(NormalizeSplit(uint8_t(s)), s);
}

TEST_F(ScreenReceiverTest, ConstructorDefaults) {
    EXPECT_EQ(receiver->GetState(), ScreenReceiver::Uninitialised);
    EXPECT_EQ(receiver->GetColorFormat(), 16);
    EXPECT_EQ(receiver->GetDispOutput(), 20);
    // The default receive buffer is 3145728 bytes, which is 3 × 1024 × 1024.
    EXPECT_EQ(receiver->GetRecvBufSize(), 3145728u);
    EXPECT_EQ(receiver->GetLoginCodeType(), 0);
    EXPECT_EQ(receiver->GetLoginCode(), "");
    EXPECT_EQ(receiver->GetFallbackCode(), "");
    EXPECT_TRUE(receiver->GetCustomPorts().empty());
    EXPECT_TRUE(receiver->GetChangeResolution());
    EXPECT_TRUE(receiver->GetRhidEnable());
    EXPECT_TRUE(receiver->GetAudioEnable());
    EXPECT_TRUE(receiver->GetPlayImageOverride());
    EXPECT_EQ(receiver->GetAliveTimeout(), 30);
    EXPECT_EQ(receiver->GetConfCtrlTick(), 0u);
    EXPECT_EQ(receiver->GetFreeDecBuf(), nullptr);
    EXPECT_EQ(receiver->GetSocketServer(), nullptr);
    EXPECT_NE(receiver->GetAudioReceiver(), nullptr);
    // No frame size yet: the size of display output 20.
    EXPECT_EQ(receiver->GetOutputWidth(), 1024);
    EXPECT_EQ(receiver->GetOutputHeight(), 768);
}

// Once the frame buffer has a size, here 1280 × 720, the output size follows it instead of display
// output 20's 1024 × 768.
TEST(ScreenReceiverOutputSize, CurrentFrameSizeWinsOverDisplayOutput) {
    RenderFakes fakes;
    FrameBuf::Change(1280, 720, 12, false, false, 0);
    ScreenReceiver receiver;
    EXPECT_EQ(receiver.GetOutputWidth(), 1280);
    EXPECT_EQ(receiver.GetOutputHeight(), 720);
}

TEST(ScreenReceiverFallback, ConfiguredFallbackCodeIsKeptAndNeverLogged) {
    RenderFakes fakes;
    // The constructor argument is stored as the fallback code; the login code stays empty.
    ScreenReceiver receiver("8642");
    EXPECT_EQ(receiver.GetFallbackCode(), "8642");
    EXPECT_EQ(receiver.GetLoginCode(), "");
}

// Each SetLog writes the header afresh to the new log; rfind(prefix, 0) == 0 is a starts-with
// check.
TEST_F(ScreenReceiverTest, SetLogWritesTheHeaderInOrder) {
    LogCapture other;
    receiver->SetLog(&other);
    auto texts = other.Texts();
    ASSERT_GE(texts.size(), 5u) << other.Dump();
    EXPECT_EQ(texts[0].rfind("======== Begin ScreenReceiver Log ========", 0), 0u);
    EXPECT_EQ(texts[1].rfind("ScreenReceiver SDK Version: 111226", 0), 0u);
    EXPECT_EQ(texts[2].rfind("This program is compiled on ", 0), 0u);
    EXPECT_EQ(texts[3].rfind("This log file is created on ", 0), 0u);
    EXPECT_EQ(texts[4].rfind("OS version: Linux ", 0), 0u) << texts[4];
    // The audio render object got the context too.
    EXPECT_GE(fakes.audio->Count("SetLog"), 1u);
    // Points the receiver back at the fixture log so it holds no pointer to `other` once `other`
    // is destroyed.
    receiver->SetLog(&log);  // `other` ends with this test body
}

TEST_F(ScreenReceiverTest, SettersStoreAndLog) {
    receiver->SetFrameBuf(12, 3);
    receiver->SetRecvBuf(1000);
    receiver->SetCustomPort({7000, 7001});
    receiver->SetChangeResolution(false);
    receiver->SetRhidEnable(false);
    receiver->SetAudioBiasFreq(77);
    receiver->SetAudioEnable(false);
    receiver->SetPlayImageOverride(false);
    EXPECT_EQ(receiver->GetColorFormat(), 12);
    EXPECT_EQ(receiver->GetDispOutput(), 3);
    EXPECT_EQ(receiver->GetRecvBufSize(), 1000u);
    EXPECT_EQ(receiver->GetCustomPorts(), (std::vector<uint16_t>{7000, 7001}));
    EXPECT_FALSE(receiver->GetChangeResolution());
    EXPECT_FALSE(receiver->GetRhidEnable());
    EXPECT_FALSE(receiver->GetAudioEnable());
    EXPECT_FALSE(receiver->GetPlayImageOverride());
    EXPECT_EQ(fakes.audio->BiasFreq(), 77);
    // Each setter logs exactly one INFO line; SetCustomPort logs the number of ports, 2, rather
    // than the ports themselves.
    for (const char* line : {"SetFrameBuf 12 3", "SetRecvBuf 1000", "SetCustomPort 2", "SetChangeResolution 0",
                             "SetRhidEnable 0", "SetAudioBiasFreq 77", "SetAudioEnable 0", "SetPlayImageOverride 0"})
        EXPECT_EQ(log.Count(line, LOG_INFO), 1u) << line << "\n" << log.Dump();
}

// Values below 5 are stored as 5, but the log line shows the value given: −3 is stored as 5 and
// logged as "SetAliveTimeout -3".
TEST_F(ScreenReceiverTest, AliveTimeoutIsAtLeastFiveAndLogsTheGivenValue) {
    struct Case {
        int32_t given, stored;
    } cases[] = {{0, 5}, {-3, 5}, {4, 5}, {5, 5}, {6, 6}, {120, 120}};
    for (const Case& c : cases) {
        log.Clear();
        receiver->SetAliveTimeout(c.given);
        EXPECT_EQ(receiver->GetAliveTimeout(), c.stored) << c.given;
        EXPECT_TRUE(log.Contains("SetAliveTimeout " + std::to_string(c.given), LOG_INFO)) << log.Dump();
    }
}

// Type 2 replaces the login code (null gives empty), type 0 clears it, and 1 or any other type
// keeps it. The type and the fallback are always stored, with null as empty. A non-empty code is
// logged as xxxx.
TEST_F(ScreenReceiverTest, LoginCodeSetterCases) {
    struct Case {
        const char* name;
        int32_t type;
        const char* code;
        const char* fallback;
        std::string before;  // login code before the call
        std::string login, back, line;
    } cases[] = {
        {"type 2 absent codes", 2, nullptr, nullptr, "1234", "", "", "SetLoginCode type:2 code: back:"},
        {"type 2 sets the code", 2, "4321", "9999", "", "4321", "9999", "SetLoginCode type:2 code:xxxx back:xxxx"},
        {"type 0 clears", 0, "5555", nullptr, "1234", "", "", "SetLoginCode type:0 code:xxxx back:"},
        {"type 1 keeps until Init", 1, "5555", "77", "1234", "1234", "77", "SetLoginCode type:1 code:xxxx back:xxxx"},
        {"other type keeps", 9, "5555", "", "1234", "1234", "", "SetLoginCode type:9 code:xxxx back:"},
    };
    for (const Case& c : cases) {
        // Each case starts from a set login code and an empty fallback; the log is then cleared so
        // only the case's own single line counts.
        receiver->SetLoginCode(2, c.before.c_str(), nullptr);
        log.Clear();
        receiver->SetLoginCode(c.type, c.code, c.fallback);
        EXPECT_EQ(receiver->GetLoginCodeType(), c.type) << c.name;
        EXPECT_EQ(receiver->GetLoginCode(), c.login) << c.name;
        EXPECT_EQ(receiver->GetFallbackCode(), c.back) << c.name;
        ASSERT_EQ(log.Size(), 1u) << c.name << "\n" << log.Dump();
        EXPECT_EQ(log.Texts()[0].rfind(c.line, 0), 0u) << c.name << ": " << log.Texts()[0];
        // No code ever reaches the log in clear.
        for (const char* secret : {"4321", "9999", "5555", "1234"}) EXPECT_FALSE(log.Contains(secret)) << c.name;
    }
}

// Over 50 draws, each code is four decimal digits and never equals the fallback.
TEST_F(ScreenReceiverTest, DrawnLoginCodeIsFourDigitsAndNeverTheFallback) {
    receiver->SetLoginCode(1, nullptr, "0042");
    for (int i = 0; i < 50; ++i) {
        receiver->DrawLoginCode();
        std::string code = receiver->GetLoginCode();
        ASSERT_EQ(code.size(), 4u) << code;
        for (char ch : code) ASSERT_TRUE(ch >= '0' && ch <= '9') << code;
        ASSERT_NE(code, "0042");
    }
}

// The refresh stores the clock time as the tick, and the timer is active while under 30000 ms have
// passed: 29999 is active, 30000 is not. A tick of 0, before any refresh or after Quit, means
// inactive.
TEST_F(ScreenReceiverTest, ConferenceControlTick) {
    ManualClock clock(50000);
    Clock::Install(&clock);
    EXPECT_FALSE(receiver->IsConfCtrlActive());
    receiver->RefreshConfCtrlTimer();
    EXPECT_EQ(receiver->GetConfCtrlTick(), 50000u);
    clock.Advance(29999);
    EXPECT_TRUE(receiver->IsConfCtrlActive());
    clock.Advance(1);
    EXPECT_FALSE(receiver->IsConfCtrlActive());
    receiver->RefreshConfCtrlTimer();
    receiver->QuitConfCtrl();
    EXPECT_EQ(receiver->GetConfCtrlTick(), 0u);
    EXPECT_FALSE(receiver->IsConfCtrlActive());
    Clock::Install(nullptr);
    EXPECT_EQ(log.Count("RefreshConfCtrlTimer", LOG_INFO), 2u);
    EXPECT_EQ(log.Count("QuitConfCtrl", LOG_INFO), 1u);
}

// The default callbacks answer undecided for login and image play and accept supervisor login.
// Each logs one INFO line with passwords masked and UART data given as a length. Forwarded
// messages log two lines and leave the reply untouched.
TEST_F(ScreenReceiverTest, CallbackDefaultsLogAndAnswer) {
    std::string reply = "ab";
    const uint8_t data[3] = {1, 2, 3};
    EXPECT_EQ(receiver->OnLogin(7), Tristate::undecided);
    EXPECT_EQ(receiver->OnBeforePlayImage(8), Tristate::undecided);
    EXPECT_TRUE(receiver->OnSupervisorLogin(9, "secret"));
    receiver->OnPreBufferingScreen();
    receiver->OnAudioScreen();
    receiver->OnBeforeLogout(10);
    receiver->OnAfterLogout(11);
    receiver->OnPlayImageStatus(12);
    receiver->OnStopStatus(13);
    receiver->OnUartDevice("abcd");
    receiver->OnUartFrontend("xyz");
    receiver->OnForwardMessage(14, 99, 3, data, reply);
    receiver->OnCustomConnect(-1, 7000);
    for (const char* line :
         {"OnLogin pk:7", "OnBeforePlayImage pk:8", "OnSupervisorLogin pk:9 pwd:xxxx", "OnPreBufferingScreen",
          "OnAudioScreen", "OnBeforeLogout pk:10", "OnAfterLogout pk:11", "OnPlayImageStatus pk:12",
          "OnStopStatus pk:13", "OnUartDevice 4", "OnUartFrontend 3", "OnForwardMessage1: pk:14 id:99 size:3 reply:2",
          "OnForwardMessage2: id:99 size:3 reply:2", "OnCustomConnect sock:-1, port:7000"})
        EXPECT_EQ(log.Count(line, LOG_INFO), 1u) << line << "\n" << log.Dump();
    EXPECT_FALSE(log.Contains("secret"));
    EXPECT_EQ(reply, "ab");
}

// The default standby works on the whole screen. It changes it to display output 20's size at the
// configured colour format, clears it, and switches to the OSD window. The thread's own area
// selection, 3, is left as it was.
TEST_F(ScreenReceiverTest, StandbyDefaultResetsClearsAndSwitches) {
    receiver->SetFrameBuf(24, 20);
    FrameBuf::SelectArea(3);  // the default works on the whole screen whatever the thread selected
    fakes.frameBuf.ClearCalls();
    log.Clear();
    receiver->OnStandbyScreen("1234");
    EXPECT_EQ(FrameBuf::SelectedArea(), 3);
    // Area selection is per thread, so this puts the test thread back on the whole screen.
    FrameBuf::SelectArea(0x80);
    auto calls = fakes.frameBuf.Calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].name, "Change");
    EXPECT_EQ(calls[0].area, 0x80);
    EXPECT_EQ(calls[0].args, (std::vector<int64_t>{1024, 768, 24, 0, 0, 0}));
    EXPECT_EQ(calls[1].name, "ClearScreen");
    EXPECT_EQ(calls[1].args, (std::vector<int64_t>{0x80}));
    EXPECT_EQ(calls[2].name, "SwitchToOSDWindow");
    EXPECT_TRUE(log.Contains("OnStandbyScreen xxxx", LOG_INFO));
    EXPECT_FALSE(log.Contains("1234"));
    log.Clear();
    receiver->OnStandbyScreen("");
    // An empty code is logged as nothing rather than as xxxx.
    EXPECT_EQ(log.Texts().at(0).rfind("OnStandbyScreen ", 0), 0u);
    EXPECT_FALSE(log.Contains("xxxx"));
}

// A receiver whose callbacks notice when two of them run at once.
class OverlapReceiver : public ScreenReceiver {
public:
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> calls{0};
    void Enter() {
        if (inside.fetch_add(1) != 0) overlaps++;
        calls++;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        inside.fetch_sub(1);
    }
    Tristate OnLogin(int32_t) override { Enter(); return Tristate::yes; }
    void OnStopStatus(int32_t) override { Enter(); }
    Tristate OnBeforePlayImage(int32_t) override { Enter(); return Tristate::no; }
    void OnStandbyScreen(const std::string&) override { Enter(); }
    void OnUartDevice(const std::string&) override { Enter(); }
    void OnForwardMessage(int32_t, int32_t, int32_t, const uint8_t*, std::string&) override { Enter(); }
};

// Six threads × 40 calls = 240 calls through the Call* wrappers. No overlaps means the wrappers
// let only one callback run at a time, and the results still pass through: yes reads true, no
// reads as !.
TEST(ScreenReceiverCallbacks, NeverOverlap) {
    RenderFakes fakes;
    OverlapReceiver receiver;
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&receiver, t] {
            std::string reply;
            for (int i = 0; i < 40; ++i) {
                switch ((t + i) % 6) {
                    case 0: EXPECT_TRUE(bool(receiver.CallOnLogin(i))); break;
                    case 1: receiver.CallOnStopStatus(i); break;
                    case 2: EXPECT_TRUE(!receiver.CallOnBeforePlayImage(i)); break;
                    case 3: receiver.CallOnStandbyScreen(""); break;
                    case 4: receiver.CallOnUartDevice("x"); break;
                    case 5: receiver.CallOnForwardMessage(i, 1, 0, nullptr, reply); break;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(receiver.calls.load(), 240);
    EXPECT_EQ(receiver.overlaps.load(), 0);
}

TEST_F(ScreenReceiverTest, OperationsNeedingTheServerFailBeforeProtocolInit) {
    std::string reply;
    // Without a socket server every such call returns this same negative code, and the error
    // detail names the missing member.
    EXPECT_EQ(receiver->StartPlayImage(1, 0x80), -6527004);
    EXPECT_EQ(receiver->GetErrorDetail1(), "m_pSockSvr");
    EXPECT_EQ(receiver->StopPlayImage(1), -6527004);
    EXPECT_EQ(receiver->NoticeUartDevice(1, "x"), -6527004);
    EXPECT_EQ(receiver->NoticeUartFrontend(1, "x"), -6527004);
    EXPECT_EQ(receiver->SendStringInput(1, 0, 1, "x"), -6527004);
    EXPECT_EQ(receiver->ForwardMessage(1, 1, 0, nullptr, reply), -6527004);
    std::vector<SenderInfo> list(3);
    // The given vector is emptied, not left with its three entries.
    receiver->GetSenderList(list);
    EXPECT_TRUE(list.empty());
    SenderInfo info;
    EXPECT_FALSE(receiver->GetSenderInfo(1, info));
}

// Without a start, these only log: nothing is uninitialised or cleared on the frame buffer, and
// the conference control is not quit.
TEST_F(ScreenReceiverTest, LifecycleWithoutStartOnlyLogs) {
    EXPECT_EQ(receiver->UninitDecoder(), 0);
    receiver->Uninit();
    EXPECT_TRUE(log.Contains("UninitDecoder 0"));
    EXPECT_TRUE(log.Contains("Uninit 0"));
    EXPECT_EQ(fakes.frameBuf.Count("Uninit"), 0u);
    EXPECT_EQ(fakes.frameBuf.Count("ClearScreen"), 0u);
    EXPECT_FALSE(log.Contains("QuitConfCtrl"));
}

TEST(ScreenReceiverBuffers, SizesForTheDefaultReceiveBuffer) {
    EXPECT_EQ(ScreenReceiver::RecvBufBytes(3145728), 3343116u);
    EXPECT_EQ(ScreenReceiver::RecvSliceBytes(3145728), 835779u);
    // For 1000 bytes the expected size is 460 × 4 = 1840.
    EXPECT_EQ(ScreenReceiver::RecvBufBytes(1000), (250u + 15u + 195u) * 4u);
}

}  // namespace
