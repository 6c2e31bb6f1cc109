// Remote input reaching the projecting sender over loopback: the MouseCode and
// KeyboardCode messages, the conditions under which nothing is forwarded, and
// TempNoPreBuf on the presenter's image player.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "common/Wire.h"
#include "receiver/IBPlayer.h"
#include "receiver/MyRHID.h"
#include "receiver/RHID.h"
#include "support/AdmissionReceiver.h"
#include "support/IBBlockWriter.h"
#include "support/LogCapture.h"
#include "support/RenderFakes.h"
#include "support/ScriptedSender.h"

namespace {

// Polls pred every 5 ms until it holds or timeoutMs has passed, then checks once more so that a
// condition met during the last sleep still counts.
template <class Pred>
bool WaitUntil(Pred pred, int timeoutMs = 5000) {
    for (int waited = 0; waited < timeoutMs; waited += 5) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

// Built with an explicit length of 8 because the two zero bytes would end a plain C string.
const std::string kPrefix("wppcmd\0\0", 8);
// A MouseCode message is the prefix, 0xF2, the report and three zero bytes: 8 + 1 + 4 + 3 = 16
// bytes for a four-byte report.
std::string MouseMessage(const std::string& report) { return kPrefix + "\xF2" + report + std::string(3, '\0'); }
// KeyboardCode uses 0xF1 in the same frame; a 16-byte input event makes 28 bytes, and a cursor
// position is two such messages, 56 bytes.
std::string KeyboardMessage(const std::string& event) { return kPrefix + "\xF1" + event + std::string(3, '\0'); }
// Four bytes: b0, two zero bytes, then the wheel value.
std::string Report(uint8_t b0, int8_t wheel = 0) { return std::string{char(b0), 0, 0, char(wheel)}; }

class RemoteInputTest : public ::testing::Test {
protected:
    void SetUp() override {
        receiver.SetLog(&log);
        ASSERT_EQ(receiver.Init(&record), 0) << receiver.GetErrorMessage();
    }
    TestServer& Server() { return *receiver.Server(); }

    // A logged-in sender granted split, with its image connection open.
    std::unique_ptr<ScriptedSender> Projecting(uint8_t split, testsock::Fd& image) {
        // Logs in on 443, sets a pre-buffer time of 500 and asks for split with 0x8C, which
        // answers with the granted split. Then it opens the image connection, reads the 12-byte
        // ack, sends the sender's key and waits for the server's player. image is an
        // out-parameter, so the connection stays open in the caller.
        auto s = std::make_unique<ScriptedSender>(443);
        EXPECT_EQ(s->Login("alice", ""), 1);
        EXPECT_EQ(s->SetPreBufTime(500, 0), 1);
        EXPECT_EQ(s->Result(0x8C, std::string(1, char(split))), split);
        image = ConnectFrom(8080, "127.0.0.1");
        EXPECT_EQ(testsock::ReadExactly(image.Get(), 12), IBBlockWriter::Ack(0));
        EXPECT_TRUE(testsock::WriteAll(image.Get(), IBBlockWriter::SenderId(s->GetKey())));
        EXPECT_TRUE(WaitUntil([&] { return PlayerOf(*s) != nullptr; }));
        return s;
    }
    std::shared_ptr<IBPlayer> PlayerOf(ScriptedSender& s) {
        // Lookup under the server's projection lock; being recursive, it may already be held by
        // the calling thread.
        std::lock_guard<std::recursive_mutex> g(Server().GetProjectionLock());
        return Server().FindConnectedPlayer(s.GetKey());
    }

    RenderFakes fakes;
    LogCapture log;
    AnnounceRecord record;
    AdmissionReceiver receiver;
};

TEST_F(RemoteInputTest, FullScreenPresenterReceivesEveryEvent) {
    testsock::Fd image;
    auto s = Projecting(0x80, image);
    auto player = PlayerOf(*s);
    ASSERT_NE(player, nullptr);
    // Reset so that the 1 seen below can only come from the event.
    player->SetTempNoPreBuf(0);

    // A four-byte report goes out as one MouseCode message and switches the presenter's player to
    // immediate playback.
    EXPECT_EQ(receiver.SendRhidEvent(Report(0x09, 1)), 0);
    EXPECT_EQ(testsock::ReadExactly(s->Fd(), 16), MouseMessage(Report(0x09, 1)));
    EXPECT_EQ(player->GetTempNoPreBuf(), 1);

    const std::string key = RHID::InputEvent(1, 42, 1);
    // A 16-byte input event goes out as one KeyboardCode message.
    EXPECT_EQ(receiver.SendRhidEvent(key), 0);
    EXPECT_EQ(testsock::ReadExactly(s->Fd(), 28), KeyboardMessage(key));

    // Positions go out as given, X before Y.
    EXPECT_EQ(receiver.SendCursorPos(100, 65536), 0);
    EXPECT_EQ(testsock::ReadExactly(s->Fd(), 56),
              KeyboardMessage(RHID::InputEvent(3, 0, 100)) + KeyboardMessage(RHID::InputEvent(3, 1, 65536)));

    // Any other length sends nothing but still switches the player to immediate playback.
    player->SetTempNoPreBuf(0);
    EXPECT_EQ(receiver.SendRhidEvent("12345"), 0);
    EXPECT_EQ(testsock::ReadAvailable(s->Fd(), 200), "");
    EXPECT_EQ(player->GetTempNoPreBuf(), 1);
}

TEST_F(RemoteInputTest, WindowEventsReachThePresenterThroughCapture) {
    testsock::Fd image;
    auto s = Projecting(0x80, image);
    // Capture runs: the receiver's remote-input flag is on by default.
    ASSERT_TRUE(RHID::HasCaptureTarget());
    const uint16_t w = fakes.frameBuf.GetWidthOfDispOut(0), h = fakes.frameBuf.GetHeightOfDispOut(0);
    // The sender's rect covers the whole display output, so window positions map onto the full
    // range.
    fakes.frameBuf.SetSenderRect(FrameBufRect{0, 0, w, h});
    ASSERT_TRUE(RHID::Dispatch(RhidInput::Resized(w, h)));
    // The centre, w/2 and h/2, is expected as 32768 on both axes, half of 65536, with X sent
    // first.
    ASSERT_TRUE(RHID::Dispatch(RhidInput::Motion(w / 2, h / 2)));
    // A double click is expected as two pairs of reports, 0x09 then 0x08, so four 16-byte
    // MouseCode messages follow the 56 position bytes.
    ASSERT_TRUE(RHID::Dispatch(RhidInput::Button(RhidInput::Kind::DoubleClick, RhidInput::Left)));
    EXPECT_EQ(testsock::ReadExactly(s->Fd(), 56 + 64),
              KeyboardMessage(RHID::InputEvent(3, 0, 32768)) + KeyboardMessage(RHID::InputEvent(3, 1, 32768)) +
                  MouseMessage(Report(0x09)) + MouseMessage(Report(0x08)) + MouseMessage(Report(0x09)) +
                  MouseMessage(Report(0x08)));
}

TEST_F(RemoteInputTest, NothingIsForwardedWhileTheScreenIsSplit) {
    testsock::Fd imageA, imageB;
    // Two senders granted splits 1 and 2, so no one holds the full screen.
    auto a = Projecting(1, imageA);
    auto b = Projecting(2, imageB);
    auto pa = PlayerOf(*a), pb = PlayerOf(*b);
    ASSERT_TRUE(pa && pb);
    pa->SetTempNoPreBuf(0);
    pb->SetTempNoPreBuf(0);

    // While split, none of the three calls sends anything, and neither player leaves buffered
    // playback; in full screen even an unsent event sets TempNoPreBuf.
    EXPECT_EQ(receiver.SendRhidEvent(Report(0x09)), 0);
    EXPECT_EQ(receiver.SendRhidEvent(RHID::InputEvent(1, 30, 1)), 0);
    EXPECT_EQ(receiver.SendCursorPos(1, 2), 0);
    EXPECT_EQ(testsock::ReadAvailable(a->Fd(), 200), "");
    EXPECT_EQ(testsock::ReadAvailable(b->Fd(), 200), "");
    EXPECT_EQ(pa->GetTempNoPreBuf(), 0);
    EXPECT_EQ(pb->GetTempNoPreBuf(), 0);
}

TEST_F(RemoteInputTest, NoPresenterNoEventsAndNoDescriptor) {
    ScriptedSender s(443);
    ASSERT_EQ(s.Login("bob", ""), 1);
    // Logged in but not projecting: the calls still return 0 and nothing is written.
    EXPECT_EQ(receiver.SendRhidEvent(Report(0x08)), 0);
    EXPECT_EQ(receiver.SendCursorPos(5, 5), 0);
    EXPECT_EQ(testsock::ReadAvailable(s.Fd(), 200), "");
    uint8_t info[32];
    // Filled with 0xAA first, so an all-zero result shows that GetFirstIBInfo wrote all 32 bytes.
    memset(info, 0xAA, sizeof info);
    receiver.GetFirstIBInfo(info);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info), 32), std::string(32, '\0'));
}

