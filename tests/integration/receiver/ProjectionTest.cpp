// Arbitration and the projection commands, driven by scripted senders over
// loopback against a whole receiver; the 15 s grant window on a manual clock.
#include <gtest/gtest.h>

#include <future>

#include "common/ErrorCodes.h"
#include "common/Wire.h"
#include "receiver/MyScrReceiverCmd.h"
#include "support/ReceiverHarness.h"

namespace {

using namespace std::chrono_literals;

// Adds nothing to ReceiverHarness; the parameterised suites below derive from it.
class ProjectionTest : public ReceiverHarness {};

TEST_F(ProjectionTest, FirstStartIsGrantedAndMakesThePresenter) {
    StartReceiver();
    Peer a = Join();
    // A start is answered with the area it granted. The grant opens the window at the current
    // tick, and 0x86 sets acknowledgement mode 0.
    EXPECT_EQ(a->Result(0x86, Byte(0x80)), 0x80);
    EXPECT_EQ(receiver.Events(), (std::vector<std::string>{Ev("OnBeforePlayImage", a.pk),
                                                           Ev("OnPlayImageStatus", a.pk)}));
    EXPECT_EQ(Server().GetPendingStartTick(), clock.NowMs());
    auto sender = Server().FindSender(a.pk);
    EXPECT_EQ(Server().GetPresenter(), sender.get());
    EXPECT_EQ(sender->GetPlayState(), ScrReceiverCmd::PlayingImage);
    EXPECT_EQ(sender->GetAckMode(), 0);
    EXPECT_TRUE(log.Contains("OnStartPlayImage pk:" + std::to_string(a.pk) + " 0x80 0 sock:", LOG_INFO));
}

TEST_F(ProjectionTest, SecondGrantWaitsForTheFirstImageConnectionThenDisplacesTheFirst) {
    StartReceiver();
    Peer a = Join();
    Peer b = Join();
    // The tick is left pending because a has not opened its image connection yet.
    EXPECT_EQ(a->Result(0x86, Byte(2)), 2);
    clock.Advance(14999);
    // At 14999 ms the window of a's grant is still open, so b is refused and a is not asked to do
    // anything.
    EXPECT_EQ(b->Result(0x86, Byte(0x80)), 0);
    EXPECT_TRUE(Silent(a->Fd()));
    EXPECT_EQ(Server().FindSender(b.pk)->GetPlayState(), ScrReceiverCmd::Idle);

    testsock::Fd image = OpenImage(a);
    receiver.ClearEvents();
    fakes.frameBuf.ClearCalls();
    // Once a's image connection exists the pending grant is over, so b's start goes on: a is asked
    // to stop area 2 before b gets its answer.
    ASSERT_TRUE(b->Send(0x86, Byte(0x80)));
    ExpectStopRequest(a, 2);
    EXPECT_EQ(b->Answer(0x87, 1), Byte(0x80));
    EXPECT_EQ(Server().GetPresenter(), Server().FindSender(b.pk).get());
    // A's player is closed and its quarter cleared; the screen stays B's.
    EXPECT_TRUE(ClosedByPeer(image.Get()));
    EXPECT_EQ(fakes.frameBuf.CallsOf("ClearScreen").size(), 1u);
    EXPECT_EQ(fakes.frameBuf.CallsOf("ClearScreen")[0].args.at(0), 2);
    // b's application check runs before a's stop status, and b's own status comes last.
    EXPECT_EQ(receiver.Events(),
              (std::vector<std::string>{Ev("OnBeforePlayImage", b.pk), Ev("OnStopStatus", a.pk),
                                        Ev("OnPlayImageStatus", b.pk)}));
}

TEST_F(ProjectionTest, GrantWindowEndsAfter15000ms) {
    StartReceiver();
    Peer a = Join();
    Peer b = Join();
    EXPECT_EQ(a->Result(0x86, Byte(1)), 1);
    clock.Advance(14999);
    EXPECT_EQ(b->Result(0x86, Byte(3)), 0);
    clock.Advance(1);
    // The window ends at exactly 15000 ms after the grant.
    EXPECT_EQ(b->Result(0x86, Byte(3)), 3);
}

TEST_F(ProjectionTest, OverrideOnDisplacesWhoeverCoversTheSplit) {
    StartReceiver();
    Peer a = Join();
    Peer b = Join();
    testsock::Fd image = Project(a, 2);
    ASSERT_TRUE(b->Send(0x86, Byte(0x80)));
    ExpectStopRequest(a, 2);
    EXPECT_EQ(b->Answer(0x87, 1), Byte(0x80));
}

// This must be set before StartReceiver so the receiver starts with overrides off.
TEST_F(ProjectionTest, OverrideOffRefusesACoveredSplitAndLeavesTheOthersAlone) {
    receiver.SetPlayImageOverride(false);
    StartReceiver();
    Peer a = Join();
    Peer b = Join();
    testsock::Fd image = Project(a, 1);
    // Quarter 3 is free; the whole screen and quarter 1 are not.
    EXPECT_EQ(b->Result(0x86, Byte(0x80)), 0);
    EXPECT_EQ(b->Result(0x86, Byte(1)), 0);
    EXPECT_EQ(b->Result(0x86, Byte(3)), 3);
    EXPECT_TRUE(Silent(a->Fd()));
    EXPECT_EQ(Server().FindSender(a.pk)->GetPlayState(), ScrReceiverCmd::PlayingImage);
}

TEST_F(ProjectionTest, ApplicationRefusalWins) {
    receiver.beforePlayAnswer = Tristate::no;
    StartReceiver();
    Peer a = Join();
    // When the application refuses, both start commands (0x86 and 0x8C) are answered 0 and no
    // status is reported.
    EXPECT_EQ(a->Result(0x86, Byte(0x80)), 0);
    EXPECT_EQ(a->Result(0x8C, Byte(0x80)), 0);
    EXPECT_EQ(Server().GetPresenter(), nullptr);
    EXPECT_EQ(receiver.Count(Ev("OnPlayImageStatus", a.pk)), 0u);
}

TEST_F(ProjectionTest, ProtoInitGrantsOnlyWhenTheApplicationSaysYes) {
    // Only the protocol side is up: the frame buffer is not initialised and nothing is granted
    // until the application agrees.
    ASSERT_EQ(receiver.ProtocolInit(&record), 0);
    Peer a = Join();
    EXPECT_EQ(a->Result(0x86, Byte(0x80)), 0);
    EXPECT_EQ(receiver.GetState(), ScreenReceiver::ProtoInit);
    EXPECT_EQ(fakes.frameBuf.Count("Init"), 0u);

    receiver.beforePlayAnswer = Tristate::yes;
    // The first agreed grant also brings up the decoder side, once: the state becomes Initialised
    // and the frame buffer gets one Init.
    EXPECT_EQ(a->Result(0x86, Byte(0x80)), 0x80);
    EXPECT_EQ(receiver.GetState(), ScreenReceiver::Initialised);
    EXPECT_EQ(fakes.frameBuf.Count("Init"), 1u);
}

TEST_F(ProjectionTest, RepeatedStartAnswersAtOnceWithoutNewStatus) {
    StartReceiver();
    Peer a = Join();
    EXPECT_EQ(a->Result(0x86, Byte(4)), 4);
    clock.Advance(1);
    // Repeating the start for the same area with 0x8C is answered at once, without a second
    // application check or status.
    EXPECT_EQ(a->Result(0x8C, Byte(4)), 4);
    EXPECT_EQ(receiver.Count(Ev("OnBeforePlayImage", a.pk)), 1u);
    EXPECT_EQ(receiver.Count(Ev("OnPlayImageStatus", a.pk)), 1u);
    // The repeated request still switches the acknowledgement mode.
    EXPECT_EQ(Server().FindSender(a.pk)->GetAckMode(), 1);
}

TEST_F(ProjectionTest, StopWithoutProjectionAnswers1AndChangesNothing) {
    StartReceiver();
    Peer a = Join();
    // Stopping with nothing projected is answered 1 and fires no events. The receiver-side
    // StopPlayImage returns 0 and sends nothing.
    EXPECT_EQ(a->Result(0x88, Byte(0x80)), 1);
    EXPECT_TRUE(receiver.Events().empty());
    EXPECT_EQ(receiver.StopPlayImage(a.pk), 0);
    EXPECT_TRUE(Silent(a->Fd()));
}

TEST_F(ProjectionTest, StopEndsTheProjectionAndTheLastOneBringsStandbyOnce) {
    StartReceiver();
    Peer a = Join();
    Peer b = Join();
    testsock::Fd imageA = Project(a, 1);
    testsock::Fd imageB = Project(b, 2);
    receiver.ClearEvents();

    EXPECT_EQ(a->Result(0x88, Byte(1)), 1);
    EXPECT_EQ(receiver.Events(), (std::vector<std::string>{Ev("OnStopStatus", a.pk)}));
    EXPECT_EQ(b->Result(0x88, Byte(2)), 1);
    // The standby screen fires once, when the last projection ends, and before that sender's stop
    // status. The pending tick goes back to 0.
    EXPECT_EQ(receiver.Events(),
              (std::vector<std::string>{Ev("OnStopStatus", a.pk), "OnStandbyScreen:", Ev("OnStopStatus", b.pk)}));
    EXPECT_EQ(Server().GetPresenter(), nullptr);
    EXPECT_EQ(Server().GetPendingStartTick(), 0u);
    EXPECT_TRUE(ClosedByPeer(imageA.Get()));
    EXPECT_TRUE(ClosedByPeer(imageB.Get()));
}

TEST_F(ProjectionTest, ReceiverStartAndStopNotices) {
    StartReceiver();
    Peer a = Join();
    // StartPlayImage waits for the sender's 0x87, so it runs on another thread while the test
    // answers as the sender.
    auto start = std::async(std::launch::async, [&] { return receiver.StartPlayImage(a.pk, 0); });
    EXPECT_EQ(a->Answer(0x86, 1), Byte(0x80));  // 0 stands for the whole screen
    a->Send(0x87, Byte(0x80));
    EXPECT_EQ(start.get(), 0x80);
    // A start that the receiver initiates leaves acknowledgement mode 1.
    EXPECT_EQ(Server().FindSender(a.pk)->GetAckMode(), 1);

    auto stop = std::async(std::launch::async, [&] { return receiver.StopPlayImage(a.pk); });
    EXPECT_EQ(a->Answer(0x88, 1), Byte(0x80));
    a->Send(0x89, Byte(1));
    EXPECT_EQ(stop.get(), 1);
    // An unknown key gets 0 without anything being sent.
    EXPECT_EQ(receiver.StartPlayImage(999, 1), 0);
    EXPECT_EQ(receiver.Count(Ev("OnStopStatus", a.pk)), 1u);
}

TEST_F(ProjectionTest, SenderStartCrossingTheReceiverNoticeEndsItsWait) {
    StartReceiver();
    Peer a = Join();
    auto start = std::async(std::launch::async, [&] { return receiver.StartPlayImage(a.pk, 3); });
    EXPECT_EQ(a->Answer(0x86, 1), Byte(3));
    // The sender asks for itself instead of answering; the clock does not move,
    // so only the crossing request can end the notice's wait.
    EXPECT_EQ(a->Result(0x86, Byte(3)), 3);
    ASSERT_EQ(start.wait_for(3s), std::future_status::ready);
    EXPECT_EQ(start.get(), 3);
    EXPECT_EQ(receiver.Count(Ev("OnPlayImageStatus", a.pk)), 1u);
}

TEST_F(ProjectionTest, UninitDecoderAsksEveryProjectionToStopFirst) {
    StartReceiver();
    Peer a = Join();
    Peer b = Join();
    testsock::Fd imageA = Project(a, 1);
    testsock::Fd imageB = Project(b, 4);
    // UninitDecoder waits until every projecting sender has been asked to stop. The stop requests
    // are read in the order a, then b.
    auto uninit = std::async(std::launch::async, [&] { return receiver.UninitDecoder(); });
    ExpectStopRequest(a, 1);
    ExpectStopRequest(b, 4);
    ASSERT_EQ(uninit.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(uninit.get(), 0);
    // It drops back to ProtoInit, so later grants again need the application's agreement.
    EXPECT_EQ(receiver.GetState(), ScreenReceiver::ProtoInit);
    EXPECT_TRUE(ClosedByPeer(imageA.Get()));
    EXPECT_TRUE(ClosedByPeer(imageB.Get()));
    EXPECT_EQ(Server().GetPresenter(), nullptr);
    // Without the decoder side no grant is possible until the application agrees.
    EXPECT_EQ(a->Result(0x86, Byte(0x80)), 0);
}

// The requested depth and selector come first, then the expected width, height, depth, selector
// and result byte of the answer.
struct FrameBufferCase {
    const char* name;
    bool project;
    bool changeResolution;
    uint8_t depth, selector;
    uint16_t wantW, wantH;
    uint8_t wantDepth, wantSelector, wantResult;
};

class SetFrameBufferTest : public ProjectionTest, public ::testing::WithParamInterface<FrameBufferCase> {};

TEST_P(SetFrameBufferTest, Answer) {
    const FrameBufferCase& c = GetParam();
    receiver.SetChangeResolution(c.changeResolution);
    StartReceiver();
    Peer a = Join();
    testsock::Fd image;
    // A whole-screen projection, so that a frame change can apply at all.
    if (c.project) image = Project(a, 0x80);
    fakes.frameBuf.ClearCalls();
    // The 21-byte request carries the width 800 and height 600 in big-endian at offsets 0 and 2,
    // the depth at 4 and the selector at 5.
    std::string req(21, '\0');
    wire::PutBE16(reinterpret_cast<uint8_t*>(&req[0]), 800);
    wire::PutBE16(reinterpret_cast<uint8_t*>(&req[2]), 600);
    req[4] = char(c.depth);
    req[5] = char(c.selector);
    const std::string answer = a->Request(0xBA, req, 21);
    ASSERT_EQ(answer.size(), 21u);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(answer.data());
    EXPECT_EQ(wire::GetBE16(p), c.wantW);
    EXPECT_EQ(wire::GetBE16(p + 2), c.wantH);
    EXPECT_EQ(p[4], c.wantDepth);
    EXPECT_EQ(p[5], c.wantSelector);
    // Result 1 when not projecting, 0 otherwise; the last 14 bytes are always zero.
    EXPECT_EQ(p[6], c.wantResult);
    EXPECT_EQ(answer.substr(7), std::string(14, '\0'));
    // Only a projecting sender causes a frame-buffer change.
    EXPECT_EQ(fakes.frameBuf.Count("Change"), c.project ? 1u : 0u);
}

// Depth 32 is answered 24. Without resolution changes the answer reports 1024x768 instead of the
// requested 800x600.
INSTANTIATE_TEST_SUITE_P(
    Cases, SetFrameBufferTest,
    ::testing::Values(FrameBufferCase{"NotProjecting", false, true, 16, 1, 800, 600, 16, 1, 1},
                      FrameBufferCase{"Depth16", true, true, 16, 1, 800, 600, 16, 1, 0},
                      FrameBufferCase{"Format12", true, true, 12, 2, 800, 600, 12, 2, 0},
                      FrameBufferCase{"Depth32", true, true, 32, 1, 800, 600, 24, 1, 0},
                      FrameBufferCase{"FixedResolution", true, false, 16, 1, 1024, 768, 16, 1, 0}),
    [](const ::testing::TestParamInfo<FrameBufferCase>& i) { return std::string(i.param.name); });

TEST_F(ProjectionTest, ClearScreenClearsTheNamedArea) {
    StartReceiver();
    Peer a = Join();
    fakes.frameBuf.ClearCalls();
    // 0xB6 is answered 1 and clears exactly the area it names.
    EXPECT_EQ(a->Result(0xB6, Byte(3)), 1);
    auto clears = fakes.frameBuf.CallsOf("ClearScreen");
    ASSERT_EQ(clears.size(), 1u);
    EXPECT_EQ(clears[0].args.at(0), 3);
}

// A connection without an accepted Login may not take the screen.
class AccessRuleTest : public ProjectionTest, public ::testing::WithParamInterface<bool> {};

TEST_P(AccessRuleTest, NoProjectionClearOrFrameChange) {
    const bool rejectedLogin = GetParam();
    // With code mode 2 and the code "4711", Join(false) leaves the sender connected but not logged
    // in.
    receiver.SetLoginCode(2, "4711", nullptr);
    StartReceiver();
    Peer a = Join(false);
    if (rejectedLogin) {
        // The wrong code is answered 0, and the sender stays as unprivileged as one that never
        // sent a Login.
        EXPECT_EQ(a->Login("tester", "0000"), 0);
    }
    fakes.frameBuf.ClearCalls();

    EXPECT_EQ(a->Result(0x86, Byte(0x80)), 0);
    EXPECT_EQ(a->Result(0x8C, Byte(1)), 0);
    // The receiver-side start reports the device as occupied and sends the sender nothing.
    EXPECT_EQ(receiver.StartPlayImage(a.pk, 0x80), zverr::kDeviceOccupied);
    EXPECT_TRUE(Silent(a->Fd()));
    // The clear is still answered 1 and the frame request gets result byte 1, but neither reaches
    // the frame buffer.
    EXPECT_EQ(a->Result(0xB6, Byte(0x80)), 1);
    const std::string answer = a->Request(0xBA, std::string(21, '\0'), 21);
    ASSERT_EQ(answer.size(), 21u);
    EXPECT_EQ(uint8_t(answer[6]), 1);
    EXPECT_EQ(fakes.frameBuf.Calls().size(), 0u);
    EXPECT_EQ(Server().GetPresenter(), nullptr);
    EXPECT_EQ(receiver.Count(Ev("OnBeforePlayImage", a.pk)), 0u);

    // The same sender once its Login is accepted.
    EXPECT_EQ(a->Login("tester", "4711"), 1);
    EXPECT_EQ(a->Result(0x86, Byte(0x80)), 0x80);
}

INSTANTIATE_TEST_SUITE_P(Login, AccessRuleTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                             // Gives the two cases readable names in the test output.
                             return std::string(i.param ? "Rejected" : "Missing");
                         });

}  // namespace
