/*
 * Maps SDL events to RhidInput values and passes them to RHID::Dispatch. Keys go through a
 * scancode table built once from kKeys, while buttons, wheel, motion and window events are
 * translated in Translate. Handle adds size bookkeeping: before a pointer position goes out, the
 * window size is sent if remote input has not taken it yet. m_bEnded ensures that close and quit
 * together give only one window-destroyed event. Start sets the window that motion measures and
 * resets this state.
 */
#include "app/SdlRhidAdapter.h"

#include <linux/input-event-codes.h>

#include "receiver/RHID.h"

namespace {

// One row of the mapping from an SDL scancode to a Linux input key code.
struct ScanKey {
    SDL_Scancode scan;
    uint16_t code;
};

// Several scancodes may share a code: PRINTSCREEN and SYSREQ both give KEY_SYSRQ, and MUTE and
// AUDIOMUTE both give KEY_MUTE.
constexpr ScanKey kKeys[] = {
    {SDL_SCANCODE_A, KEY_A}, {SDL_SCANCODE_B, KEY_B}, {SDL_SCANCODE_C, KEY_C}, {SDL_SCANCODE_D, KEY_D},
    {SDL_SCANCODE_E, KEY_E}, {SDL_SCANCODE_F, KEY_F}, {SDL_SCANCODE_G, KEY_G}, {SDL_SCANCODE_H, KEY_H},
    {SDL_SCANCODE_I, KEY_I}, {SDL_SCANCODE_J, KEY_J}, {SDL_SCANCODE_K, KEY_K}, {SDL_SCANCODE_L, KEY_L},
    {SDL_SCANCODE_M, KEY_M}, {SDL_SCANCODE_N, KEY_N}, {SDL_SCANCODE_O, KEY_O}, {SDL_SCANCODE_P, KEY_P},
    {SDL_SCANCODE_Q, KEY_Q}, {SDL_SCANCODE_R, KEY_R}, {SDL_SCANCODE_S, KEY_S}, {SDL_SCANCODE_T, KEY_T},
    {SDL_SCANCODE_U, KEY_U}, {SDL_SCANCODE_V, KEY_V}, {SDL_SCANCODE_W, KEY_W}, {SDL_SCANCODE_X, KEY_X},
    {SDL_SCANCODE_Y, KEY_Y}, {SDL_SCANCODE_Z, KEY_Z},
    {SDL_SCANCODE_1, KEY_1}, {SDL_SCANCODE_2, KEY_2}, {SDL_SCANCODE_3, KEY_3}, {SDL_SCANCODE_4, KEY_4},
    {SDL_SCANCODE_5, KEY_5}, {SDL_SCANCODE_6, KEY_6}, {SDL_SCANCODE_7, KEY_7}, {SDL_SCANCODE_8, KEY_8},
    {SDL_SCANCODE_9, KEY_9}, {SDL_SCANCODE_0, KEY_0},
    {SDL_SCANCODE_RETURN, KEY_ENTER}, {SDL_SCANCODE_ESCAPE, KEY_ESC}, {SDL_SCANCODE_BACKSPACE, KEY_BACKSPACE},
    {SDL_SCANCODE_TAB, KEY_TAB}, {SDL_SCANCODE_SPACE, KEY_SPACE}, {SDL_SCANCODE_MINUS, KEY_MINUS},
    {SDL_SCANCODE_EQUALS, KEY_EQUAL}, {SDL_SCANCODE_LEFTBRACKET, KEY_LEFTBRACE},
    {SDL_SCANCODE_RIGHTBRACKET, KEY_RIGHTBRACE}, {SDL_SCANCODE_BACKSLASH, KEY_BACKSLASH},
    {SDL_SCANCODE_NONUSHASH, KEY_BACKSLASH}, {SDL_SCANCODE_SEMICOLON, KEY_SEMICOLON},
    {SDL_SCANCODE_APOSTROPHE, KEY_APOSTROPHE}, {SDL_SCANCODE_GRAVE, KEY_GRAVE}, {SDL_SCANCODE_COMMA, KEY_COMMA},
    {SDL_SCANCODE_PERIOD, KEY_DOT}, {SDL_SCANCODE_SLASH, KEY_SLASH}, {SDL_SCANCODE_CAPSLOCK, KEY_CAPSLOCK},
    {SDL_SCANCODE_F1, KEY_F1}, {SDL_SCANCODE_F2, KEY_F2}, {SDL_SCANCODE_F3, KEY_F3}, {SDL_SCANCODE_F4, KEY_F4},
    {SDL_SCANCODE_F5, KEY_F5}, {SDL_SCANCODE_F6, KEY_F6}, {SDL_SCANCODE_F7, KEY_F7}, {SDL_SCANCODE_F8, KEY_F8},
    {SDL_SCANCODE_F9, KEY_F9}, {SDL_SCANCODE_F10, KEY_F10}, {SDL_SCANCODE_F11, KEY_F11},
    {SDL_SCANCODE_F12, KEY_F12}, {SDL_SCANCODE_PRINTSCREEN, KEY_SYSRQ}, {SDL_SCANCODE_SCROLLLOCK, KEY_SCROLLLOCK},
    {SDL_SCANCODE_PAUSE, KEY_PAUSE}, {SDL_SCANCODE_INSERT, KEY_INSERT}, {SDL_SCANCODE_HOME, KEY_HOME},
    {SDL_SCANCODE_PAGEUP, KEY_PAGEUP}, {SDL_SCANCODE_DELETE, KEY_DELETE}, {SDL_SCANCODE_END, KEY_END},
    {SDL_SCANCODE_PAGEDOWN, KEY_PAGEDOWN}, {SDL_SCANCODE_RIGHT, KEY_RIGHT}, {SDL_SCANCODE_LEFT, KEY_LEFT},
    {SDL_SCANCODE_DOWN, KEY_DOWN}, {SDL_SCANCODE_UP, KEY_UP}, {SDL_SCANCODE_NUMLOCKCLEAR, KEY_NUMLOCK},
    {SDL_SCANCODE_KP_DIVIDE, KEY_KPSLASH}, {SDL_SCANCODE_KP_MULTIPLY, KEY_KPASTERISK},
    {SDL_SCANCODE_KP_MINUS, KEY_KPMINUS}, {SDL_SCANCODE_KP_PLUS, KEY_KPPLUS}, {SDL_SCANCODE_KP_ENTER, KEY_KPENTER},
    {SDL_SCANCODE_KP_1, KEY_KP1}, {SDL_SCANCODE_KP_2, KEY_KP2}, {SDL_SCANCODE_KP_3, KEY_KP3},
    {SDL_SCANCODE_KP_4, KEY_KP4}, {SDL_SCANCODE_KP_5, KEY_KP5}, {SDL_SCANCODE_KP_6, KEY_KP6},
    {SDL_SCANCODE_KP_7, KEY_KP7}, {SDL_SCANCODE_KP_8, KEY_KP8}, {SDL_SCANCODE_KP_9, KEY_KP9},
    {SDL_SCANCODE_KP_0, KEY_KP0}, {SDL_SCANCODE_KP_PERIOD, KEY_KPDOT}, {SDL_SCANCODE_NONUSBACKSLASH, KEY_102ND},
    {SDL_SCANCODE_APPLICATION, KEY_COMPOSE}, {SDL_SCANCODE_POWER, KEY_POWER}, {SDL_SCANCODE_KP_EQUALS, KEY_KPEQUAL},
    {SDL_SCANCODE_F13, KEY_F13}, {SDL_SCANCODE_F14, KEY_F14}, {SDL_SCANCODE_F15, KEY_F15},
    {SDL_SCANCODE_F16, KEY_F16}, {SDL_SCANCODE_F17, KEY_F17}, {SDL_SCANCODE_F18, KEY_F18},
    {SDL_SCANCODE_F19, KEY_F19}, {SDL_SCANCODE_F20, KEY_F20}, {SDL_SCANCODE_F21, KEY_F21},
    {SDL_SCANCODE_F22, KEY_F22}, {SDL_SCANCODE_F23, KEY_F23}, {SDL_SCANCODE_F24, KEY_F24},
    {SDL_SCANCODE_EXECUTE, KEY_OPEN}, {SDL_SCANCODE_HELP, KEY_HELP}, {SDL_SCANCODE_MENU, KEY_MENU},
    {SDL_SCANCODE_SELECT, KEY_SELECT}, {SDL_SCANCODE_STOP, KEY_STOP}, {SDL_SCANCODE_AGAIN, KEY_AGAIN},
    {SDL_SCANCODE_UNDO, KEY_UNDO}, {SDL_SCANCODE_CUT, KEY_CUT}, {SDL_SCANCODE_COPY, KEY_COPY},
    {SDL_SCANCODE_PASTE, KEY_PASTE}, {SDL_SCANCODE_FIND, KEY_FIND}, {SDL_SCANCODE_MUTE, KEY_MUTE},
    {SDL_SCANCODE_VOLUMEUP, KEY_VOLUMEUP}, {SDL_SCANCODE_VOLUMEDOWN, KEY_VOLUMEDOWN},
    {SDL_SCANCODE_KP_COMMA, KEY_KPCOMMA}, {SDL_SCANCODE_INTERNATIONAL1, KEY_RO},
    {SDL_SCANCODE_INTERNATIONAL2, KEY_KATAKANAHIRAGANA}, {SDL_SCANCODE_INTERNATIONAL3, KEY_YEN},
    {SDL_SCANCODE_INTERNATIONAL4, KEY_HENKAN}, {SDL_SCANCODE_INTERNATIONAL5, KEY_MUHENKAN},
    {SDL_SCANCODE_INTERNATIONAL6, KEY_KPJPCOMMA}, {SDL_SCANCODE_LANG1, KEY_HANGEUL},
    {SDL_SCANCODE_LANG2, KEY_HANJA}, {SDL_SCANCODE_LANG3, KEY_KATAKANA}, {SDL_SCANCODE_LANG4, KEY_HIRAGANA},
    {SDL_SCANCODE_LANG5, KEY_ZENKAKUHANKAKU}, {SDL_SCANCODE_SYSREQ, KEY_SYSRQ}, {SDL_SCANCODE_CANCEL, KEY_CANCEL},
    {SDL_SCANCODE_KP_LEFTPAREN, KEY_KPLEFTPAREN}, {SDL_SCANCODE_KP_RIGHTPAREN, KEY_KPRIGHTPAREN},
    {SDL_SCANCODE_KP_PLUSMINUS, KEY_KPPLUSMINUS},
    {SDL_SCANCODE_LCTRL, KEY_LEFTCTRL}, {SDL_SCANCODE_LSHIFT, KEY_LEFTSHIFT}, {SDL_SCANCODE_LALT, KEY_LEFTALT},
    {SDL_SCANCODE_LGUI, KEY_LEFTMETA}, {SDL_SCANCODE_RCTRL, KEY_RIGHTCTRL}, {SDL_SCANCODE_RSHIFT, KEY_RIGHTSHIFT},
    {SDL_SCANCODE_RALT, KEY_RIGHTALT}, {SDL_SCANCODE_RGUI, KEY_RIGHTMETA},
    {SDL_SCANCODE_AUDIONEXT, KEY_NEXTSONG}, {SDL_SCANCODE_AUDIOPREV, KEY_PREVIOUSSONG},
    {SDL_SCANCODE_AUDIOSTOP, KEY_STOPCD}, {SDL_SCANCODE_AUDIOPLAY, KEY_PLAYPAUSE},
    {SDL_SCANCODE_AUDIOMUTE, KEY_MUTE}, {SDL_SCANCODE_MEDIASELECT, KEY_MEDIA}, {SDL_SCANCODE_WWW, KEY_WWW},
    {SDL_SCANCODE_MAIL, KEY_MAIL}, {SDL_SCANCODE_CALCULATOR, KEY_CALC}, {SDL_SCANCODE_COMPUTER, KEY_COMPUTER},
    {SDL_SCANCODE_AC_SEARCH, KEY_SEARCH}, {SDL_SCANCODE_AC_HOME, KEY_HOMEPAGE}, {SDL_SCANCODE_AC_BACK, KEY_BACK},
    {SDL_SCANCODE_AC_FORWARD, KEY_FORWARD}, {SDL_SCANCODE_AC_STOP, KEY_STOP}, {SDL_SCANCODE_AC_REFRESH, KEY_REFRESH},
    {SDL_SCANCODE_AC_BOOKMARKS, KEY_BOOKMARKS}, {SDL_SCANCODE_BRIGHTNESSDOWN, KEY_BRIGHTNESSDOWN},
    {SDL_SCANCODE_BRIGHTNESSUP, KEY_BRIGHTNESSUP}, {SDL_SCANCODE_DISPLAYSWITCH, KEY_SWITCHVIDEOMODE},
    {SDL_SCANCODE_KBDILLUMTOGGLE, KEY_KBDILLUMTOGGLE}, {SDL_SCANCODE_KBDILLUMDOWN, KEY_KBDILLUMDOWN},
    {SDL_SCANCODE_KBDILLUMUP, KEY_KBDILLUMUP}, {SDL_SCANCODE_EJECT, KEY_EJECTCD}, {SDL_SCANCODE_SLEEP, KEY_SLEEP},
    {SDL_SCANCODE_APP1, KEY_PROG1}, {SDL_SCANCODE_APP2, KEY_PROG2}, {SDL_SCANCODE_AUDIOREWIND, KEY_REWIND},
    {SDL_SCANCODE_AUDIOFASTFORWARD, KEY_FASTFORWARD},
};

// Direct lookup by scancode, built once.
struct KeyTable {
    // Zero-initialised, so every scancode without a row in kKeys maps to 0.
    uint16_t codes[SDL_NUM_SCANCODES] = {};
    KeyTable() {
        // Indexed by scancode, so if one scancode had two rows, the later row would win.
        for (const ScanKey& k : kKeys) codes[k.scan] = k.code;
    }
};

// Only the left, right and middle buttons are forwarded; for any other SDL button it returns false
// and the event yields nothing.
bool ButtonOf(uint8_t sdlButton, uint8_t& out) {
    switch (sdlButton) {
        case SDL_BUTTON_LEFT: out = RhidInput::Left; return true;
        case SDL_BUTTON_RIGHT: out = RhidInput::Right; return true;
        case SDL_BUTTON_MIDDLE: out = RhidInput::Middle; return true;
        default: return false;
    }
}

}  // namespace

