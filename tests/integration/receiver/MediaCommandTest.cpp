// The media, serial, forwarding, test-port and keyboard-LED commands spoken by
// a scripted sender over loopback, with this system's media player and with
// an available test player.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "common/Clock.h"
#include "common/Wire.h"
#include "receiver/MyMediaPlayer.h"
#include "receiver/MyScrReceiverCmd.h"
#include "support/AdmissionReceiver.h"
#include "support/FakeMediaPlayer.h"
#include "support/IBBlockWriter.h"
#include "support/LogCapture.h"
#include "support/RenderFakes.h"
#include "support/ScriptedSender.h"

namespace {

using Clk = std::chrono::steady_clock;

// Checks the predicate every 5 ms and counts the wait in sleep steps, not wall time, so the
// default of 5000 allows up to 1000 checks. The final check after the loop still counts a
// condition that becomes true during the last sleep.
template <class Pred>
bool WaitUntil(Pred pred, int timeoutMs = 5000) {
    for (int waited = 0; waited < timeoutMs; waited += 5) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

// Big-endian through wire::PutBE32. For example, 70000 (0x00011170) becomes the bytes 00 01 11 70,
// which is the form the position and duration answers are compared with below.
std::string BE32(uint32_t v) {
    uint8_t b[4];
    wire::PutBE32(b, v);
    return std::string(reinterpret_cast<char*>(b), 4);
}
// Low byte first: 5 becomes 05 00. This is the length field the stop, pause and seek payloads put
// in front of the name.
std::string LE16(uint16_t v) { return std::string{char(v & 0xFF), char(v >> 8)}; }
std::string LE32(uint32_t v) {
    uint8_t b[4];
    wire::PutLE32(b, v);
    return std::string(reinterpret_cast<char*>(b), 4);
}

// Builds a 260-byte play-video request: the two leading bytes at offsets 0 and 1, zeros at 2 and
// 3, and the address from offset 4. The address is cut to 255 bytes, so offset 259 always stays
// zero and the address is always zero-terminated inside the buffer.
std::string PlayVideoPayload(const std::string& address, uint8_t a = 1, uint8_t b = 2) {
    std::string p(260, '\0');
    p[0] = char(a);
    p[1] = char(b);
    memcpy(&p[4], address.data(), std::min<size_t>(address.size(), 255));
    return p;
}
// Builds a 292-byte play-audio request: the parameter in big-endian at 0..3, the address from
// offset 4 (at most 255 bytes), the flag byte at 260, and zeros everywhere else.
std::string PlayAudioPayload(const std::string& address, uint32_t param, bool flag) {
    std::string p(292, '\0');
    memcpy(&p[0], BE32(param).data(), 4);
    memcpy(&p[4], address.data(), std::min<size_t>(address.size(), 255));
    p[260] = flag ? 1 : 0;
    return p;
}
// Builds a stop request: a 0x07 byte, the name length in little-endian, the name, then a 4-byte
// stop parameter that defaults to zeros. The steering test checks that these four bytes show up in
// the log.
std::string StopVideoPayload(const std::string& name, const std::string& stopParam = std::string(4, '\0')) {
    return std::string(1, '\x07') + LE16(uint16_t(name.size())) + name + stopParam;
}
// Builds a pause request with the same header as stop and no trailing parameter. The steering test
// sends it first with a name and then with an empty name, and expects the state to go to paused
// and back.
std::string PauseVideoPayload(const std::string& name) { return std::string(1, '\x07') + LE16(uint16_t(name.size())) + name; }
// Builds a seek request: 0x07, the position as little-endian 32 bits (a negative value goes
// through as its two's-complement bit pattern), four zero bytes, then the name with its length.
std::string SeekVideoPayload(int32_t pos, const std::string& name) {
    return std::string(1, '\x07') + LE32(uint32_t(pos)) + std::string(4, '\0') + LE16(uint16_t(name.size())) + name;
}

// Gives the loopback interface a further address, so a sender can come from it.
bool AddLoopbackAddress(const char* address) {
    // A datagram socket is opened only as a handle for the interface ioctl; nothing is sent on it.
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    ifreq ifr{};
    strncpy(ifr.ifr_name, "lo:5", IFNAMSIZ - 1);
    auto* sin = reinterpret_cast<sockaddr_in*>(&ifr.ifr_addr);
    sin->sin_family = AF_INET;
    inet_pton(AF_INET, address, &sin->sin_addr);
    // Setting an interface address needs privileges. On failure this returns false, and the caller
    // falls back to another loopback address.
    const bool ok = ioctl(fd, SIOCSIFADDR, &ifr) == 0;
    close(fd);
    return ok;
}

// Bytes waiting to be read on a socket.
int Pending(int fd) {
    // FIONREAD reports how many unread bytes sit in the receive queue. An ioctl failure gives -1,
    // which a caller cannot mistake for a count.
    int n = -1;
    return ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

// Records the serial and forwarding callbacks.
class MediaReceiver : public AdmissionReceiver {
public:
    // Uninit runs in the body, before this class's members are destroyed, so the receiver is shut
    // down while the mutex and vectors its callbacks write to still exist.
    ~MediaReceiver() override { Uninit(); }

    // Guards the three recorded vectors. Tests lock it too before reading them, because the
    // callbacks run on the receiver's threads.
    std::mutex mu;
    std::vector<std::string> uartDevice, uartFrontend, forwarded;
    std::string forwardReply;
    // The sender's socket: how many bytes waited there when the front-end callback ran.
    std::atomic<int> senderFd{-1};
    // Stays -1 until the front-end callback runs while senderFd is set.
    std::atomic<int> pendingAtFrontend{-1};

    void OnUartDevice(const std::string& d) override {
        std::lock_guard<std::mutex> g(mu);
        uartDevice.push_back(d);
    }
    void OnUartFrontend(const std::string& d) override {
        // Measured before anything else in the callback. The test compares it with 9 + 32, which
        // shows whether the 32-byte answer was already written to the sender before the
        // application was called.
        if (senderFd >= 0) pendingAtFrontend = Pending(senderFd);
        std::lock_guard<std::mutex> g(mu);
        uartFrontend.push_back(d);
    }
    // Records each message as "pk/id/data" and hands forwardReply back as the reply that is sent
    // to the sender.
    void OnForwardMessage(int32_t pk, int32_t id, int32_t size, const uint8_t* data, std::string& reply) override {
        std::lock_guard<std::mutex> g(mu);
        forwarded.push_back(std::to_string(pk) + "/" + std::to_string(id) + "/" +
                            std::string(reinterpret_cast<const char*>(data), size_t(size)));
        reply = forwardReply;
    }
};

// The members are destroyed in reverse order, so the receiver goes first, while the log, the
// announce record and the render fakes it uses are still alive.
class MediaCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        receiver.SetLog(&log);
        // The receiver's error message is printed when Init fails. The log is cleared afterwards
        // so that each test only sees lines written by its own steps.
        ASSERT_EQ(receiver.Init(&record), 0) << receiver.GetErrorMessage();
        log.Clear();
    }
    TestServer& Server() { return *receiver.Server(); }
    // Installs the available test player (before any sender connects).
    std::shared_ptr<FakeMediaPlayer> UseFakePlayer() {
        // The test player is built around the server, so it can report playback events back to it.
        auto p = std::make_shared<FakeMediaPlayer>(&Server());
        Server().SetMediaPlayer(p);
        return p;
    }
    std::unique_ptr<ScriptedSender> LoggedIn(const char* from = "127.0.0.1") {
        // Connects to command port 443 from the given local address. Login with user "alice" and
        // an empty code must be accepted (1). EXPECT is used here so the test still gets the
        // sender back when the login fails.
        auto s = std::make_unique<ScriptedSender>(443, from);
        EXPECT_EQ(s->Login("alice", ""), 1);
        return s;
    }
    int32_t PlayState(ScriptedSender& s) {
        SenderInfo info;
        // Returns -1 when the key is unknown, so a missing sender never looks like a real play
        // state.
        return receiver.GetSenderInfo(s.GetKey(), info) ? info.status : -1;
    }
    MyScrReceiverCmd* Presenter() {
        // The presenter is read under the projection lock, so the pointer is not taken while a
        // grant or a displacement is changing it.
        std::lock_guard<std::recursive_mutex> g(Server().GetProjectionLock());
        return Server().GetPresenter();
    }

    RenderFakes fakes;
    LogCapture log;
    AnnounceRecord record;
    MediaReceiver receiver;
};

TEST_F(MediaCommandTest, PlayIsRefusedWhileThePlayerIsUnavailable) {
    auto s = LoggedIn();
    // The installed media player is the system one, so both the video start (0xA0) and the audio
    // start (0xAE) are answered 0.
    EXPECT_EQ(s->Result(0xA0, PlayVideoPayload("http://XXXXXXXXXXXXXXX/a")), 0);
    EXPECT_EQ(s->Result(0xAE, PlayAudioPayload("http://XXXXXXXXXXXXXXX/a", 1, true)), 0);
    EXPECT_EQ(PlayState(*s), ScrReceiverCmd::Idle);
    EXPECT_EQ(Presenter(), nullptr);
    // No program was started, and no media capability is announced.
    auto player = std::dynamic_pointer_cast<MyMediaPlayer>(Server().GetMediaPlayer());
    ASSERT_NE(player, nullptr);
    EXPECT_EQ(player->GetPlayerPid(), -1);
    EXPECT_EQ(record.Snapshot()[AnnounceRecord::kOffCapabilities + AnnounceRecord::kCapMediaPlayback], '0');
    // Steering commands still run against the player and answer as usual.
    EXPECT_EQ(s->Request(0xAC, std::string(12, '\0'), 4), std::string(4, '\0'));
    EXPECT_EQ(s->Request(0xB8, std::string(28, '\0'), 16), std::string(16, '\0'));
    EXPECT_EQ(s->Result(0xA4, PauseVideoPayload("v")), 0);
}

TEST_F(MediaCommandTest, PlayVideoPutsTheSenderAddressIntoTheStreamAddress) {
    auto player = UseFakePlayer();
    // Any 127.x.x.x address is loopback on Linux, so the fallback still reaches the receiver;
    // RecordProperty stores which address was used in the test report.
    const char* from = AddLoopbackAddress("10.0.0.5") ? "10.0.0.5" : "127.0.0.5";
    RecordProperty("sender", from);
    auto s = LoggedIn(from);
    ASSERT_TRUE(s->Connected());
    EXPECT_EQ(s->Result(0xA0, PlayVideoPayload("rtsp://PLACEHOLDER-15C:554/live", 0x11, 0x22)), 1);
    EXPECT_EQ(player->Calls(),
              (std::vector<std::string>{"Init", std::string("Play:rtsp://") + from + ":554/live"}));
    EXPECT_FALSE(player->IsAudioOnly());
    EXPECT_EQ(PlayState(*s), ScrReceiverCmd::PlayingMedia);
    EXPECT_EQ(Presenter(), Server().Sender(s->GetKey()).get());
    // A successful start clears the pending-start tick, so the grant window is not left open.
    EXPECT_EQ(Server().GetPendingStartTick(), 0u);
    EXPECT_TRUE(log.Contains(std::string("OnPlayVideo 0x11 0x22 rtsp://") + from + ":554/live", LOG_DEBUG));
}

TEST_F(MediaCommandTest, PlayAudioIsAudioOnly) {
    auto player = UseFakePlayer();
    auto s = LoggedIn("127.0.0.7");
    // A short address keeps what it has.
    EXPECT_EQ(s->Result(0xAE, PlayAudioPayload("mms://x", 44100, true)), 1);
    EXPECT_EQ(player->Calls(), (std::vector<std::string>{"Init", "Play:mms://x127.0.0.7"}));
    EXPECT_TRUE(player->IsAudioOnly());
    EXPECT_EQ(PlayState(*s), ScrReceiverCmd::PlayingMedia);
    EXPECT_TRUE(log.Contains("OnPlayAudio 44100 mms://x127.0.0.7 1", LOG_DEBUG));
}

TEST_F(MediaCommandTest, FailedStartsAnswerZeroAndHoldTheWindow) {
    auto player = UseFakePlayer();
    auto a = LoggedIn();
    auto b = LoggedIn();
    player->playResult = -7;
    // A play failure is answered 0 and leaves the sender idle, but the pending-start tick stays
    // set.
    EXPECT_EQ(a->Result(0xA0, PlayVideoPayload("http://x")), 0);
    EXPECT_TRUE(log.Contains("MediaPlayer play fail:-7", LOG_ERROR));
    EXPECT_EQ(PlayState(*a), ScrReceiverCmd::Idle);
    // The start is still pending: another start within 15 s is answered 2.
    player->ClearCalls();
    // Answer 2 means the start was refused because another one is pending; the player is not
    // touched at all.
    EXPECT_EQ(b->Result(0xA0, PlayVideoPayload("http://x")), 2);
    EXPECT_TRUE(player->Calls().empty());
    {
        std::lock_guard<std::recursive_mutex> g(Server().GetProjectionLock());
        // Setting the tick back by exactly the window length makes the window count as over at the
        // current time.
        Server().SetPendingStartTick(Clock::Get().NowMs() - MyScrReceiverCmd::kMediaGrantWindowMs);
    }
    player->playResult = 0;
    player->initResult = -5;
    // This time Init fails, so Play is never called and the answer is 0. Even so, b is now the
    // presenter.
    EXPECT_EQ(b->Result(0xA0, PlayVideoPayload("http://x")), 0);
    EXPECT_TRUE(log.Contains("MediaPlayer init fail:-5", LOG_ERROR));
    EXPECT_EQ(player->Calls(), std::vector<std::string>{"Init"});
    EXPECT_EQ(Presenter(), Server().Sender(b->GetKey()).get());
}

TEST_F(MediaCommandTest, SteeringThePlayback) {
    auto player = UseFakePlayer();
    auto s = LoggedIn();
    ASSERT_EQ(s->Result(0xA0, PlayVideoPayload("http://x")), 1);
    player->ClearCalls();

    EXPECT_EQ(s->Result(0xA4, PauseVideoPayload("movie")), 1);
    EXPECT_EQ(PlayState(*s), ScrReceiverCmd::MediaPaused);
    EXPECT_EQ(s->Result(0xA4, PauseVideoPayload("")), 1);
    EXPECT_EQ(PlayState(*s), ScrReceiverCmd::PlayingMedia);
    EXPECT_EQ(s->Result(0xAA, SeekVideoPayload(123456, "movie")), 1);
    // 0xA8 with 0xFF is expected to set mute, and with 0x28 (40) to set the volume to 40.
    EXPECT_EQ(s->Result(0xA8, std::string(1, '\xFF')), 1);
    EXPECT_EQ(s->Result(0xA8, std::string(1, '\x28')), 1);
    EXPECT_EQ(player->Calls(),
              (std::vector<std::string>{"Pause", "Pause", "Seek:123456", "SetMute:1", "SetVolume:40"}));
    EXPECT_TRUE(log.Contains("OnSeekVideo 0x07 123456 movie sock:", LOG_DEBUG));

    player->ClearCalls();
    fakes.frameBuf.ClearCalls();
    // Stop ends the playback with Stop and then Uninit, leaves the sender idle, and leaves no
    // presenter.
    EXPECT_EQ(s->Result(0xA2, StopVideoPayload("movie", "\x01\x02\x03\x04")), 1);
    EXPECT_EQ(player->Calls(), (std::vector<std::string>{"Stop", "Uninit"}));
    EXPECT_EQ(PlayState(*s), ScrReceiverCmd::Idle);
    EXPECT_EQ(Presenter(), nullptr);
    EXPECT_TRUE(log.Contains("OnStopVideo 0x07 movie 0x01 0x02 0x03 0x04 sock:", LOG_DEBUG));
    // Nothing is shown any more: the standby screen is back.
    EXPECT_TRUE(WaitUntil([&] { return fakes.frameBuf.Count("SwitchToOSDWindow") > 0; }));

    // Only the presenter's stop ends the playback.
    player->ClearCalls();
    // s is no longer the presenter, so its stop is still answered 1 but reaches no player.
    EXPECT_EQ(s->Result(0xA2, StopVideoPayload("")), 1);
    EXPECT_TRUE(player->Calls().empty());
}

TEST_F(MediaCommandTest, CapabilityAnswerCarriesThePlayersByte) {
    ScriptedSender s(443);
    // The capability request has an empty payload and a 301-byte answer. Offset 38 carries the
    // byte that comes from the installed media player.
    std::string cap = s.Request(0x80, "", 301);
    ASSERT_EQ(cap.size(), 301u);
    EXPECT_EQ(cap[38], '\0');
    auto player = UseFakePlayer();
    player->capabilityByte = 0x5A;
    cap = s.Request(0x80, "", 301);
    ASSERT_EQ(cap.size(), 301u);
    EXPECT_EQ(uint8_t(cap[38]), 0x5A);
}

TEST_F(MediaCommandTest, PauseInIdleIsAnsweredZeroButStillPauses) {
    auto player = UseFakePlayer();
    ScriptedSender s(443);  // no login needed
    // The answer reflects the idle state (0), but the pause is still passed to the player.
    EXPECT_EQ(s.Result(0xA4, PauseVideoPayload("v")), 0);
    EXPECT_EQ(player->Calls(), std::vector<std::string>{"Pause"});
}

TEST_F(MediaCommandTest, PositionAndDurationNeverNegative) {
    auto player = UseFakePlayer();
    ScriptedSender s(443);
    struct Case {
        int32_t value;
        std::string position, duration;
    };
    // The 0x55 filler in the requests shows the answers are built fresh, not echoed. -1 is clamped
    // to zeros; 70000 comes back big-endian in the first four bytes of both answers.
    const Case cases[] = {
        {-1, std::string(4, '\0'), std::string(16, '\0')},
        {70000, BE32(70000), BE32(70000) + std::string(12, '\0')},
        {0, std::string(4, '\0'), std::string(16, '\0')},
    };
    for (const Case& c : cases) {
        player->position = c.value;
        player->duration = c.value;
        EXPECT_EQ(s.Request(0xAC, std::string(12, '\x55'), 4), c.position) << c.value;
        EXPECT_EQ(s.Request(0xB8, std::string(28, '\x55'), 16), c.duration) << c.value;
    }
    // Each of the three cases calls the getter exactly once per request.
    EXPECT_EQ(player->Count("GetPosition"), 3u);
    EXPECT_EQ(player->Count("GetDuration"), 3u);
}

TEST_F(MediaCommandTest, UartFrontendIsAnsweredBeforeTheCallback) {
    ScriptedSender s(443);
    receiver.senderFd = s.Fd();
    std::string payload(32, '\0');
    // Byte 0 is the length n and byte 1 is a further field; the text starts at offset 2. With n =
    // 5 the callback gets "hello".
    payload[0] = 5;
    payload[1] = '\x7F';
    memcpy(&payload[2], "hello-and-more", 14);
    ASSERT_TRUE(s.Send(0x98, payload));
    // Nothing is read until the callback ran: the answer must be waiting by then.
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard<std::mutex> g(receiver.mu);
        return !receiver.uartFrontend.empty();
    }));
    EXPECT_EQ(receiver.uartFrontend[0], "hello");
    EXPECT_GE(receiver.pendingAtFrontend.load(), 9 + 32);
    EXPECT_EQ(s.Answer(0x99, 32), std::string(32, '\0'));

    // n is cut to the 30 bytes the payload has.
    payload[0] = char(200);
    ASSERT_TRUE(s.Send(0x98, payload));
    EXPECT_EQ(s.Answer(0x99, 32), std::string(32, '\0'));
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard<std::mutex> g(receiver.mu);
        return receiver.uartFrontend.size() == 2;
    }));
    EXPECT_EQ(receiver.uartFrontend[1], payload.substr(2));
}