TEST_F(RemoteInputTest, FirstBlockDescriptorOfThePresenter) {
    testsock::Fd image;
    auto s = Projecting(0x80, image);
    IBBlockWriter block;
    block.codec = 4;
    block.left = 1;
    block.top = 2;
    block.right = 17;
    block.bottom = 18;
    block.sn = 77;
    block.fsn = 1;
    block.ftot = 1;
    // One block with codec 4, rect 1, 2, 17, 18 and sequence number 77, sent on the image
    // connection.
    ASSERT_TRUE(testsock::WriteAll(image.Get(), block.Bytes()));
    uint8_t info[32] = {};
    // Codec 4 is nonzero, so a nonzero byte 0 marks the descriptor's arrival.
    ASSERT_TRUE(WaitUntil([&] {
        receiver.GetFirstIBInfo(info);
        return info[0] != 0;
    }));
    EXPECT_EQ(info[0], 4);
    // Layout: codec at 0; rect as little-endian 16-bit values at 8, 10, 12 and 14; payload size at
    // 16; zero at 20; sequence number at 24.
    EXPECT_EQ(wire::GetLE16(info + 8), 1);
    EXPECT_EQ(wire::GetLE16(info + 10), 2);
    EXPECT_EQ(wire::GetLE16(info + 12), 17);
    EXPECT_EQ(wire::GetLE16(info + 14), 18);
    EXPECT_EQ(wire::GetLE32(info + 16), block.payload.size());
    EXPECT_EQ(wire::GetLE32(info + 20), 0u);  // no pointer leaves the player
    EXPECT_EQ(wire::GetLE32(info + 24), 77u);
}

