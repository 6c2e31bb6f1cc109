// Connection admission over loopback: command connections and their keys,
// image connections for the presenter only, the audio and log ports, and the
// decoder buffers outliving every player that uses them.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "common/Clock.h"
#include "common/Wire.h"
#include "receiver/IBPlayer.h"
#include "receiver/MyScrReceiverCmd.h"
#include "receiver/MySocketServer.h"
#include "receiver/ScreenReceiver.h"
#include "support/IBBlockWriter.h"
#include "support/LogCapture.h"
#include "support/RenderFakes.h"
#include "support/AdmissionReceiver.h"
#include "support/ScriptedSender.h"
#include "support/TestSockets.h"

using testsock::Fd;

namespace {

// Waits (real time) until pred holds.
template <class Pred>
bool WaitUntil(Pred pred, int timeoutMs = 5000) {
    // Checks every 5 ms, counting only the sleeps toward timeoutMs; the final check catches a
    // condition that came true during the last sleep.
    for (int waited = 0; waited < timeoutMs; waited += 5) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

// True when the peer closes within timeoutMs (any bytes before are read and dropped).
bool ClosedByPeer(int fd, int timeoutMs = 3000) {
    char buf[256];
    for (int waited = 0; waited < timeoutMs; waited += 20) {
        pollfd p{fd, POLLIN, 0};
        // Each empty poll adds 20 ms to the wait.
        if (poll(&p, 1, 20) <= 0) continue;
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        // An orderly end of stream and a reset both count as closed; any bytes read are dropped
        // and waiting goes on.
        if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    }
    return false;
}

}  // namespace

class AdmissionTest : public ::testing::Test {
protected:
    void SetUp() override {
        receiver.SetLog(&log);
        // Init must succeed before any test connects; the log is then cleared, so each test sees
        // only its own lines.
        ASSERT_EQ(receiver.Init(&record), 0) << receiver.GetErrorMessage();
        log.Clear();
    }
    TestServer& Server() { return *receiver.Server(); }

    // A logged-in sender that started a projection (acknowledged blocks) and is the presenter.
    std::unique_ptr<ScriptedSender> Presenter(uint16_t preBuf, uint8_t hold, uint8_t split = 0x80) {
        auto s = std::make_unique<ScriptedSender>(443);
        // Each request returns 1 on success; the request carrying split must echo split back.
        EXPECT_EQ(s->Login("alice", ""), 1);
        EXPECT_EQ(s->SetPreBufTime(preBuf, hold), 1);
        EXPECT_EQ(s->Result(0x8C, std::string(1, char(split))), split);
        // MakePresenter marks this sender's key as the one whose image connections are admitted.
        Server().MakePresenter(s->GetKey());
        return s;
    }

    // Opens an image connection, reads the greeting and sends the sender record.
    Fd OpenStream(int32_t pk, const char* from = "127.0.0.1") {
        Fd fd = ConnectFrom(8080, from);
        // The image port first sends a 12-byte acknowledgement of 0; only then does the sender
        // record carrying pk follow.
        EXPECT_EQ(testsock::ReadExactly(fd.Get(), 12), IBBlockWriter::Ack(0));
        EXPECT_TRUE(testsock::WriteAll(fd.Get(), IBBlockWriter::SenderId(pk)));
        return fd;
    }