TEST_F(MediaCommandTest, UartDeviceLengthCountsTenMore) {
    ScriptedSender s(443);
    // The length byte is the data length plus 10: 13 carries the 3 bytes "abc", and 10 carries an
    // empty string.
    ASSERT_TRUE(s.Send(0x74, std::string(1, char(13)) + "abc"));
    ASSERT_TRUE(s.Send(0x74, std::string(1, char(10))));
    // No answer: the next answer on the wire is the key's.
    EXPECT_GT(s.GetKey(), 0);
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard<std::mutex> g(receiver.mu);
        return receiver.uartDevice.size() == 2;
    }));
    EXPECT_EQ(receiver.uartDevice, (std::vector<std::string>{"abc", ""}));
    EXPECT_TRUE(log.Contains("RecvUartDeviceData len:3 sock:", LOG_DEBUG));
}

TEST_F(MediaCommandTest, ForwardMessageFromTheSender) {
    ScriptedSender s(443);
    const int32_t pk = s.GetKey();
    // Size 0 with an empty reply: a 16-byte answer.
    std::string header = BE32(9) + BE32(0) + std::string(24, '\x33');
    EXPECT_EQ(s.Request(0xC0, header, 16), std::string(16, '\0'));

    receiver.forwardReply = "pong";
    header = BE32(7) + BE32(5) + std::string(24, '\0');
    // The 20-byte answer is the reply length in big-endian, 12 zero bytes, then the reply text.
    EXPECT_EQ(s.Request(0xC0, header + "hello", 20), BE32(4) + std::string(12, '\0') + "pong");
    std::lock_guard<std::mutex> g(receiver.mu);
    EXPECT_EQ(receiver.forwarded,
              (std::vector<std::string>{std::to_string(pk) + "/9/", std::to_string(pk) + "/7/hello"}));
    EXPECT_TRUE(log.Contains("OnForwardMessage id:7 size:5 reply:4 sock:", LOG_DEBUG));
}