uint16_t SdlRhidAdapter::LinuxKeyCode(SDL_Scancode scancode) {
    // A function-local static: it is built on the first call, and C++ runs that initialisation
    // once even with concurrent callers.
    static const KeyTable table;
    // Negative or too-large scancodes give 0 instead of reading outside the table.
    return scancode >= 0 && scancode < SDL_NUM_SCANCODES ? table.codes[scancode] : 0;
}

// Event types it does not handle give an empty vector. Key events always give one entry, even when
// the key code is 0.
std::vector<RhidInput> SdlRhidAdapter::Translate(const SDL_Event& e) {
    using Kind = RhidInput::Kind;
    std::vector<RhidInput> out;
    uint8_t button = 0;
    switch (e.type) {
        case SDL_MOUSEBUTTONDOWN:
            // The second click of a row is the double-click; a third starts over.
            if (ButtonOf(e.button.button, button))
                out.push_back(RhidInput::Button(e.button.clicks == 2 ? Kind::DoubleClick : Kind::ButtonDown, button));
            break;
        case SDL_MOUSEBUTTONUP:
            // A release is ButtonUp whatever the click count, so a double-click is followed by a
            // plain ButtonUp.
            if (ButtonOf(e.button.button, button)) out.push_back(RhidInput::Button(Kind::ButtonUp, button));
            break;
        case SDL_MOUSEWHEEL: {
            // Only the vertical axis is used, and one notch becomes 120 units: y=2 sends 240, and
            // y=1 with a flipped direction sends -120. A purely horizontal scroll sends nothing.
            int32_t notches = e.wheel.y;
            if (e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED) notches = -notches;
            if (notches != 0) out.push_back(RhidInput::Wheel(notches * 120));
            break;
        }
        case SDL_MOUSEMOTION:
            // Positions are window coordinates as SDL reports them; Handle sends the window size
            // first so they can be scaled.
            out.push_back(RhidInput::Motion(e.motion.x, e.motion.y));
            break;
        case SDL_KEYDOWN:
        case SDL_KEYUP:
            // Press and release share this path; the flag is true only for a press.
            out.push_back(RhidInput::Key(LinuxKeyCode(e.key.keysym.scancode), e.type == SDL_KEYDOWN));
            break;
        case SDL_WINDOWEVENT:
            switch (e.window.event) {
                case SDL_WINDOWEVENT_FOCUS_GAINED: out.push_back(RhidInput::Simple(Kind::FocusGained)); break;
                case SDL_WINDOWEVENT_FOCUS_LOST: out.push_back(RhidInput::Simple(Kind::FocusLost)); break;
                case SDL_WINDOWEVENT_SIZE_CHANGED:
                    // data1 and data2 carry the new width and height.
                    out.push_back(RhidInput::Resized(e.window.data1, e.window.data2));
                    break;
                case SDL_WINDOWEVENT_CLOSE:
                    // The check comes before m_bEnded is set, so close then quit, or quit then
                    // close, yields a single WindowDestroyed.
                    if (!m_bEnded) out.push_back(RhidInput::Simple(Kind::WindowDestroyed));
                    m_bEnded = true;
                    break;
                default: break;
            }
            break;
        case SDL_QUIT:
            if (!m_bEnded) out.push_back(RhidInput::Simple(Kind::WindowDestroyed));
            m_bEnded = true;
            break;
        default: break;
    }
    return out;
}

