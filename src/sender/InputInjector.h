#pragma once
// Replays remote input into the local X session through XTest: buttons and
// wheel of the mouse report, key presses (Linux key code + 8 is the X key
// code of the evdev keymap) and the absolute pointer position scaled to the
// screen.
#include <cstdint>
#include <string>

#include "common/ZVErrorHandler.h"
#include "sender/InputSink.h"

class InputInjector : public InputSink, public ZVErrorHandler {
public:
    static constexpr int kAbsoluteRange = 65536;

    InputInjector() = default;
    ~InputInjector() override;

    // Opens its own connection to the X display (nullptr: $DISPLAY) and checks XTest.
    int32_t Open(const char* display = nullptr);
    void Close();

    void OnMouseReport(const uint8_t report[4]) override;
    void OnInputEvent(uint16_t type, uint16_t code, int32_t value) override;

    // Screen pixel for an absolute position 0..65536 across size pixels.
    static int ScalePosition(int32_t value, int size);

private:
    void* m_display = nullptr;  // Display*
    int m_width = 0, m_height = 0;
    uint8_t m_buttons = 0;
    int m_x = 0, m_y = 0;
};