TEST_F(MediaCommandTest, ForwardMessageToTheSender) {
    ScriptedSender s(443);
    const int32_t pk = s.GetKey();
    std::string reply = "old";
    // ForwardMessage blocks until the sender answers with 0xC1, so it runs on another thread while
    // this one plays the sender.
    auto r = std::async(std::launch::async, [&] {
        return receiver.ForwardMessage(pk, 0x01020304, 3, reinterpret_cast<const uint8_t*>("abc"), reply);
    });
    // The sender receives 0xC0: id, size, 24 zero bytes and the 3 data bytes, which is the same
    // layout as the inbound header.
    EXPECT_EQ(s.Answer(0xC0, 32 + 3), BE32(0x01020304) + BE32(3) + std::string(24, '\0') + "abc");
    // The reply frame is a big-endian length, 12 bytes that are not used for the reply, and the
    // text. "ok" replaces the earlier "old".
    ASSERT_TRUE(s.Send(0xC1, BE32(2) + std::string(12, '\x44') + "ok"));
    EXPECT_EQ(r.get(), 0);
    EXPECT_EQ(reply, "ok");
}

TEST_F(MediaCommandTest, SerialAndStringNoticesToTheSender) {
    ScriptedSender s(443);
    const int32_t pk = s.GetKey();
    EXPECT_EQ(receiver.NoticeUartDevice(pk, "xyz"), 0);
    // Outbound device data carries the plain length (3), unlike the +10 used on the inbound 0x74
    // command.
    EXPECT_EQ(s.Answer(0x74, 4), std::string("\x03xyz", 4));
    EXPECT_EQ(receiver.NoticeUartDevice(pk, std::string(300, 'u')), 0);
    // For 300 bytes the expected frame is 301 bytes long: the length byte capped at 255, the first
    // 255 data bytes, then 45 zero bytes.
    EXPECT_EQ(s.Answer(0x74, 301), std::string(1, char(255)) + std::string(255, 'u') + std::string(45, '\0'));
    EXPECT_EQ(receiver.NoticeUartFrontend(pk, "frontend"), 0);
    std::string fe(64, '\0');
    // In the 64-byte front-end notice, offset 32 holds the length, 33 holds 0xA0 and the text
    // starts at 34.
    fe[32] = 8;
    fe[33] = '\xA0';
    memcpy(&fe[34], "frontend", 8);
    EXPECT_EQ(s.Answer(0x96, 64), fe);
    EXPECT_EQ(receiver.SendStringInput(pk, 0x0102, 3, "xyz"), 0);
    // 0x0102 and 3 go out as big-endian 16-bit values, followed by 12 zero bytes and the text.
    EXPECT_EQ(s.Answer(0xF5, 19), std::string("\x01\x02\x00\x03", 4) + std::string(12, '\0') + "xyz");
}

