/*
 * Exercises IBPlayer's timed rendering on one thread, with a ManualClock and a recording frame
 * buffer installed globally and a subclass that calls the dispatcher hooks directly. Each arriving
 * block is decoded and then rendered when the clock reaches the play time plus the delays summed
 * since the first block, whose own delay counts as zero. The tests also cover untimed playback and
 * which covered blocks get dropped. They also cover the TempNoPreBuf countdown, which dispatch
 * ticks drive, and which block is kept as the first descriptor.
 */
#include <gtest/gtest.h>

#include <vector>

#include "common/Clock.h"
#include "receiver/IBPlayer.h"
#include "receiver/render/FrameBuf.h"
#include "receiver/render/RecordingFrameBuf.h"
#include "support/LogCapture.h"

namespace {

// Notes the clock at every Decode and Render; Decode can take time.
class ClockedFrameBuf : public RecordingFrameBuf {
public:
    explicit ClockedFrameBuf(ManualClock& clock) : m_clock(clock) {}

    // Notes the time before decoding, then moves the clock on by decodeMs, so a test can see
    // whether the player's wait allows for decode time.
    int32_t Decode(uint8_t area, uint16_t l, uint16_t t, uint16_t r, uint16_t b, uint32_t size, const uint8_t* data,
                   bool last, int32_t codec) override {
        decodedAt.push_back(m_clock.NowMs());
        m_clock.Advance(decodeMs);
        return RecordingFrameBuf::Decode(area, l, t, r, b, size, data, last, codec);
    }
    int32_t Render(uint8_t area, uint16_t l, uint16_t t, uint16_t r, uint16_t b, uint32_t size, const uint8_t* data,
                   bool last, int32_t codec) override {
        renderedAt.push_back(m_clock.NowMs());
        return RecordingFrameBuf::Render(area, l, t, r, b, size, data, last, codec);
    }

    uint32_t decodeMs = 0;
    std::vector<uint32_t> decodedAt, renderedAt;

private:
    ManualClock& m_clock;
};

// Drives the player's dispatcher hooks directly, without a connection.
class DrivenPlayer : public IBPlayer {
public:
    // Both hooks run on the calling thread, so each Arrive returns only after its block was
    // rendered or dropped.
    void Arrive(const IBInfo& d) { OnIBArrive(d); }
    void Tick() { OnDispatchTick(); }
    void Queue(const IBInfo& d) {
        // Takes the player's own queue lock, so a test can plant blocks that look as if they were
        // waiting behind the one that arrives.
        std::lock_guard<std::recursive_mutex> g(m_queueLock);
        m_ibQueue.push_back(d);
    }
    void ClearQueue() {
        std::lock_guard<std::recursive_mutex> g(m_queueLock);
        m_ibQueue.clear();
    }
    // The timed wait only lasts while the stream runs.
    void SetRunning(bool on) { m_bRunning = on; }
};

// Builds a single complete fragment (fsn 1 of 1) with codec 4 and, by default, the rectangle 0,0
// to 99,99.
IBInfo Info(uint32_t sn, uint32_t delay, int16_t l = 0, int16_t t = 0, int16_t r = 99, int16_t b = 99) {
    IBInfo d;
    d.codec = 4;
    d.delay = delay;
    d.left = l;
    d.top = t;
    d.right = r;
    d.bottom = b;
    d.sn = sn;
    d.fsn = 1;
    d.ftot = 1;
    return d;
}

class IBPlayerTest : public ::testing::Test {
protected:
    void SetUp() override {
        Clock::Install(&clock);
        FrameBuf::Install(&fb);
        player.SetLog(&log);
        player.SetRunning(true);
    }
    // The clock and frame buffer are fixture members that are destroyed after the test, so the
    // globals must not keep pointing at them.
    void TearDown() override {
        player.SetRunning(false);
        FrameBuf::Install(nullptr);
        Clock::Install(nullptr);
    }

