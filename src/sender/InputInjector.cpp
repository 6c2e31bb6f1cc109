#include "sender/InputInjector.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <algorithm>

#include "common/ErrorCodes.h"

namespace {
Display* Dpy(void* p) { return static_cast<Display*>(p); }
}  // namespace

InputInjector::~InputInjector() { Close(); }

int32_t InputInjector::Open(const char* display) {
    Close();
    Display* d = XOpenDisplay(display);
    if (d == nullptr) return SetError(zverr::kInitObject, "X display for --inject-input");
    int ev, err, major, minor;
    if (!XTestQueryExtension(d, &ev, &err, &major, &minor)) {
        XCloseDisplay(d);
        return SetError(zverr::kInitObject, "XTest extension");
    }
    m_display = d;
    m_width = DisplayWidth(d, DefaultScreen(d));
    m_height = DisplayHeight(d, DefaultScreen(d));
    m_buttons = 0;
    return SetError(0);
}

void InputInjector::Close() {
    if (m_display != nullptr) {
        XCloseDisplay(Dpy(m_display));
        m_display = nullptr;
    }
}

int InputInjector::ScalePosition(int32_t value, int size) {
    if (size <= 1) return 0;
    int64_t v = std::clamp<int64_t>(value, 0, kAbsoluteRange);
    return static_cast<int>(v * (size - 1) / kAbsoluteRange);
}

void InputInjector::OnMouseReport(const uint8_t report[4]) {
    if (m_display == nullptr) return;
    Display* d = Dpy(m_display);
    // Report bit → X button: left 1, right 3, middle 2.
    static const struct {
        uint8_t bit;
        unsigned button;
    } kMap[] = {{kButtonLeft, 1}, {kButtonRight, 3}, {kButtonMiddle, 2}};
    const uint8_t now = report[0] & 0x07;
    for (const auto& m : kMap)
        if ((now ^ m_buttons) & m.bit) XTestFakeButtonEvent(d, m.button, (now & m.bit) ? True : False, CurrentTime);
    m_buttons = now;
    // Positive wheel values turn towards the user: scroll down (button 5).
    const int wheel = static_cast<int8_t>(report[3]);
    const unsigned button = wheel > 0 ? 5 : 4;
    for (int i = 0; i < (wheel > 0 ? wheel : -wheel); ++i) {
        XTestFakeButtonEvent(d, button, True, CurrentTime);
        XTestFakeButtonEvent(d, button, False, CurrentTime);
    }
    XFlush(d);
}

void InputInjector::OnInputEvent(uint16_t type, uint16_t code, int32_t value) {
    if (m_display == nullptr) return;
    Display* d = Dpy(m_display);
    if (type == kTypeKey) {
        // Repeats (value 2) are left to the X server's own auto-repeat.
        if ((value == 0 || value == 1) && code + 8u <= 255u) XTestFakeKeyEvent(d, code + 8u, value == 1 ? True : False, CurrentTime);
    } else if (type == kTypeAbsolute && (code == kAxisX || code == kAxisY)) {
        if (code == kAxisX)
            m_x = ScalePosition(value, m_width);
        else
            m_y = ScalePosition(value, m_height);
        XTestFakeMotionEvent(d, -1, m_x, m_y, CurrentTime);
    } else {
        return;
    }
    XFlush(d);
}