TEST_F(MediaCommandTest, TestPortConnectsBackToTheSenderOnly) {
    auto s = LoggedIn();
    testsock::Listener open = testsock::Listen(0);
    ASSERT_TRUE(open.fd.Valid());
    // Byte 0 is zero, followed by the port number in big-endian.
    auto payload = [](uint16_t port) { return std::string(1, '\0') + char(port >> 8) + char(port & 0xFF); };

    // 00 01 means the receiver connected back; the Accept below proves the connection really
    // reached the listener.
    EXPECT_EQ(s->Request(0x9E, payload(open.port), 2), std::string("\x00\x01", 2));
    EXPECT_TRUE(testsock::Accept(open, 1000).Valid());
    EXPECT_TRUE(log.Contains("OnTestPort connect OK", LOG_INFO));

    // A port nobody listens on: answered 00 00 within about 3 s.
    testsock::Listener gone = testsock::Listen(0);
    const uint16_t closedPort = gone.port;
    // Listening on port 0 and then closing the socket leaves a port with nobody listening on it.
    gone.fd.Reset();
    const auto start = Clk::now();
    EXPECT_EQ(s->Request(0x9E, payload(closedPort), 2), std::string("\x00\x00", 2));
    // The refused connection must be answered within 3600 ms.
    EXPECT_LT(Clk::now() - start, std::chrono::milliseconds(3600));
    EXPECT_TRUE(log.Contains("OnTestPort connect fail", LOG_ERROR));

    // A sender that has not logged in is not tried at all.
    ScriptedSender quiet(443);
    EXPECT_EQ(quiet.Request(0x9E, payload(open.port), 2), std::string("\x00\x00", 2));
    // A short Accept shows that no connection was even tried for a sender without a login.
    EXPECT_FALSE(testsock::Accept(open, 200).Valid());
}

