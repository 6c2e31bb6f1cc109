// SDL events turned into remote input: synthetic events, no display needed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/SdlRhidAdapter.h"
#include "receiver/RHID.h"
#include "receiver/render/FrameBuf.h"
#include "receiver/render/RecordingFrameBuf.h"

namespace {

using Kind = RhidInput::Kind;

// Builds a zero-initialised mouse button event; clicks defaults to 1, so only the multi-click
// cases have to set it.
SDL_Event Button(uint32_t type, uint8_t button, uint8_t clicks = 1) {
    SDL_Event e{};
    e.type = type;
    e.button.button = button;
    e.button.clicks = clicks;
    return e;
}
// Window event whose data1 and data2 carry the new width and height for size changes; every other
// field stays zero.
SDL_Event Window(uint8_t event, int32_t d1 = 0, int32_t d2 = 0) {
    SDL_Event e{};
    e.type = SDL_WINDOWEVENT;
    e.window.event = event;
    e.window.data1 = d1;
    e.window.data2 = d2;
    return e;
}
// Key event with only the scancode set; sym and modifiers stay zero, so the expected codes come
// from the scancode alone.
SDL_Event KeyEvent(uint32_t type, SDL_Scancode sc) {
    SDL_Event e{};
    e.type = type;
    e.key.keysym.scancode = sc;
    return e;
}
// Wheel event with a vertical amount only; direction selects normal or flipped scrolling.
SDL_Event Wheel(int32_t y, uint32_t direction = SDL_MOUSEWHEEL_NORMAL) {
    SDL_Event e{};
    e.type = SDL_MOUSEWHEEL;
    e.wheel.y = y;
    e.wheel.direction = direction;
    return e;
}

TEST(SdlRhidAdapter, ScancodesBecomeLinuxKeyCodes) {
    struct Case {
        SDL_Scancode sc;
        uint16_t code;
    };
    // Each entry pairs a scancode with the code LinuxKeyCode must return for it;
    // SDL_SCANCODE_UNKNOWN expects 0.
    const Case cases[] = {
        {SDL_SCANCODE_A, 30},           {SDL_SCANCODE_Z, 44},           {SDL_SCANCODE_1, 2},
        {SDL_SCANCODE_0, 11},           {SDL_SCANCODE_RETURN, 28},      {SDL_SCANCODE_ESCAPE, 1},
        {SDL_SCANCODE_TAB, 15},         {SDL_SCANCODE_CAPSLOCK, 58},    {SDL_SCANCODE_LCTRL, 29},
        {SDL_SCANCODE_LALT, 56},        {SDL_SCANCODE_LSHIFT, 42},      {SDL_SCANCODE_RCTRL, 97},
        {SDL_SCANCODE_RALT, 100},       {SDL_SCANCODE_RSHIFT, 54},      {SDL_SCANCODE_LGUI, 125},
        {SDL_SCANCODE_RGUI, 126},       {SDL_SCANCODE_APPLICATION, 127}, {SDL_SCANCODE_KP_ENTER, 96},
        {SDL_SCANCODE_KP_DIVIDE, 98},   {SDL_SCANCODE_PRINTSCREEN, 99}, {SDL_SCANCODE_PAUSE, 119},
        {SDL_SCANCODE_NUMLOCKCLEAR, 69}, {SDL_SCANCODE_HOME, 102},      {SDL_SCANCODE_UP, 103},
        {SDL_SCANCODE_PAGEUP, 104},     {SDL_SCANCODE_LEFT, 105},       {SDL_SCANCODE_RIGHT, 106},
        {SDL_SCANCODE_END, 107},        {SDL_SCANCODE_DOWN, 108},       {SDL_SCANCODE_PAGEDOWN, 109},
        {SDL_SCANCODE_INSERT, 110},     {SDL_SCANCODE_DELETE, 111},     {SDL_SCANCODE_F1, 59},
        {SDL_SCANCODE_F12, 88},         {SDL_SCANCODE_AUDIOMUTE, 113},  {SDL_SCANCODE_VOLUMEDOWN, 114},
        {SDL_SCANCODE_VOLUMEUP, 115},   {SDL_SCANCODE_AUDIOPLAY, 164},  {SDL_SCANCODE_AUDIONEXT, 163},
        {SDL_SCANCODE_AUDIOPREV, 165},  {SDL_SCANCODE_AUDIOSTOP, 166},  {SDL_SCANCODE_UNKNOWN, 0},
    };
    // The streamed scancode names the failing case in the message.
    for (const Case& c : cases) EXPECT_EQ(SdlRhidAdapter::LinuxKeyCode(c.sc), c.code) << c.sc;
    // SDL_NUM_SCANCODES lies one past the last valid scancode, so this checks that an out-of-range
    // value also yields 0.
    EXPECT_EQ(SdlRhidAdapter::LinuxKeyCode(static_cast<SDL_Scancode>(SDL_NUM_SCANCODES)), 0);
}

TEST(SdlRhidAdapter, TranslatesMouseWindowAndKeys) {
    SdlRhidAdapter a;
    // Expects exactly one input per event and returns a default RhidInput when none came, so the
    // later field checks fail cleanly instead of indexing an empty vector.
    auto one = [&](const SDL_Event& e) {
        std::vector<RhidInput> v = a.Translate(e);
        EXPECT_EQ(v.size(), 1u);
        return v.empty() ? RhidInput{} : v[0];
    };
    EXPECT_EQ(one(Button(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_LEFT)).kind, Kind::ButtonDown);
    // Only a click count of exactly 2 becomes DoubleClick; the triple click that follows is
    // reported as an ordinary press.
    EXPECT_EQ(one(Button(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_LEFT, 2)).kind, Kind::DoubleClick);
    EXPECT_EQ(one(Button(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_LEFT, 3)).kind, Kind::ButtonDown);
    RhidInput up = one(Button(SDL_MOUSEBUTTONUP, SDL_BUTTON_MIDDLE));
    EXPECT_EQ(up.kind, Kind::ButtonUp);
    EXPECT_EQ(up.button, RhidInput::Middle);
    // The X1 side button has no mapping, so it yields no input at all.
    EXPECT_TRUE(a.Translate(Button(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_X1)).empty());

    EXPECT_EQ(one(Wheel(-1)).wheelDelta, -120);  // towards the user
    // Each wheel step is worth 120, so 2 steps give 240; a flipped direction reverses the sign, so
    // +1 flipped gives -120; zero steps give no input.
    EXPECT_EQ(one(Wheel(2)).wheelDelta, 240);
    EXPECT_EQ(one(Wheel(1, SDL_MOUSEWHEEL_FLIPPED)).wheelDelta, -120);
    EXPECT_TRUE(a.Translate(Wheel(0)).empty());

    // Translate passes the window coordinates through as they are; a scaled value appears only
    // through Handle, in the last test.
    SDL_Event move{};
    move.type = SDL_MOUSEMOTION;
    move.motion.x = 640;
    move.motion.y = 360;
    RhidInput m = one(move);
    EXPECT_EQ(m.kind, Kind::Motion);
    EXPECT_EQ(m.x, 640);
    EXPECT_EQ(m.y, 360);

    // Left shift keeps the code 42 from the table above; pressed follows KEYDOWN versus KEYUP.
    RhidInput k = one(KeyEvent(SDL_KEYDOWN, SDL_SCANCODE_LSHIFT));
    EXPECT_EQ(k.kind, Kind::Key);
    EXPECT_EQ(k.keyCode, 42);
    EXPECT_TRUE(k.pressed);
    EXPECT_FALSE(one(KeyEvent(SDL_KEYUP, SDL_SCANCODE_LSHIFT)).pressed);

    EXPECT_EQ(one(Window(SDL_WINDOWEVENT_FOCUS_LOST)).kind, Kind::FocusLost);
    EXPECT_EQ(one(Window(SDL_WINDOWEVENT_FOCUS_GAINED)).kind, Kind::FocusGained);
    // A size change reports the new width and height in x and y.
    RhidInput size = one(Window(SDL_WINDOWEVENT_SIZE_CHANGED, 1920, 1080));
    EXPECT_EQ(size.kind, Kind::WindowResized);
    EXPECT_EQ(size.x, 1920);
    EXPECT_EQ(size.y, 1080);
    // An exposure event produces nothing.
    EXPECT_TRUE(a.Translate(Window(SDL_WINDOWEVENT_EXPOSED)).empty());

    // The window's end is reported once, whether close or quit comes first.
    EXPECT_EQ(one(Window(SDL_WINDOWEVENT_CLOSE)).kind, Kind::WindowDestroyed);
    // SDL_QUIT, arriving after the close has already been reported, yields nothing.
    SDL_Event quit{};
    quit.type = SDL_QUIT;
    EXPECT_TRUE(a.Translate(quit).empty());
}

// Records each byte string the capture hands to OnRhidEvent, in arrival order, so tests can
// compare the exact reports.
class RecordingRHID : public RHID {
public:
    std::vector<std::string> events;
    void OnRhidEvent(const std::string& bytes) override { events.push_back(bytes); }
};

// Four-byte report: b0 first, then two zero bytes, then the wheel byte.
std::string Report(uint8_t b0, int8_t wheel = 0) { return std::string{char(b0), 0, 0, char(wheel)}; }

TEST(SdlRhidAdapter, FeedsTheCaptureTargetOnly) {
    RecordingFrameBuf frameBuf(1280, 720);
    // A 1280 by 720 recording frame buffer stays installed for this test.
    FrameBuf::Install(&frameBuf);
    SdlRhidAdapter a;
    // Remote input switched off: nothing takes the events.
    EXPECT_EQ(a.Handle(Button(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_LEFT)), 0u);
    {
        RecordingRHID rhid;
        // From here on, Handle delivers to this RHID and returns 1 for each event.
        rhid.StartCapture(3);
        for (const SDL_Event& e : {Button(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_LEFT), Button(SDL_MOUSEBUTTONUP, SDL_BUTTON_LEFT),
                                   Button(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_LEFT, 2),
                                   Button(SDL_MOUSEBUTTONUP, SDL_BUTTON_LEFT), Wheel(-1)})
            EXPECT_EQ(a.Handle(e), 1u);
        // Five events give eight reports, so some events send more than one; the wheel step of -1
        // ends with a report whose wheel byte is +1, although Translate gives -120 for the same
        // event.
        EXPECT_EQ(rhid.events, (std::vector<std::string>{Report(0x09), Report(0x08), Report(0x09), Report(0x08),
                                                          Report(0x09), Report(0x08), Report(0x08), Report(0x08, 1)}));
        rhid.events.clear();
        // Keys go out as an input event rather than a four-byte report, carrying the code 30 that
        // the table above gives for A.
        a.Handle(KeyEvent(SDL_KEYDOWN, SDL_SCANCODE_A));
        ASSERT_EQ(rhid.events.size(), 1u);
        EXPECT_EQ(rhid.events[0], RHID::InputEvent(1, 30, 1));
    }
    // Uninstalled before frameBuf leaves scope, so no pointer to the local buffer remains
    // installed.
    FrameBuf::Install(nullptr);
}

}  // namespace

