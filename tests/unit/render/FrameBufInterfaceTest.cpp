// The free functions, area selection per thread, the replaceable implementation
// and the built-in in-memory frame.
#include <gtest/gtest.h>

#include <thread>

#include "receiver/render/AudioReceiver.h"
#include "receiver/render/FrameBuf.h"
#include "receiver/render/MemoryFrameBuf.h"
#include "receiver/render/RecordingAudioReceiver.h"
#include "receiver/render/RecordingFrameBuf.h"

namespace {

// TearDown restores the built-in implementation and the whole-screen area on the test thread,
// since both would otherwise carry into later tests.
class InstalledFake : public ::testing::Test {
protected:
    void SetUp() override { m_prev = FrameBuf::Install(&m_fake); }
    void TearDown() override {
        FrameBuf::Install(nullptr);
        FrameBuf::SelectArea(FrameBuf::kWholeScreen);
    }
    RecordingFrameBuf m_fake;
    FrameBufImpl* m_prev = nullptr;
};

// Only 1 to 4 and 0x80 are kept; 0, 5, 0x7F, 0x81 and 0xFF all become the whole screen.
TEST(FrameBufArea, SplitCodesMapToAreas) {
    EXPECT_EQ(FrameBuf::AreaOf(0x80), 0x80);
    for (uint8_t q = 1; q <= 4; ++q) EXPECT_EQ(FrameBuf::AreaOf(q), q);
    for (uint8_t odd : {0, 5, 0x7F, 0x81, 0xFF}) EXPECT_EQ(FrameBuf::AreaOf(odd), 0x80) << int(odd);
}

TEST_F(InstalledFake, AreaIsPerThreadAndReachesTheImplementation) {
    FrameBuf::SelectArea(3);
    // The other thread starts on the whole screen and selects 2; the main thread keeps its own 3.
    std::thread other([] {
        EXPECT_EQ(FrameBuf::SelectedArea(), 0x80);  // a fresh thread draws on the whole screen
        FrameBuf::SelectArea(2);
        FrameBuf::Change(640, 480, 16, true, false, 7);
    });
    other.join();
    EXPECT_EQ(FrameBuf::SelectedArea(), 3);
    static const uint8_t payload[] = {1, 2, 3};
    FrameBuf::Decode(1, 2, 3, 4, sizeof payload, payload, true, 4);
    FrameBuf::Render(1, 2, 3, 4, sizeof payload, payload, false, -3);

    auto changes = m_fake.CallsOf("Change");
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].area, 2);
    // Booleans are recorded as 1 and 0.
    EXPECT_EQ(changes[0].args, (std::vector<int64_t>{640, 480, 16, 1, 0, 7}));
    auto renders = m_fake.CallsOf("Render");
    ASSERT_EQ(renders.size(), 1u);
    EXPECT_EQ(renders[0].area, 3);
    EXPECT_EQ(renders[0].args, (std::vector<int64_t>{1, 2, 3, 4, 3, 1, 0, -3}));
    EXPECT_EQ(renders[0].data, (std::vector<uint8_t>{1, 2, 3}));
    // The size queries follow Change of that area only.
    FrameBuf::SelectArea(2);
    EXPECT_EQ(FrameBuf::GetWidth(), 640);
    FrameBuf::SelectArea(1);
    EXPECT_EQ(FrameBuf::GetWidth(), 1024);
}

// SetResult fixes what a recorded call returns; a Change returning 0 counts as failed, so the size
// does not move.
TEST_F(InstalledFake, ResultsAreSetByTheTest) {
    m_fake.SetResult("Render", -5);
    m_fake.SetResult("Change", 0);
    EXPECT_EQ(FrameBuf::Render(0, 0, 0, 0, 0, nullptr, true, 4), -5);
    EXPECT_EQ(FrameBuf::Change(10, 10, 12, false, false, 0), 0);
    EXPECT_EQ(FrameBuf::GetWidth(), 1024);  // a failed change keeps the size
    // No DMA buffer is handed out until the fake is told one is available.
    EXPECT_EQ(FrameBuf::AllocDecoderDmaBuf(100), nullptr);
    m_fake.SetDmaBufAvailable(true);
    EXPECT_NE(FrameBuf::AllocDecoderDmaBuf(100), nullptr);
}

// Install returns the previous implementation, and installing null puts the built-in
// MemoryFrameBuf back.
TEST(FrameBufInstall, NullRestoresTheBuiltInMemoryFrame) {
    RecordingFrameBuf fake;
    FrameBufImpl* builtIn = FrameBuf::Install(&fake);
    EXPECT_EQ(FrameBuf::Installed(), &fake);
    EXPECT_EQ(FrameBuf::Install(nullptr), &fake);
    EXPECT_EQ(FrameBuf::Installed(), builtIn);
    EXPECT_NE(dynamic_cast<MemoryFrameBuf*>(builtIn), nullptr);
}