TEST_F(MediaCommandTest, KeyboardLedHasNoAnswer) {
    ScriptedSender s(443);
    ASSERT_TRUE(s.Send(0xF4, std::string("\x00\xFF\x01", 3)));
    EXPECT_GT(s.GetKey(), 0);
    // The 0xFF key byte is logged as -1 and the third byte as on = 1. Polled, because the command
    // is never answered.
    EXPECT_TRUE(WaitUntil([&] { return log.Contains("SetKeyboardLed -1 1"); }));
    EXPECT_TRUE(log.Contains("OnKeyboardLed key:-1 on:1 sock:", LOG_DEBUG));
}

TEST_F(MediaCommandTest, MediaStopNoticeOnlyWhileMediaPlays) {
    auto player = UseFakePlayer();
    auto s = LoggedIn();
    ASSERT_EQ(s->Result(0x8C, std::string(1, '\x80')), 0x80);  // projects images
    auto cmd = Server().Sender(s->GetKey());
    const uint8_t stop[4] = {9, 0, 0, 0};
    // The sender is projecting images, not media, so the stop notice returns 1 without sending
    // anything.
    EXPECT_EQ(cmd->NoticeMediaStop(stop), 1);
    EXPECT_EQ(testsock::ReadAvailable(s->Fd(), 200), "");
    EXPECT_EQ(PlayState(*s), ScrReceiverCmd::PlayingImage);
}