    RenderFakes fakes;
    LogCapture log;
    AnnounceRecord record;
    AdmissionReceiver receiver;
};

TEST_F(AdmissionTest, PooledCommandObjectsGetNewKeys) {
    int32_t first;
    {
        ScriptedSender a(443);
        first = a.GetKey();
        // PeekNextPk reports the key the next command object will get, one above the last key
        // handed out.
        EXPECT_EQ(first + 1, MyScrReceiverCmd::PeekNextPk());
        ScriptedSender b(3268);
        EXPECT_EQ(b.GetKey(), first + 1);
        EXPECT_EQ(Server().GetSenderCount(), 2u);
    }
    // Closing the senders leaves their objects in the table, so the count stays 2 below.
    ASSERT_TRUE(WaitUntil([&] { return Server().ConnectedSenders() == 0; }));
    // Both closed objects are reused, in table order, with fresh keys.
    ScriptedSender c(389);
    // Reused objects take fresh keys, continuing the count: first + 2, then first + 3.
    EXPECT_EQ(c.GetKey(), first + 2);
    ScriptedSender d(443);
    EXPECT_EQ(d.GetKey(), first + 3);
    EXPECT_EQ(Server().GetSenderCount(), 2u);
    EXPECT_FALSE(Server().FindSender(first));  // a closed connection's key names nothing any more
    EXPECT_TRUE(log.Contains("OnConnect command connection sock:", LOG_DEBUG));
    EXPECT_TRUE(log.Contains("InitSocket pk:" + std::to_string(first + 3) + " 0 sock:", LOG_INFO));
}

TEST_F(AdmissionTest, NewCommandObjectTakesTheReceiversAliveTimeout) {
    // The timeout is copied into each command object as it is created.
    receiver.SetAliveTimeout(77);
    ScriptedSender a(443);
    auto cmd = Server().Sender(a.GetKey());
    ASSERT_TRUE(cmd);
    EXPECT_EQ(cmd->AliveTimeout(), 77);
}

TEST_F(AdmissionTest, CommandObjectThatCannotBeCreatedClosesTheSocket) {
    // Creation is made to fail, so the socket is closed and the table stays empty.
    Server().failSender = true;
    Fd fd = testsock::Connect(443);
    EXPECT_TRUE(ClosedByPeer(fd.Get()));
    EXPECT_TRUE(log.WaitFor("Can't create ScrReceiverCmd. Close this socket."));
    EXPECT_EQ(Server().GetSenderCount(), 0u);
}

TEST_F(AdmissionTest, ImageConnectionWithoutPresenterIsRefused) {
    ScriptedSender a(443);
    a.Login("alice", "");
    // A logged-in sender that is not the presenter grants no projection, so the image port
    // refuses.
    Fd fd = testsock::Connect(445);
    EXPECT_TRUE(ClosedByPeer(fd.Get()));
    EXPECT_TRUE(log.WaitFor("No projection is granted. It's not allowed to connect IB."));
    EXPECT_EQ(Server().GetPlayerCount(), 0u);
}

TEST_F(AdmissionTest, ImageConnectionWhilePresenterIsNotPlayingIsRefused) {
    ScriptedSender a(443);
    a.Login("alice", "");
    Server().MakePresenter(a.GetKey());
    Fd fd = testsock::Connect(515);
    EXPECT_TRUE(ClosedByPeer(fd.Get()));
    // A presenter is set but not playing, and this refusal is logged at notice level.
    EXPECT_TRUE(log.WaitFor("Not in PlayImage state: 0. It's not allowed to connect IB."));
    EXPECT_EQ(log.Find("Not in PlayImage state")->level, LOG_NOTICE);
    EXPECT_EQ(Server().GetPlayerCount(), 0u);
}

TEST_F(AdmissionTest, ImageConnectionFromAnotherHostIsRefused) {
    auto a = Presenter(0, 0);
    // Another loopback address counts as a different host from the presenter's 127.0.0.1.
    Fd fd = ConnectFrom(8080, "127.0.0.2");
    ASSERT_TRUE(fd.Valid());
    EXPECT_TRUE(ClosedByPeer(fd.Get()));
    EXPECT_TRUE(log.WaitFor("IB connection not from the presenter's address"));
    EXPECT_EQ(Server().GetPlayerCount(), 0u);
    // The presenter's own host is still admitted afterwards.
    Fd ok = OpenStream(a->GetKey());
    EXPECT_TRUE(WaitUntil([&] { return Server().GetPlayerCount() == 1u; }));
}

TEST_F(AdmissionTest, PresentersStreamGetsPlayTimeHoldFlagAndAudioStart) {
    // The lip-sync offset of 40 ms is added to the play time to give the audio start.
    fakes.frameBuf.SetLipSyncOffset(40);
    auto a = Presenter(500, 1);
    const int32_t pk = a->GetKey();
    const uint32_t before = Clock::Get().NowMs();
    Fd fd = OpenStream(pk);
    ASSERT_TRUE(WaitUntil([&] { return Server().Player(0) && Server().Player(0)->IsConnected(); }));
    const uint32_t after = Clock::Get().NowMs();
    auto p = Server().Player(0);
    EXPECT_EQ(p->GetPrimaryKey(), pk);
    EXPECT_EQ(p->GetAckMode(), 1);
    EXPECT_EQ(p->GetTempNoPreBufHold(), 1);
    EXPECT_EQ(p->GetSplit(), 0x80);
    // The play time is the clock at admission plus the 500 ms pre-buffer. For example, with before
    // 1000 and after 1003 it lies in 1500..1503, and the audio start is 40 more.
    EXPECT_GE(p->GetPlayTime(), before + 500);
    EXPECT_LE(p->GetPlayTime(), after + 500);
    EXPECT_EQ(p->GetAudioStartTime(), p->GetPlayTime() + 40);
    EXPECT_EQ(fakes.audio->StartTime(), p->GetAudioStartTime());
    // The pending start tick is used up once the stream is admitted.
    EXPECT_EQ(Server().GetPendingStartTick(), 0u);
    // The whole-screen player owns the whole buffers.
    EXPECT_TRUE(p->UsesMemory(Server().GetRecvBuf().get(), 1));
    EXPECT_TRUE(p->UsesMemory(Server().GetFreeDecBuf().get(), 1));
}

TEST_F(AdmissionTest, ZeroPreBufferGivesPlayTimeZeroAndAudioStartZero) {
    auto a = Presenter(0, 0);
    Fd fd = OpenStream(a->GetKey());
    ASSERT_TRUE(WaitUntil([&] { return Server().Player(0) && Server().Player(0)->IsConnected(); }));
    EXPECT_EQ(Server().Player(0)->GetPlayTime(), 0u);
    EXPECT_EQ(Server().Player(0)->GetAudioStartTime(), 0u);
    EXPECT_EQ(fakes.audio->StartTime(), 0u);
}

TEST_F(AdmissionTest, QuarterPresenterGetsItsSlices) {
    // The receive buffer is cut into slices of RecvSliceBytes(s), while the decode buffer is cut
    // into quarters of s / 4.
    const uint32_t s = receiver.GetRecvBufSize();
    const uint32_t q = s / 4;
    struct Case {
        uint8_t split;
        size_t slot;  // 0-based quarter whose slices are used
    };
    // Splits 3 and 1 map to slots 2 and 0; 0x47 falls back to the whole screen, marked by slot 99.
    for (Case c : {Case{3, 2}, Case{1, 0}, Case{0x47, 99}}) {
        SCOPED_TRACE(int(c.split));
        auto a = Presenter(0, 0, c.split);
        Server().SetPresenterSplit(c.split);  // what the grant records
        Fd fd = OpenStream(a->GetKey());
        ASSERT_TRUE(WaitUntil([&] { return Server().ConnectedPlayer() != nullptr; }));
        auto p = Server().ConnectedPlayer();
        uint8_t* r = Server().GetRecvBuf().get();
        uint8_t* d = Server().GetFreeDecBuf().get();
        if (c.slot == 99) {
            // Any other code plays as the whole screen, inside the buffers.
            EXPECT_EQ(p->GetSplit(), 0x80);
            // The last byte of the decode buffer is inside a whole-screen player's memory.
            EXPECT_TRUE(p->UsesMemory(d + s - 1, 1));
        } else {
            const size_t slice = ScreenReceiver::RecvSliceBytes(s);
            EXPECT_EQ(p->GetSplit(), c.split);
            EXPECT_TRUE(p->UsesMemory(r + c.slot * slice, 1));
            // For slot 2, the receive bytes 2*slice through 3*slice - 1 are used, and 3*slice is
            // not.
            EXPECT_TRUE(p->UsesMemory(r + (c.slot + 1) * slice - 1, 1));
            EXPECT_FALSE(p->UsesMemory(r + (c.slot + 1) * slice, 1));
            EXPECT_TRUE(p->UsesMemory(d + c.slot * q, 1));
            EXPECT_FALSE(p->UsesMemory(d + (c.slot + 1) * q, 1));
            if (c.slot > 0) {
                // The byte just before the slice belongs to the previous slot; slot 0 has no such
                // byte.
                EXPECT_FALSE(p->UsesMemory(r + c.slot * slice - 1, 1));
            }
        }
        // Closing the stream and the sender and waiting for the player to go keeps the next case
        // from finding this one's player.
        fd.Reset();
        a.reset();
        ASSERT_TRUE(WaitUntil([&] { return Server().ConnectedPlayer() == nullptr; }));
        Server().ClearPresenter();
    }
}

TEST_F(AdmissionTest, FinishedPlayerIsReusedForTheNextStream) {
    auto a = Presenter(0, 0);
    {
        Fd fd = OpenStream(a->GetKey());
        ASSERT_TRUE(WaitUntil([&] { return Server().ConnectedPlayer() != nullptr; }));
    }
    ASSERT_TRUE(WaitUntil([&] { return Server().ConnectedPlayer() == nullptr; }));
    Fd again = OpenStream(a->GetKey());
    ASSERT_TRUE(WaitUntil([&] { return Server().ConnectedPlayer() != nullptr; }));
    // The finished player is reused, so only one exists.
    EXPECT_EQ(Server().GetPlayerCount(), 1u);
}

TEST_F(AdmissionTest, PlayerThatCannotBeCreatedClosesTheSocket) {
    auto a = Presenter(0, 0);
    // Player creation fails, so the image socket is closed instead.
    Server().failPlayer = true;
    Fd fd = testsock::Connect(445);
    EXPECT_TRUE(ClosedByPeer(fd.Get()));
    EXPECT_TRUE(log.WaitFor("Can't create IBPlayer. Close this socket."));
}

TEST_F(AdmissionTest, AudioWithoutProjectionIsKeptAndMarksNobody) {
    ScriptedSender a(443);
    a.Login("alice", "");
    Fd fd = testsock::Connect(1688);
    // The audio port is admitted even without a projection; the audio start is called once, with a
    // valid socket.
    ASSERT_TRUE(WaitUntil([&] { return fakes.audio->Count("Start") == 1; }));
    EXPECT_GE(fakes.audio->Socket(), 0);
    // The audio connection stays open for at least 200 ms.
    EXPECT_FALSE(ClosedByPeer(fd.Get(), 200));
    // With no presenter, no sender is marked as having audio started.
    EXPECT_FALSE(Server().FindSender(a.GetKey())->IsAudioStarted());
}

TEST_F(AdmissionTest, AudioDuringProjectionMarksThePresenter) {
    auto a = Presenter(0, 0);
    Fd fd = testsock::Connect(1688);
    // During a projection, the audio connection marks the presenter's command object.
    ASSERT_TRUE(WaitUntil([&] { return Server().FindSender(a->GetKey())->IsAudioStarted(); }));
}

TEST_F(AdmissionTest, AudioStartFailureClosesTheSocket) {
    // The audio start fails with -5; the failure is logged and the socket closed.
    fakes.audio->SetStartResult(-5);
    Fd fd = testsock::Connect(1688);
    EXPECT_TRUE(ClosedByPeer(fd.Get()));
    EXPECT_TRUE(log.WaitFor("Start audio projection fail:-5"));
}

TEST_F(AdmissionTest, LogPortSwitchesTheConsoleLogOn) {
    std::shared_ptr<LogContext> own = Server().GetOwnLogContext();
    Fd fd = testsock::Connect(1689);
    EXPECT_TRUE(ClosedByPeer(fd.Get()));
    // Stopping the server joins the accept thread that switched the log.
    Server().Stop();
    EXPECT_EQ(receiver.GetLog(), own.get());
    // The switched log writes to stderr, so capturing it shows whether the line came out.
    testing::internal::CaptureStderr();
    LogAt(receiver.GetLog(), LOG_DEBUG, "console line %d", 7);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("console line 7"), std::string::npos) << err;
}

