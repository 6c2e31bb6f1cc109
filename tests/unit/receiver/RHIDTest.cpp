// Remote input driven by synthetic window events: the mouse reports, the input
// events and the pointer mapping the sender receives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/Wire.h"
#include "receiver/RHID.h"
#include "support/RenderFakes.h"

namespace {

using Kind = RhidInput::Kind;

// Collects the bytes each event would send, in order, instead of sending them.
class RecordingRHID : public RHID {
public:
    std::vector<std::string> events;
    void OnRhidEvent(const std::string& bytes) override { events.push_back(bytes); }
};

// A 4-byte mouse report: button bits, two zero bytes, then the signed wheel value.
std::string Report(uint8_t buttons, int8_t wheel = 0) {
    return std::string{char(buttons), 0, 0, char(wheel)};
}
// Shortcuts for 16-byte key and absolute-axis input events built by RHID::InputEvent.
std::string Key(uint16_t code, int32_t value) { return RHID::InputEvent(RHID::kEvKey, code, value); }
std::string Abs(uint16_t axis, int32_t value) { return RHID::InputEvent(RHID::kEvAbs, axis, value); }

// A 1280 x 720 frame with the sender picture at (160, 0, 1120, 720).
class RHIDTest : public ::testing::Test {
protected:
    // Installs a frame buffer with a sender picture, makes this rhid the capture target, and sizes
    // the window equal to the frame, so window pixels equal frame pixels.
    RHIDTest() {
        FrameBuf::Install(&frameBuf);
        frameBuf.SetSenderRect(FrameBufRect{160, 0, 1120, 720});
        rhid.StartCapture(3);
        rhid.Feed(RhidInput::Resized(1280, 720));
    }
    ~RHIDTest() override { FrameBuf::Install(nullptr); }
    RecordingFrameBuf frameBuf{1280, 720};
    RecordingRHID rhid;
};

// Layout: 8 zero time bytes, then the type as LE16 at offset 8, the code as LE16 at 10 and the
// value as LE32 at 12.
TEST(RHIDEvent, InputEventLayoutIsLittleEndianWithZeroTime) {
    const std::string e = RHID::InputEvent(3, 1, -2);
    ASSERT_EQ(e.size(), 16u);
    EXPECT_EQ(e.substr(0, 8), std::string(8, '\0'));
    const uint8_t* b = reinterpret_cast<const uint8_t*>(e.data());
    EXPECT_EQ(wire::GetLE16(b + 8), 3);
    EXPECT_EQ(wire::GetLE16(b + 10), 1);
    EXPECT_EQ(static_cast<int32_t>(wire::GetLE32(b + 12)), -2);
}

TEST_F(RHIDTest, PointerMapsIntoTheSenderPicture) {
    struct Case {
        int x, y;
        std::vector<std::string> expected;
    };
    // Inside the picture x maps to (x − 160) × 65536 / 960 and y to y × 65536 / 720, with the far
    // edges included: 640 gives 480 × 65536 / 960 = 32768. Any point outside sends one button
    // report instead of axis events.
    const Case cases[] = {
        {640, 360, {Abs(0, 32768), Abs(1, 32768)}},
        {160, 0, {Abs(0, 0), Abs(1, 0)}},
        {1120, 720, {Abs(0, 65536), Abs(1, 65536)}},
        {100, 360, {Report(0x08)}},     // left of the picture
        {1121, 360, {Report(0x08)}},    // right of it
        {-1, 360, {Report(0x08)}},      // negative counts as outside
        {640, 0x10000 - 5, {Report(0x08)}},  // taken as signed 16-bit: -5
    };
    for (const Case& c : cases) {
        rhid.events.clear();
        rhid.Feed(RhidInput::Motion(c.x, c.y));
        EXPECT_EQ(rhid.events, c.expected) << c.x << "," << c.y;
    }
}

// At half the window size, coordinates are doubled first: (80, 90) becomes (160, 180), which maps
// to x 0 and y 180 × 65536 / 720 = 16384.
TEST_F(RHIDTest, PointerScalesWithTheWindowSize) {
    rhid.Feed(RhidInput::Resized(640, 360));
    rhid.Feed(RhidInput::Motion(320, 180));
    rhid.Feed(RhidInput::Motion(80, 90));
    EXPECT_EQ(rhid.events, (std::vector<std::string>{Abs(0, 32768), Abs(1, 32768), Abs(0, 0), Abs(1, 16384)}));
}

// Bit 0x08 is always set and Left adds 0x01; leaving the picture sends a report with every button
// cleared, and the stored state goes back to 0x08.
TEST_F(RHIDTest, OutsideReleasesHeldButtons) {
    rhid.Feed(RhidInput::Button(Kind::ButtonDown, RhidInput::Left));
    rhid.Feed(RhidInput::Motion(10, 10));
    EXPECT_EQ(rhid.events, (std::vector<std::string>{Report(0x09), Report(0x08)}));
    EXPECT_EQ(rhid.GetButtonState(), 0x08);
}

// An empty sender rectangle puts every point outside.
TEST_F(RHIDTest, NoPictureMeansOutside) {
    frameBuf.SetSenderRect(FrameBufRect{});
    rhid.Feed(RhidInput::Motion(640, 360));
    EXPECT_EQ(rhid.events, std::vector<std::string>{Report(0x08)});
}

// Right is 0x02 and Middle 0x04; each report carries every button still held.
TEST_F(RHIDTest, ButtonsSetAndClearTheirBits) {
    rhid.Feed(RhidInput::Button(Kind::ButtonDown, RhidInput::Right));
    rhid.Feed(RhidInput::Button(Kind::ButtonDown, RhidInput::Middle));
    rhid.Feed(RhidInput::Button(Kind::ButtonUp, RhidInput::Right));
    rhid.Feed(RhidInput::Button(Kind::ButtonUp, RhidInput::Middle));
    EXPECT_EQ(rhid.events, (std::vector<std::string>{Report(0x0A), Report(0x0E), Report(0x0C), Report(0x08)}));
}

// The wheel byte is −(delta / 120) truncated toward zero: −120 gives 1, 240 gives −2, −359 gives 2
// and 60 gives 0. A report still goes out with the held button even when the notch count is 0.
TEST_F(RHIDTest, WheelNotchIsReportedOnce) {
    rhid.Feed(RhidInput::Wheel(-120));  // one notch towards the user
    rhid.Feed(RhidInput::Button(Kind::ButtonDown, RhidInput::Left));
    rhid.Feed(RhidInput::Wheel(240));
    rhid.Feed(RhidInput::Wheel(-359));  // whole notches only
    rhid.Feed(RhidInput::Wheel(60));
    EXPECT_EQ(rhid.events, (std::vector<std::string>{Report(0x08, 1), Report(0x09, 0), Report(0x09, -2),
                                                      Report(0x09, 2), Report(0x09, 0)}));
}

// A double-click goes out as press, release, press, release of that one button.
TEST_F(RHIDTest, DoubleClickIsFourReports) {
    rhid.Feed(RhidInput::Button(Kind::DoubleClick, RhidInput::Left));
    EXPECT_EQ(rhid.events, (std::vector<std::string>{Report(0x09), Report(0x08), Report(0x09), Report(0x08)}));
    rhid.events.clear();
    rhid.Feed(RhidInput::Button(Kind::DoubleClick, RhidInput::Right));
    EXPECT_EQ(rhid.events, (std::vector<std::string>{Report(0x0A), Report(0x08), Report(0x0A), Report(0x08)}));
}

TEST_F(RHIDTest, FocusLossAndWindowEndReleaseEverything) {
    std::vector<std::string> releaseAll{Report(0x08)};
    // Releasing everything sends a button report, a key-up for each of these 11 codes, and then a
    // button report again.
    for (uint16_t code : {15, 58, 29, 56, 42, 97, 100, 54, 125, 126, 127}) releaseAll.push_back(Key(code, 0));
    releaseAll.push_back(Report(0x08));

    rhid.Feed(RhidInput::Key(42, true));  // Shift held
    rhid.Feed(RhidInput::Button(Kind::ButtonDown, RhidInput::Left));
    rhid.events.clear();
    rhid.Feed(RhidInput::Simple(Kind::FocusLost));
    EXPECT_EQ(rhid.events, releaseAll);
    // After focus loss the rhid is inactive, and keys are dropped until FocusGained.
    EXPECT_FALSE(rhid.IsActive());

    // Keys that still arrive while the window has no keyboard are not sent.
    rhid.events.clear();
    rhid.Feed(RhidInput::Key(30, true));
    EXPECT_TRUE(rhid.events.empty());
    rhid.Feed(RhidInput::Simple(Kind::FocusGained));
    rhid.Feed(RhidInput::Key(30, true));
    EXPECT_EQ(rhid.events, std::vector<std::string>{Key(30, 1)});

    rhid.events.clear();
    // Ending the window sends the same release sequence as focus loss.
    rhid.Feed(RhidInput::Simple(Kind::WindowDestroyed));
    EXPECT_EQ(rhid.events, releaseAll);
}

TEST_F(RHIDTest, KeysGoOutAsPressAndRelease) {
    rhid.Feed(RhidInput::Key(30, true));
    rhid.Feed(RhidInput::Key(30, false));
    // Code 0 produces no event.
    rhid.Feed(RhidInput::Key(0, true));  // a key without a code says nothing
    EXPECT_EQ(rhid.events, (std::vector<std::string>{Key(30, 1), Key(30, 0)}));
}

// As the cases show, a non-extended scan code is used as is, except Pause. An extended one goes
// through a table first, then the virtual key, and otherwise gives 0; scan 0 also falls back to
// the virtual key.
TEST(RHIDKeys, ScanCodesMapToLinuxKeyCodes) {
    struct Case {
        uint16_t scan;
        bool extended;
        uint16_t vk;
        uint16_t code;
    };
    const Case cases[] = {
        {30, false, 0x41, 30},  // A: the scan code itself
        {28, true, 0x0D, 96},   // keypad Enter
        {29, true, 0xA3, 97},   // right Ctrl
        {54, true, 0xA1, 54},   // right Shift
        {55, true, 0x2C, 99},   // Print Screen
        {69, false, 0x13, 119}, // Pause
        {69, true, 0x90, 69},   // Num Lock
        {72, true, 0x26, 103},  // Up
        {83, true, 0x2E, 111},  // Delete
        {91, true, 0x5B, 125},  // left Windows
        {93, true, 0x5D, 127},  // Menu
        {0, false, 173, 113},   // mute by virtual key
        {48, true, 175, 115},   // volume up: extended, no table entry, virtual key
        {34, true, 179, 164},   // play/pause
        {16, true, 177, 165},   // previous track
        {50, true, 0x41, 0},    // extended without table or virtual-key entry
    };
    for (const Case& c : cases) EXPECT_EQ(RHID::KeyCodeOf(c.scan, c.extended, c.vk), c.code) << c.scan;
}

// Scan keys go through KeyCodeOf. A Print Screen press is sent even when pointerInWindow is false.
TEST_F(RHIDTest, ScanKeysAndPrintScreen) {
    rhid.Feed(RhidInput::ScanKey(28, true, 0x0D, true));
    rhid.Feed(RhidInput::ScanKey(28, true, 0x0D, false));
    rhid.Feed(RhidInput::ScanKey(55, true, 0x2C, true));
    RhidInput away = RhidInput::ScanKey(55, true, 0x2C, true);
    away.pointerInWindow = false;
    rhid.Feed(away);
    EXPECT_EQ(rhid.events, (std::vector<std::string>{Key(96, 1), Key(96, 0), Key(99, 1), Key(99, 1)}));
}

// Dispatch reports whether a capture target took the event; before StartCapture there is none,
// even though the object exists.
TEST(RHIDCapture, EventsReachOnlyTheCaptureTarget) {
    RenderFakes fakes;
    {
        RecordingRHID rhid;
        EXPECT_FALSE(RHID::Dispatch(RhidInput::Wheel(120)));
        rhid.StartCapture(3);
        EXPECT_TRUE(RHID::HasCaptureTarget());
        EXPECT_TRUE(RHID::Dispatch(RhidInput::Wheel(120)));
        EXPECT_EQ(rhid.events, std::vector<std::string>{Report(0x08, -1)});
        // Setting a keyboard LED adds no event to the record.
        rhid.SetKeyboardLed(1, true);
        rhid.StopCapture();
        EXPECT_EQ(rhid.events.size(), 1u);
    }
    // A target that went away receives nothing.
    EXPECT_FALSE(RHID::HasCaptureTarget());
    EXPECT_FALSE(RHID::Dispatch(RhidInput::Wheel(120)));
}

}  // namespace