TEST_F(MediaCommandTest, PlayStoppedTellsThePresenter) {
    auto player = UseFakePlayer();
    auto s = LoggedIn();
    ASSERT_EQ(s->Result(0xA0, PlayVideoPayload("http://x")), 1);
    fakes.frameBuf.ClearCalls();
    log.Clear();
    // OnPlayStopped waits for the presenter's 0xA3 answer, so it runs on its own thread while this
    // thread reads the notice and answers it.
    std::thread t([&] { player->OnPlayStopped(0); });
    const std::string notice = s->Answer(0xA2, 263);
    ASSERT_TRUE(s->Send(0xA3, std::string(1, '\x01')));
    t.join();
    // The 263-byte notice is 259 zero bytes followed by a 4-byte field. That field differs from
    // the one sent when a sender is displaced.
    EXPECT_EQ(notice, std::string(259, '\0') + std::string("\x10\x00\x00\x00", 4));
    EXPECT_EQ(PlayState(*s), ScrReceiverCmd::Idle);
    EXPECT_GE(fakes.frameBuf.Count("ClearScreen"), 1u);
    EXPECT_TRUE(log.Contains("OnStandbyScreen", LOG_INFO));

    // Nobody plays now, so nothing is sent.
    player->OnPlayStopped(5);
    EXPECT_EQ(testsock::ReadAvailable(s->Fd(), 200), "");
    player->OnPreBuffering();
    EXPECT_TRUE(log.Contains("OnPreBufferingScreen", LOG_INFO));
}