// Zeroing the sent size makes the first motion after Start report the window size, and clearing
// m_bEnded lets the new window end once more.
void SdlRhidAdapter::Start(SDL_Window* window) {
    m_pWindow = window;
    m_bEnded = false;
    m_nSentWidth = m_nSentHeight = 0;
}

void SdlRhidAdapter::ReportSize(int32_t width, int32_t height) {
    // Non-positive sizes are never sent, and an unchanged size is not sent again: after 1920x1080
    // was taken, another 1920x1080 returns at once.
    if (width <= 0 || height <= 0 || (width == m_nSentWidth && height == m_nSentHeight)) return;
    // The size is recorded only when Dispatch takes it, so a refused size is tried again on the
    // next motion.
    if (!RHID::Dispatch(RhidInput::Resized(width, height))) return;
    m_nSentWidth = width;
    m_nSentHeight = height;
}

size_t SdlRhidAdapter::Handle(const SDL_Event& event) {
    size_t taken = 0;
    for (const RhidInput& in : Translate(event)) {
        // Clearing the sent size before dispatching means that if this resize is refused, the next
        // motion sends the size again.
        if (in.kind == RhidInput::Kind::WindowResized) {
            m_nSentWidth = m_nSentHeight = 0;
        } else if (in.kind == RhidInput::Kind::Motion && m_pWindow != nullptr) {
            int w = 0, h = 0;
            // The size is queried on every motion, and ReportSize drops it when it is unchanged.
            SDL_GetWindowSize(m_pWindow, &w, &h);
            ReportSize(w, h);
        }
        // Refused events are neither counted nor recorded.
        if (!RHID::Dispatch(in)) continue;
        ++taken;
        if (in.kind == RhidInput::Kind::WindowResized) {
            // A taken resize becomes the sent size; Resized carries the width in x and the height
            // in y, so the next motion does not repeat it.
            m_nSentWidth = in.x;
            m_nSentHeight = in.y;
        }
    }
    return taken;
}
