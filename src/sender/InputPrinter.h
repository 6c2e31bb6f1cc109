#pragma once
// Prints every remote input event as one line ("input ...") on a stream.
#include <cstdio>

#include "sender/InputSink.h"

class InputPrinter : public InputSink {
public:
    explicit InputPrinter(FILE* out) : m_out(out) {}
    void OnMouseReport(const uint8_t report[4]) override;
    void OnInputEvent(uint16_t type, uint16_t code, int32_t value) override;

private:
    FILE* m_out;
};