TEST_F(MediaCommandTest, PlayStartedNoticesThePresenter) {
    auto player = UseFakePlayer();
    player->raiseStarted = true;
    auto s = LoggedIn();
    ASSERT_TRUE(s->Send(0xA0, PlayVideoPayload("http://x")));
    // After the start, the presenter first receives 0x9A and has to answer 0x9B before the start
    // answer 0xA1 arrives. Answers use the request code + 1.
    EXPECT_EQ(s->Answer(0x9A, 1), "\xB6");
    ASSERT_TRUE(s->Send(0x9B, std::string(1, '\x01')));
    EXPECT_EQ(s->Answer(0xA1, 1), "\x01");
    EXPECT_EQ(fakes.frameBuf.Count("SwitchToVideoWindow"), 1u);

    // Audio only: the receiver's audio screen instead of the video window.
    auto b = LoggedIn();
    ASSERT_TRUE(b->Send(0xAE, PlayAudioPayload("http://y", 0, false)));
    // The first sender plays media and is displaced first.
    EXPECT_EQ(s->Answer(0xA2, 263), std::string(259, '\0') + std::string("\x00\x00\x00\x03", 4));
    ASSERT_TRUE(s->Send(0xA3, std::string(1, '\x01')));
    EXPECT_EQ(b->Answer(0x9A, 1), "\xB6");
    ASSERT_TRUE(b->Send(0x9B, std::string(1, '\x01')));
    EXPECT_EQ(b->Answer(0xAF, 1), "\x01");
    EXPECT_TRUE(log.Contains("OnAudioScreen", LOG_INFO));
    // The count stays at 1: the audio start does not switch to the video window again. Stop runs
    // once, for s's playback.
    EXPECT_EQ(fakes.frameBuf.Count("SwitchToVideoWindow"), 1u);
    EXPECT_EQ(player->Count("Stop"), 1u);
}