TEST_F(AdmissionTest, CustomPortGoesToTheApplication) {
    // The custom port takes effect at Init, so the receiver is torn down first.
    receiver.Uninit();
    receiver.SetCustomPort({1043});
    ASSERT_EQ(receiver.Init(&record), 0);
    Fd fd = testsock::Connect(1043);
    ASSERT_TRUE(WaitUntil([&] { return receiver.customSocket.load() >= 0; }));
    EXPECT_EQ(receiver.customPort.load(), 1043);
}

TEST_F(AdmissionTest, UninitDecoderWaitsForPlayersOnTheBuffers) {
    auto a = Presenter(0, 0);
    Fd fd = OpenStream(a->GetKey());
    ASSERT_TRUE(WaitUntil([&] { return Server().ConnectedPlayer() != nullptr; }));
    auto p = Server().ConnectedPlayer();
    // UninitDecoder stops every player before it frees the buffers it uses.
    ASSERT_EQ(receiver.UninitDecoder(), 0);
    // By the time the buffers are gone, no player may touch them.
    EXPECT_FALSE(p->IsActive());
    EXPECT_EQ(Server().GetRecvBuf(), nullptr);
    EXPECT_EQ(receiver.GetFreeDecBuf(), nullptr);
    // The stopped player's stream is closed too.
    EXPECT_TRUE(ClosedByPeer(fd.Get()));
    // With the decoder side down, the image port admits nothing.
    Fd late = testsock::Connect(445);
    EXPECT_TRUE(ClosedByPeer(late.Get()));
    // Without the decoder side, the receiver is back to protocol-only and refuses image
    // connections.
    EXPECT_TRUE(log.WaitFor("ProtoInit only. It's not allowed to connect IB."));
}

TEST(AdmissionProtoInitTest, ImageConnectionInProtoInitIsRefused) {
    RenderFakes fakes;
    LogCapture log;
    AnnounceRecord record;
    AdmissionReceiver receiver;
    receiver.SetLog(&log);
    // ProtocolInit sets up only the protocol side, with no decoder buffers.
    ASSERT_EQ(receiver.ProtocolInit(&record), 0);
    Fd fd = testsock::Connect(445);
    EXPECT_TRUE(ClosedByPeer(fd.Get()));
    EXPECT_TRUE(log.WaitFor("ProtoInit only. It's not allowed to connect IB."));
    // This refusal is logged at warning level.
    EXPECT_EQ(log.Find("ProtoInit only")->level, LOG_WARN);
}