// The memory frame has no LZO, H.264 or DMA support, so real image data fails to render or decode.
// A zero-length render is a repaint returning 0. Change works per area, returns a positive value
// on success and rejects a zero width.
TEST(MemoryFrameBuf, RunsHeadlessWithoutDecoding) {
    MemoryFrameBuf fb;
    EXPECT_EQ(fb.GetWidthOfDispOut(20), 1024);
    EXPECT_EQ(fb.GetHeightOfDispOut(20), 768);
    EXPECT_EQ(fb.GetWidth(0x80), 1024);
    EXPECT_EQ(fb.GetHeight(2), 768);
    EXPECT_EQ(fb.Init(16, 20), 0);
    EXPECT_FALSE(fb.IsLzoSupported());
    EXPECT_FALSE(fb.IsH264Supported());
    EXPECT_EQ(fb.AllocDecoderDmaBuf(1000), nullptr);

    static const uint8_t jpeg[] = {0xFF, 0xD8, 0xFF};
    EXPECT_LT(fb.Render(0x80, 0, 0, 9, 9, sizeof jpeg, jpeg, true, 4), 0);
    EXPECT_LT(fb.Decode(0x80, 0, 0, 9, 9, sizeof jpeg, jpeg, true, 2), 0);
    EXPECT_EQ(fb.Render(0x80, 0, 0, 0, 0, 0, nullptr, true, 4), 0);  // repaint

    EXPECT_GT(fb.Change(1, 320, 200, 12, false, false, 0), 0);
    EXPECT_EQ(fb.GetWidth(1), 320);
    EXPECT_EQ(fb.GetColorFormat(1), 12);
    EXPECT_EQ(fb.GetWidth(0x80), 1024);
    EXPECT_LT(fb.Change(1, 0, 200, 12, false, false, 0), 0);
    EXPECT_EQ(fb.GetRgbBpp(1), 32);
}

// Every area has its own 64 × 48 × 4-byte buffer. Clearing quarter 3 touches only that one, while
// clearing the whole screen zeroes the quarters too.
TEST(MemoryFrameBuf, ClearScreenOfAQuarterLeavesTheOthers) {
    MemoryFrameBuf fb(64, 48);
    for (uint8_t a : {0x80, 1, 2, 3, 4}) std::fill_n(fb.GetRGBAddress(a), 64 * 48 * 4, 0x55);
    fb.ClearScreen(3);
    EXPECT_EQ(fb.GetRGBAddress(3)[100], 0);
    EXPECT_EQ(fb.GetRGBAddress(2)[100], 0x55);
    EXPECT_EQ(fb.GetRGBAddress(0x80)[100], 0x55);
    fb.ClearScreen(0x80);
    for (uint8_t a : {0x80, 1, 2, 4}) EXPECT_EQ(fb.GetRGBAddress(a)[100], 0) << int(a);
}

// A 400 × 400 picture scaled to the 500-pixel height is 500 wide, so it is centred at (1000 − 500)
// / 2 = 250 and spans 250 to 750.
TEST(MemoryFrameBuf, SenderRectKeepsTheAspectRatio) {
    MemoryFrameBuf fb(1000, 500);
    fb.Change(0x80, 400, 400, 16, false, false, 0);
    EXPECT_EQ(fb.GetSenderRect(), (FrameBufRect{250, 0, 750, 500}));
}

// The default receiver cannot play, and Start fails; an installed factory replaces creation until
// null restores the default.
TEST(AudioReceiverFactory, DefaultCannotPlayAndFactoryIsUsed) {
    auto def = AudioReceiver::Create();
    EXPECT_FALSE(def->usable());
    EXPECT_LT(def->Start(-1), 0);
    AudioReceiver::InstallFactory([] { return std::make_unique<RecordingAudioReceiver>(); });
    auto rec = AudioReceiver::Create();
    // The factory is reset before any assertion, so a failure cannot leave it installed for later
    // tests.
    AudioReceiver::InstallFactory(nullptr);
    ASSERT_NE(dynamic_cast<RecordingAudioReceiver*>(rec.get()), nullptr);
    rec->SetStartTime(1234);
    rec->SetAudioBiasFreq(7);
    auto* r = static_cast<RecordingAudioReceiver*>(rec.get());
    EXPECT_EQ(r->StartTime(), 1234u);
    EXPECT_EQ(r->BiasFreq(), 7);
    EXPECT_EQ(r->Count("SetStartTime"), 1u);
}

}  // namespace
