#pragma once
// Receives the remote mouse and keyboard events that the receiver forwards on
// the command connection. Called on the session's dispatcher thread.
#include <cstdint>

class InputSink {
public:
    static constexpr uint16_t kTypeKey = 1;       // EV_KEY: value 1 press, 0 release
    static constexpr uint16_t kTypeAbsolute = 3;  // EV_ABS: code 0 x, 1 y; 0..65536 across the picture
    static constexpr uint16_t kAxisX = 0;
    static constexpr uint16_t kAxisY = 1;
    static constexpr uint8_t kButtonLeft = 0x01;
    static constexpr uint8_t kButtonRight = 0x02;
    static constexpr uint8_t kButtonMiddle = 0x04;

    virtual ~InputSink() = default;
    // report: byte 0 buttons (bit 0 left, 1 right, 2 middle; bit 3 always set),
    // byte 3 signed wheel notches, positive towards the user.
    virtual void OnMouseReport(const uint8_t report[4]) = 0;
    // One input event with the Linux input-event type, code and value.
    virtual void OnInputEvent(uint16_t type, uint16_t code, int32_t value) = 0;
};
