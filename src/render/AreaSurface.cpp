/*
 * Holds one area's pixels with their size and a blank flag that lets Clear skip zeroing a buffer
 * that is already zero. ClipOf turns caller coordinates into a clip rectangle, and Blit copies a
 * source block row by row through that clip.
 */
#include "render/AreaSurface.h"

#include <algorithm>
#include <cstring>
#include <new>

bool AreaSurface::Resize(int width, int height) {
    try {
        // The new buffer is built before the swap, so a failed allocation leaves the old pixels
        // and size untouched.
        std::vector<uint8_t> fresh(size_t(width) * size_t(height) * kBytesPerPixel, 0);
        m_pixels.swap(fresh);
    } catch (const std::bad_alloc&) {
        return false;
    }
    m_width = width;
    m_height = height;
    m_blank = true;
    return true;
}

void AreaSurface::Clear() {
    if (!m_blank) std::memset(m_pixels.data(), 0, m_pixels.size());
    m_blank = true;
}

FrameBufRect AreaSurface::ClipOf(int left, int top, int right, int bottom) const {
    FrameBufRect r{0, 0, m_width, m_height};
    // All-zero coordinates select the whole surface.
    if (left == 0 && top == 0 && right == 0 && bottom == 0) return r;
    r.left = std::min(left, m_width);
    r.top = std::min(top, m_height);
    // Right and bottom arrive inclusive and become exclusive; e.g. 0,0,99,49 gives {0,0,100,50},
    // clamped to the surface and never before left or top.
    r.right = std::clamp(right + 1, r.left, m_width);
    r.bottom = std::clamp(bottom + 1, r.top, m_height);
    return r;
}

void AreaSurface::Blit(const uint8_t* src, int srcStride, int w, int h, int x, int y, const FrameBufRect& clip) {
    int x0 = std::max(x, clip.left), y0 = std::max(y, clip.top);
    int x1 = std::min(x + w, clip.right), y1 = std::min(y + h, clip.bottom);
    // Nothing is copied when the block lies wholly outside the clip.
    if (x0 >= x1 || y0 >= y1) return;
    size_t rowBytes = size_t(x1 - x0) * kBytesPerPixel;
    for (int row = y0; row < y1; ++row) {
        const uint8_t* s = src + size_t(row - y) * srcStride + size_t(x0 - x) * kBytesPerPixel;
        std::memcpy(PixelAt(x0, row), s, rowBytes);
    }
}
