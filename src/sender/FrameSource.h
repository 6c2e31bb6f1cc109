#pragma once
// A source of frames for projection: each frame is a list of JPEG-compressed
// rectangles of the sender's picture (one rectangle for a whole frame).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/ZVErrorHandler.h"

class FrameSource : public ZVErrorHandler {
public:
    struct Rect {
        int x = 0, y = 0, width = 0, height = 0;
        const uint8_t* jpeg = nullptr;  // valid until the next NextFrame
        size_t size = 0;
    };

    // Gets ready. width and height 0 let the source choose: its own size, or
    // the hint (the receiver's screen) when it has none.
    virtual int32_t Open(int width, int height, int hintWidth, int hintHeight) = 0;
    virtual int Width() const = 0;
    virtual int Height() const = 0;
    // The rectangles of the next frame; none when nothing changed.
    virtual int32_t NextFrame(std::vector<Rect>& rects) = 0;
    // One line naming the source for the start message.
    virtual std::string Describe() const = 0;
};