    ManualClock clock{1000};
    // Declared after clock, which it holds by reference, so the clock is built first.
    ClockedFrameBuf fb{clock};
    LogCapture log;
    DrivenPlayer player;
};

TEST_F(IBPlayerTest, FirstBlockIsDueExactlyAtThePlayTime) {
    player.SetPlayTime(1500);
    EXPECT_TRUE(log.Contains("SetPlayTime 1500", LOG_INFO));
    // The clock starts at 1000 and the play time is 1500, so decoding happens at 1000, the wait
    // ends at 1500 and the 999 delay becomes 0.
    player.Arrive(Info(1, 999));
    ASSERT_EQ(fb.renderedAt.size(), 1u);
    EXPECT_EQ(fb.decodedAt[0], 1000u);  // decoded before the wait
    EXPECT_EQ(fb.renderedAt[0], 1500u);
    EXPECT_EQ(player.GetPresentationClock(), 0);
    EXPECT_EQ(player.GetFirstIBInfo().delay, 0u);
}

TEST_F(IBPlayerTest, BlocksOfDelay40FollowThePlayTime) {
    const uint32_t T = 1200;
    player.SetPlayTime(T);
    for (uint32_t sn = 1; sn <= 3; ++sn) player.Arrive(Info(sn, 40));
    // Delays add up: 0 for the first block, then 40 and 80, each counted from the play time.
    EXPECT_EQ(fb.renderedAt, (std::vector<uint32_t>{T, T + 40, T + 80}));
}

TEST_F(IBPlayerTest, DecodeTimeIsNotTakenOffTheWait) {
    // The block is due at 1100. The 100 ms wait is measured from 1000 even though decoding moved
    // the clock to 1015, so Render comes at 1115.
    fb.decodeMs = 15;
    player.SetPlayTime(1100);
    player.Arrive(Info(1, 0));
    // now was taken before decoding: the full 100 ms are waited after it.
    EXPECT_EQ(fb.renderedAt, (std::vector<uint32_t>{1115}));
}

TEST_F(IBPlayerTest, SetPlayTimeRestartsTheClock) {
    player.SetPlayTime(1100);
    player.Arrive(Info(1, 0));
    player.Arrive(Info(2, 500));
    EXPECT_EQ(player.GetPresentationClock(), 500);
    // The new play time resets the presentation clock to -1, so the next block counts as first and
    // its 700 delay is ignored.
    player.SetPlayTime(2000);
    EXPECT_EQ(player.GetPresentationClock(), -1);
    player.Arrive(Info(3, 700));
    EXPECT_EQ(fb.renderedAt.back(), 2000u);
}

TEST_F(IBPlayerTest, NonFinalFragmentIsRenderedAtOnceInTimedPlayback) {
    player.SetPlayTime(1000);
    player.Arrive(Info(1, 0));
    IBInfo frag = Info(2, 300);
    frag.ftot = 2;
    // Fragment 1 of 2 is not final, so it renders at once although its delay would put it at 1300.
    player.Arrive(frag);
    EXPECT_EQ(fb.renderedAt.back(), 1000u);
    auto render = fb.CallsOf("Render").back();
    EXPECT_EQ(render.args[6], 0);  // not the last fragment
}

TEST_F(IBPlayerTest, UntimedPlaybackNeverWaits) {
    player.SetPlayTime(0);
    player.Arrive(Info(1, 0));
    player.Arrive(Info(2, 5000));
    EXPECT_EQ(fb.renderedAt, (std::vector<uint32_t>{1000, 1000}));
}

TEST_F(IBPlayerTest, PassesTheBlockToTheLibraryInTheSelectedArea) {
    player.SetSplit(3);
    // Left -2 reaches the library as 65534 because coordinates are passed as uint16_t. The codec
    // -7 and the area chosen by SetSplit arrive unchanged.
    IBInfo d = Info(5, 0, -2, 10, 20, 30);
    d.codec = -7;
    uint8_t payload[3] = {1, 2, 3};
    d.pData = payload;
    d.cmpLen = 3;
    d.fsn = 2;
    d.ftot = 2;
    player.Arrive(d);
    for (const char* name : {"Decode", "Render"}) {
        auto calls = fb.CallsOf(name);
        ASSERT_EQ(calls.size(), 1u) << name;
        EXPECT_EQ(calls[0].area, 3);
        EXPECT_EQ(calls[0].args, (std::vector<int64_t>{65534, 10, 20, 30, 3, 1, 1, -7})) << name;
        EXPECT_EQ(calls[0].data, (std::vector<uint8_t>{1, 2, 3}));
    }
}

// One row of the drop table. The block under test is always fsn 1 and covers 10,10 to 50,50.
struct DropCase {
    const char* name;
    uint32_t playTime;
    bool tempNoPreBuf;
    int8_t codec;
    uint16_t ftot;      // of the block itself (fsn 1)
    uint16_t nextFtot;  // of the next queued block (fsn 1)
    int16_t nextLeft;   // 0 covers the block, above 0 does not
    uint32_t advance;   // clock moved before the block arrives
    bool dropped;
};

class IBPlayerDrop : public IBPlayerTest, public ::testing::WithParamInterface<DropCase> {};

// The block under test has presentation time 10 (a first block at 0 went
// before it); the queue holds the next block (delay 10) and one more (delay 30).
TEST_P(IBPlayerDrop, DropsOnlyCoveredBlocksOfATimedStream) {
    const DropCase& c = GetParam();
    player.SetPlayTime(c.playTime);
    player.Arrive(Info(1, 0, 10, 10, 50, 50));
    if (c.tempNoPreBuf) player.SetTempNoPreBuf(1);
    // A next block with left 0 spans 0-99 and covers 10-50, but left 11 leaves column 10
    // uncovered.
    IBInfo next = Info(3, 10, c.nextLeft, 0, 99, 99);
    next.ftot = c.nextFtot;
    player.Queue(next);
    player.Queue(Info(4, 30));
    // With advance 25 the next block, due at 20, is late while the queue runs to 50, so the block
    // drops. At 15 it is not late yet, and at 60 the whole queue is past, so neither drops.
    clock.Advance(c.advance);
    IBInfo d = Info(2, 10, 10, 10, 50, 50);
    d.codec = c.codec;
    d.ftot = c.ftot;
    const size_t before = fb.Count("Render");
    player.Arrive(d);
    // Decode is compared with the Render count as well, which works because every earlier block
    // was decoded and rendered once.
    EXPECT_EQ(fb.Count("Render") == before, c.dropped);
    EXPECT_EQ(fb.Count("Decode") == before, c.dropped);
    if (c.dropped) {
        EXPECT_TRUE(log.Contains(c.tempNoPreBuf ? "OnIBArrive TempNoPreBuf dp IB sn:2 " : "OnIBArrive dp outdated IB sn:2 "))
            << log.Dump();
    }
}

// Play time 2000: the first block waits until 2000, so afterwards "now" relative
// to the play time is the advance; the block is due at 10, the next at 20, the
// queue ends at 50.
INSTANTIATE_TEST_SUITE_P(
    , IBPlayerDrop,
    ::testing::Values(DropCase{"TempNoPreBufCovered", 2000, true, 4, 1, 1, 0, 0, true},
                      DropCase{"UntimedNeverDrops", 0, true, 4, 1, 1, 0, 0, false},
                      DropCase{"H264NeverDropped", 2000, true, 7, 1, 1, 0, 0, false},
                      DropCase{"NonFinalFragmentNeverDropped", 2000, true, 4, 2, 1, 0, 0, false},
                      DropCase{"NextIncompleteFrame", 2000, true, 4, 1, 2, 0, 0, false},
                      DropCase{"NextDoesNotCover", 2000, true, 4, 1, 1, 11, 0, false},
                      DropCase{"NextLateQueueAhead", 2000, false, 4, 1, 1, 0, 25, true},
                      DropCase{"NextNotLateYet", 2000, false, 4, 1, 1, 0, 15, false},
                      DropCase{"PastTheWholeQueue", 2000, false, 4, 1, 1, 0, 60, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(IBPlayerTest, EmptyQueueNeverDrops) {
    player.SetPlayTime(1000);
    // TempNoPreBuf is set, but with nothing queued no later block can cover this one.
    player.SetTempNoPreBuf(1);
    player.Arrive(Info(1, 0));
    player.Arrive(Info(2, 0));
    EXPECT_EQ(fb.Count("Render"), 2u);
}

TEST_F(IBPlayerTest, TempNoPreBufLasts334PassesThenTimedPlaybackResumes) {
    player.SetPlayTime(1000);
    player.Arrive(Info(1, 0));
    player.SetTempNoPreBuf(1);
    // It renders at once, yet its 400 still adds to the presentation clock: the next block, with
    // delay 100, is due at 1000 + 400 + 100 = 1500.
    player.Arrive(Info(2, 400));
    EXPECT_EQ(fb.renderedAt.back(), 1000u);  // immediate

    // The countdown needs 335 dispatch ticks after SetTempNoPreBuf before the flag drops.
    for (int i = 0; i < 334; ++i) player.Tick();
    EXPECT_EQ(player.GetTempNoPreBuf(), 1);
    player.Tick();
    EXPECT_EQ(player.GetTempNoPreBuf(), 0);
    player.Arrive(Info(3, 100));  // due at 500
    EXPECT_EQ(fb.renderedAt.back(), 1500u);
}

TEST_F(IBPlayerTest, SettingTempNoPreBufAgainRestartsTheCountdown) {
    player.SetTempNoPreBuf(1);
    for (int i = 0; i < 300; ++i) player.Tick();
    // Setting it again restarts the count, so 600 ticks in all still leave it set. Setting 0
    // clears it without any ticks.
    player.SetTempNoPreBuf(1);
    for (int i = 0; i < 300; ++i) player.Tick();
    EXPECT_EQ(player.GetTempNoPreBuf(), 1);
    player.SetTempNoPreBuf(0);
    EXPECT_EQ(player.GetTempNoPreBuf(), 0);
}

TEST_F(IBPlayerTest, HoldFlagKeepsTempNoPreBufSet) {
    player.SetTempNoPreBufHold(1);
    player.SetTempNoPreBuf(1);
    // While the hold is set, 1000 ticks do not clear the flag. Once the hold is dropped, 335 ticks
    // do.
    for (int i = 0; i < 1000; ++i) player.Tick();
    EXPECT_EQ(player.GetTempNoPreBuf(), 1);
    player.SetTempNoPreBufHold(0);
    for (int i = 0; i < 335; ++i) player.Tick();
    EXPECT_EQ(player.GetTempNoPreBuf(), 0);
}

TEST_F(IBPlayerTest, FirstDescriptorIsTheFirstBlockWithARectangle) {
    EXPECT_EQ(player.GetFirstIBInfo().right, 0);
    player.Arrive(Info(1, 0, 0, 0, 0, 0));  // no rectangle: not kept for good
    player.Arrive(Info(2, 5, 1, 2, 3, 4));
    player.Arrive(Info(3, 5, 5, 6, 7, 8));
    IBInfo first = player.GetFirstIBInfo();
    EXPECT_EQ(first.sn, 2u);
    EXPECT_EQ(first.bottom, 4);
    // After clearing, the next block with a rectangle becomes the first descriptor again.
    player.ClearFirstIBInfo();
    player.Arrive(Info(4, 5, 9, 9, 9, 9));
    EXPECT_EQ(player.GetFirstIBInfo().sn, 4u);
}

TEST_F(IBPlayerTest, CloseCutsTheWaitShort) {
    player.SetPlayTime(1000 + 60000);
    player.SetRunning(false);
    player.Arrive(Info(1, 0));
    // Nothing runs any more: the block is rendered without waiting the minute out.
    EXPECT_LT(fb.renderedAt.back(), 1000u + 60000u);
}

TEST_F(IBPlayerTest, Codec2WithoutPixelBufferDrawsNothing) {
    // With Render reporting -1 for this codec-2 block, the player never asks the frame buffer for
    // its pixel address.
    fb.SetResult("Render", -1);
    IBInfo d = Info(1, 0);
    d.codec = 2;
    uint8_t junk[4] = {1, 2, 3, 4};
    d.pData = junk;
    d.cmpLen = 4;
    player.Arrive(d);
    EXPECT_EQ(fb.Count("GetRGBAddress"), 0u);
}

}  // namespace