TEST_F(MediaCommandTest, ProjectionDisplacesMediaAndConnectionEndStopsIt) {
    auto player = UseFakePlayer();
    auto a = LoggedIn();
    ASSERT_EQ(a->Result(0xA0, PlayVideoPayload("http://x")), 1);
    auto b = LoggedIn();
    // 0x8C starts a projection; it is answered with 0x8D only after a has acknowledged its
    // displacement.
    ASSERT_TRUE(b->Send(0x8C, std::string(1, '\x80')));
    EXPECT_EQ(a->Answer(0xA2, 263), std::string(259, '\0') + std::string("\x00\x00\x00\x03", 4));
    ASSERT_TRUE(a->Send(0xA3, std::string(1, '\x01')));
    EXPECT_EQ(b->Answer(0x8D, 1), "\x80");
    EXPECT_EQ(player->Count("Stop"), 1u);
    EXPECT_EQ(PlayState(*a), ScrReceiverCmd::Idle);

    // A sender whose connection ends while it plays media stops the player.
    auto c = LoggedIn();
    // An image connection on port 8080 gets a 12-byte acknowledgement, and then names the sender
    // it belongs to.
    testsock::Fd img = ConnectFrom(8080, "127.0.0.1");  // b's image connection ends its pending grant
    ASSERT_EQ(testsock::ReadExactly(img.Get(), 12), IBBlockWriter::Ack(0));
    ASSERT_TRUE(testsock::WriteAll(img.Get(), IBBlockWriter::SenderId(b->GetKey())));
    ASSERT_TRUE(WaitUntil([&] { return Server().ConnectedPlayer() != nullptr; }));
    ASSERT_TRUE(c->Send(0xA0, PlayVideoPayload("http://z")));
    // b projects, so c's media start first asks b to stop the whole screen (0x80) and waits for
    // b's 0x89.
    EXPECT_EQ(b->Answer(0x88, 1), "\x80");  // b is asked to stop its projection
    ASSERT_TRUE(b->Send(0x89, std::string(1, '\x01')));
    EXPECT_EQ(c->Answer(0xA1, 1), "\x01");
    c->Close();
    // The player's second Stop comes only from the end of c's connection.
    EXPECT_TRUE(WaitUntil([&] { return player->Count("Stop") == 2; }));
}

}  // namespace
