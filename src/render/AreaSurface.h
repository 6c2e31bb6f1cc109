#pragma once
// The source picture of one screen area: 32-bit pixels, bytes B, G, R, X
// (SDL's XRGB8888), rows top first. Decoders write into it at a block's
// rectangle; the compositor reads it. The owner holds Lock() around both.
#include <cstdint>
#include <mutex>
#include <vector>

#include "receiver/render/FrameBufRect.h"

class AreaSurface {
public:
    static constexpr int kBytesPerPixel = 4;

    std::mutex& Lock() { return m_lock; }

    // New size, all black. Returns false (and keeps the old size) when memory is short.
    bool Resize(int width, int height);
    void Clear();

    int Width() const { return m_width; }
    int Height() const { return m_height; }
    int Stride() const { return m_width * kBytesPerPixel; }
    uint8_t* Pixels() { return m_pixels.empty() ? nullptr : m_pixels.data(); }
    const uint8_t* Pixels() const { return m_pixels.empty() ? nullptr : m_pixels.data(); }
    uint8_t* PixelAt(int x, int y) { return m_pixels.data() + size_t(y) * Stride() + size_t(x) * kBytesPerPixel; }

    // True while nothing was drawn since the last Clear/Resize: shown as black.
    bool Blank() const { return m_blank; }
    void MarkDrawn() { m_blank = false; }

    // Where a block at the inclusive rectangle may draw: the rectangle cut to the
    // surface. A rectangle of all zeros means "no limit": the whole surface.
    FrameBufRect ClipOf(int left, int top, int right, int bottom) const;

    // Copies a w x h picture (same pixel format) whose top-left goes to (x, y),
    // keeping only the part inside clip (which must lie in the surface).
    void Blit(const uint8_t* src, int srcStride, int w, int h, int x, int y, const FrameBufRect& clip);

private:
    std::mutex m_lock;
    int m_width = 0;
    int m_height = 0;
    bool m_blank = true;
    std::vector<uint8_t> m_pixels;
};
