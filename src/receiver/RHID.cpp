#include "receiver/RHID.h"

#include <cmath>

#include "common/Wire.h"
#include "receiver/render/FrameBuf.h"

namespace {

// The one capture target of the process. Dispatch holds the lock while the
// target handles the event, so a target never goes away under it.
std::recursive_mutex g_targetLock;
RHID* g_target = nullptr;

struct KeyPair {
    uint16_t from;
    uint16_t to;
};

// Scan codes with the extended mark: keypad Enter, right Ctrl, keypad /, right
// Shift, Print Screen, right Alt, Num Lock, the navigation block, the Windows
// and Menu keys.
constexpr KeyPair kExtendedKeys[] = {
    {28, 96},   {29, 97},   {53, 98},   {54, 54},   {55, 99},   {56, 100},  {69, 69},   {71, 102},  {72, 103},
    {73, 104},  {75, 105},  {77, 106},  {79, 107},  {80, 108},  {81, 109},  {82, 110},  {83, 111},  {91, 125},
    {92, 126},  {93, 127},
};

// Virtual-key codes of the media and browser keys, which carry no scan code of their own.
constexpr KeyPair kVirtualKeys[] = {
    {173, 113}, {174, 114}, {175, 115}, {19, 119},  {170, 136}, {180, 155}, {171, 156}, {166, 158},
    {167, 159}, {176, 163}, {179, 164}, {177, 165}, {178, 166}, {181, 171}, {172, 172}, {168, 173},
};

template <size_t N>
uint16_t Lookup(const KeyPair (&table)[N], uint16_t from) {
    for (const KeyPair& p : table)
        if (p.from == from) return p.to;
    return 0;
}

}  // namespace

RHID::RHID() : m_nDisplayOutput(FrameBuf::kDefaultDisplayOutput) { m_mouse[0] = 0; }

RHID::~RHID() { LeaveCaptureTarget(); }

void RHID::LeaveCaptureTarget() {
    std::lock_guard<std::recursive_mutex> g(g_targetLock);
    if (g_target == this) g_target = nullptr;
}

int32_t RHID::StartCapture(int32_t mode) {
    LogAt(GetLog(), LOG_INFO, "StartCapture %d", mode);
    {
        std::lock_guard<std::recursive_mutex> g(m_lock);
        for (uint8_t& b : m_mouse) b = 0;
        m_bActive = true;
    }
    std::lock_guard<std::recursive_mutex> g(g_targetLock);
    g_target = this;
    return SetError(0);
}

void RHID::SetKeyboardLed(int8_t key, bool on) {
    LogAt(GetLog(), LOG_DEBUG, "SetKeyboardLed %d %d", key, on ? 1 : 0);
}

void RHID::StopCapture() { LogAt(GetLog(), LOG_INFO, "StopCapture"); }

void RHID::OnRhidEvent(const std::string&) {}

bool RHID::Dispatch(const RhidInput& in) {
    std::lock_guard<std::recursive_mutex> g(g_targetLock);
    if (g_target == nullptr) return false;
    g_target->Feed(in);
    return true;
}

bool RHID::HasCaptureTarget() {
    std::lock_guard<std::recursive_mutex> g(g_targetLock);
    return g_target != nullptr;
}

uint16_t RHID::ExtendedKeyCode(uint16_t scan) { return Lookup(kExtendedKeys, scan); }

uint16_t RHID::VirtualKeyCode(uint16_t vk) { return Lookup(kVirtualKeys, vk); }

uint16_t RHID::KeyCodeOf(uint16_t scan, bool extended, uint16_t vk) {
    // Scan code 69 without the extended mark is the Pause key.
    uint16_t code = extended ? ExtendedKeyCode(scan) : (scan == 69 ? 119 : scan);
    if (code == 0) code = VirtualKeyCode(vk);
    return code;
}

std::string RHID::InputEvent(uint16_t type, uint16_t code, int32_t value) {
    uint8_t b[kInputEventSize] = {};
    wire::PutLE16(b + 8, type);
    wire::PutLE16(b + 10, code);
    wire::PutLE32(b + 12, static_cast<uint32_t>(value));
    return std::string(reinterpret_cast<const char*>(b), sizeof b);
}

uint8_t RHID::GetButtonState() {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    return m_mouse[0];
}

bool RHID::IsActive() {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    return m_bActive;
}

void RHID::SendMouseReport() {
    OnRhidEvent(std::string(reinterpret_cast<const char*>(m_mouse), kMouseReportSize));
}

void RHID::SendButtonsUp() {
    m_mouse[0] = kReportMark;
    m_mouse[3] = 0;
    SendMouseReport();
}