TEST_F(RemoteInputTest, SendFailureIsReportedNotHidden) {
    testsock::Fd image;
    auto s = Projecting(0x80, image);
    auto cmd = Server().Sender(s->GetKey());
    // The connection goes away under the presenter; its state is not cleaned up yet
    // when the events arrive, so the sends themselves fail.
    ::shutdown(cmd->GetSocket(), SHUT_WR);
    // SendCursorPos returns a negative value and logs a warning for the X part.
    EXPECT_LT(receiver.SendCursorPos(1, 2), 0);
    EXPECT_TRUE(log.Contains("SendCursorPos x fail:", LOG_WARN));
    // The return value goes unchecked; only the warning for the MouseCode send is asserted.
    receiver.SendRhidEvent(Report(0x08));
    EXPECT_TRUE(log.Contains("OnRhidEvent send MouseCode fail:", LOG_WARN));
}

TEST(RemoteInputSwitch, OffMeansNoCapture) {
    RenderFakes fakes;
    AnnounceRecord record;
    AdmissionReceiver receiver;
    // Disabled before Init, so Init sets up no capture target and Dispatch finds nowhere to
    // deliver.
    receiver.SetRhidEnable(false);
    ASSERT_EQ(receiver.Init(&record), 0);
    EXPECT_FALSE(RHID::HasCaptureTarget());
    EXPECT_FALSE(RHID::Dispatch(RhidInput::Wheel(120)));
}

}  // namespace