namespace {

// Capture that starts after the window: the first position still scales by the window's size.
TEST(SdlRhidAdapter, WindowSizeReachesCaptureThatStartedLater) {
    // The dummy driver lets SDL create a window without a display; it has to be set before the
    // video subsystem starts.
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
    // A hidden 640 by 360 window; Start sees it before any capture exists.
    SDL_Window* window = SDL_CreateWindow("rhid", 0, 0, 640, 360, SDL_WINDOW_HIDDEN);
    ASSERT_NE(window, nullptr) << SDL_GetError();
    RecordingFrameBuf frameBuf(1280, 720);
    // The sender rectangle covers the whole 1280 by 720 buffer.
    frameBuf.SetSenderRect(FrameBufRect{0, 0, 1280, 720});
    FrameBuf::Install(&frameBuf);
    {
        SdlRhidAdapter a;
        a.Start(window);
        RecordingRHID rhid;
        rhid.StartCapture(3);
        SDL_Event move{};
        move.type = SDL_MOUSEMOTION;
        move.motion.x = 320;
        move.motion.y = 180;
        EXPECT_EQ(a.Handle(move), 1u);
        // The window centre, 320 of 640 and 180 of 360, is half of each axis and comes out as
        // 32768 on both, which shows that the size learned at Start reached a capture started
        // afterwards.
        EXPECT_EQ(rhid.events, (std::vector<std::string>{RHID::InputEvent(3, 0, 32768), RHID::InputEvent(3, 1, 32768)}));
    }
    // Teardown runs in the reverse order of setup.
    FrameBuf::Install(nullptr);
    SDL_DestroyWindow(window);
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

}  // namespace