void RHID::SendReleaseAll() {
    for (uint16_t code : kReleaseAllCodes) SendInput(kEvKey, code, 0);
    SendButtonsUp();
}

void RHID::SendInput(uint16_t type, uint16_t code, int32_t value) { OnRhidEvent(InputEvent(type, code, value)); }

void RHID::Feed(const RhidInput& in) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    using Kind = RhidInput::Kind;
    const uint8_t bit = in.button <= RhidInput::Middle ? static_cast<uint8_t>(1u << in.button) : 0;
    switch (in.kind) {
        case Kind::ButtonDown:
            m_mouse[0] |= bit;
            break;
        case Kind::ButtonUp:
            m_mouse[0] &= static_cast<uint8_t>(~bit);
            break;
        case Kind::DoubleClick:
            // Down, up, down: the sender sees two clicks; the common step sends the last up.
            m_mouse[0] |= bit | kReportMark;
            SendMouseReport();
            m_mouse[0] &= static_cast<uint8_t>(~bit);
            SendMouseReport();
            m_mouse[0] |= bit;
            SendMouseReport();
            m_mouse[0] &= static_cast<uint8_t>(~bit);
            break;
        case Kind::Wheel: {
            const int32_t notches = in.wheelDelta / 120;
            m_mouse[3] = static_cast<uint8_t>(static_cast<int8_t>(-notches));
            break;
        }
        case Kind::Motion:
            OnMotion(in.x, in.y);
            return;
        case Kind::FocusGained:
            m_bActive = true;
            return;
        case Kind::FocusLost:
            SendButtonsUp();
            SendReleaseAll();
            m_bActive = false;
            return;
        case Kind::WindowResized:
            m_nClientWidth = in.x;
            m_nClientHeight = in.y;
            return;
        case Kind::WindowDestroyed:
            SendButtonsUp();
            SendReleaseAll();
            return;
        case Kind::Key:
            OnKey(in.keyCode, in.pressed);
            return;
        case Kind::ScanKey: {
            const uint16_t code = KeyCodeOf(in.scanCode, in.extended, in.virtualKey);
            // The window never sees Print Screen go down; send it at once when
            // the pointer is over the window.
            if (code == kKeyPrintScreen && in.pressed && m_bActive && in.pointerInWindow) {
                SendInput(kEvKey, code, 1);
                return;
            }
            OnKey(code, in.pressed);
            return;
        }
    }
    // The common step of buttons and wheel; the wheel turn is reported once.
    m_mouse[0] |= kReportMark;
    SendMouseReport();
    m_mouse[3] = 0;
}

void RHID::OnKey(uint16_t code, bool pressed) {
    // Keys reach the window only while it has the keyboard; a key without a
    // code has nothing to say to the sender.
    if (!m_bActive || code == 0) return;
    SendInput(kEvKey, code, pressed ? 1 : 0);
}

void RHID::OnMotion(int32_t rawX, int32_t rawY) {
    const int32_t x = static_cast<int16_t>(rawX);
    const int32_t y = static_cast<int16_t>(rawY);
    const float frameW = FrameBuf::GetWidthOfDispOut(m_nDisplayOutput.load());
    const float frameH = FrameBuf::GetHeightOfDispOut(m_nDisplayOutput.load());
    const FrameBufRect r = FrameBuf::GetSenderRect();
    bool inside = false;
    float left = 0, right = 0, top = 0, bottom = 0;
    if (frameW > 0 && frameH > 0 && x >= 0 && y >= 0) {
        // Until the window layer reports its size the window is the frame.
        const float sx = m_nClientWidth > 0 ? m_nClientWidth / frameW : 1.0f;
        const float sy = m_nClientHeight > 0 ? m_nClientHeight / frameH : 1.0f;
        left = r.left * sx;
        right = r.right * sx;
        top = r.top * sy;
        bottom = r.bottom * sy;
        inside = right > left && bottom > top && left <= x && x <= right && top <= y && y <= bottom;
    }
    if (!inside) {
        // Leaving the sender's picture lets go of every button.
        SendButtonsUp();
        return;
    }
    const float fx = (static_cast<float>(x) - left) * static_cast<float>(kAxisMax) / (right - left);
    const float fy = (static_cast<float>(y) - top) * static_cast<float>(kAxisMax) / (bottom - top);
    SendInput(kEvAbs, kAbsX, static_cast<int32_t>(std::trunc(fx)));
    SendInput(kEvAbs, kAbsY, static_cast<int32_t>(std::trunc(fy)));
}
