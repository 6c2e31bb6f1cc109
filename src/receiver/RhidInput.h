#pragma once
// One local input event as the window layer hands it to remote input, free of
// any window system: buttons, wheel, pointer position in window pixels, focus,
// window size and end, and keys (as Linux input key codes, or as a PC scan code
// with its extended mark and virtual-key code).
#include <cstdint>

struct RhidInput {
    enum class Kind : uint8_t {
        ButtonDown,
        ButtonUp,
        DoubleClick,
        Wheel,
        Motion,
        FocusGained,
        FocusLost,
        WindowResized,
        WindowDestroyed,
        Key,      // keyCode is a Linux input key code
        ScanKey,  // scanCode/extended/virtualKey as a PC keyboard reports them
    };
    enum Button : uint8_t { Left = 0, Right = 1, Middle = 2 };

    Kind kind = Kind::Motion;
    uint8_t button = Left;
    // Wheel: signed delta, 120 per notch, positive away from the user.
    int32_t wheelDelta = 0;
    // Motion: position in window pixels; WindowResized: the new client width and height.
    int32_t x = 0;
    int32_t y = 0;
    // Key, ScanKey: press (true) or release.
    bool pressed = false;
    uint16_t keyCode = 0;
    uint16_t scanCode = 0;
    bool extended = false;
    uint16_t virtualKey = 0;
    // ScanKey: the pointer lies inside the window (Print Screen is sent at once then).
    bool pointerInWindow = true;

    static RhidInput Button(Kind kind, uint8_t button) {
        RhidInput e;
        e.kind = kind;
        e.button = button;
        return e;
    }
    static RhidInput Wheel(int32_t delta) {
        RhidInput e;
        e.kind = Kind::Wheel;
        e.wheelDelta = delta;
        return e;
    }
    static RhidInput Motion(int32_t x, int32_t y) {
        RhidInput e;
        e.kind = Kind::Motion;
        e.x = x;
        e.y = y;
        return e;
    }
    static RhidInput Resized(int32_t width, int32_t height) {
        RhidInput e;
        e.kind = Kind::WindowResized;
        e.x = width;
        e.y = height;
        return e;
    }
    static RhidInput Simple(Kind kind) {
        RhidInput e;
        e.kind = kind;
        return e;
    }
    static RhidInput Key(uint16_t linuxCode, bool pressed) {
        RhidInput e;
        e.kind = Kind::Key;
        e.keyCode = linuxCode;
        e.pressed = pressed;
        return e;
    }
    static RhidInput ScanKey(uint16_t scan, bool extended, uint16_t virtualKey, bool pressed) {
        RhidInput e;
        e.kind = Kind::ScanKey;
        e.scanCode = scan;
        e.extended = extended;
        e.virtualKey = virtualKey;
        e.pressed = pressed;
        return e;
    }
};
