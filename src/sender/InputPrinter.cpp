#include "sender/InputPrinter.h"

#include <string>

void InputPrinter::OnMouseReport(const uint8_t report[4]) {
    std::string buttons;
    if (report[0] & kButtonLeft) buttons += "left,";
    if (report[0] & kButtonRight) buttons += "right,";
    if (report[0] & kButtonMiddle) buttons += "middle,";
    if (buttons.empty())
        buttons = "none";
    else
        buttons.pop_back();
    std::fprintf(m_out, "input mouse buttons=%s wheel=%d\n", buttons.c_str(), static_cast<int8_t>(report[3]));
    std::fflush(m_out);
}

void InputPrinter::OnInputEvent(uint16_t type, uint16_t code, int32_t value) {
    if (type == kTypeKey)
        std::fprintf(m_out, "input key code=%u %s\n", code, value == 0 ? "release" : value == 1 ? "press" : "repeat");
    else if (type == kTypeAbsolute && (code == kAxisX || code == kAxisY))
        std::fprintf(m_out, "input pointer %c=%d\n", code == kAxisX ? 'x' : 'y', value);
    else
        std::fprintf(m_out, "input event type=%u code=%u value=%d\n", type, code, value);
    std::fflush(m_out);
}
