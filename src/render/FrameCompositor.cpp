/*
 * Builds the output frame by placing each area surface into its screen box. A blank area becomes a
 * black box. An area whose fitted rectangle has exactly its own size is copied row by row, and any
 * other area is scaled bilinearly by Scale. Compose picks the boxes, and ComposeArea holds the
 * area's lock for the whole read. Scale reuses member tables and a row buffer, so one compositor
 * must not run twice at once.
 */
#include "render/FrameCompositor.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace {
// Source position of destination pixel i (centres aligned), 8 fraction bits.
int32_t SourcePos(int i, int srcLen, int dstLen) {
    // Maps the centre of destination pixel i back into the source in 1/256 steps, then subtracts
    // half a source pixel so the integer part is the left tap. Example with srcLen 100 and dstLen
    // 200: i = 1 gives 3*100*256/400 - 128 = 64, so source pixel 0 with a quarter weight on pixel
    // 1; i = 0 gives -64, which is clamped to 0.
    int64_t p = ((2 * int64_t(i) + 1) * srcLen * 256) / (2 * int64_t(dstLen)) - 128;
    // The clamp keeps the left tap inside the row. At the top end the fraction is 0, but Scale
    // still reads the right tap, so the row buffer must carry padding.
    return int32_t(std::clamp<int64_t>(p, 0, int64_t(srcLen - 1) * 256));
}
}  // namespace

void FrameCompositor::Scale(const uint8_t* src, int sw, int sh, int sstride, uint8_t* dst, int dw, int dh,
                            int dstride) {
    // The tables only grow, so a smaller later frame reuses them without reallocating.
    if (m_x0.size() < size_t(dw)) {
        m_x0.resize(dw);
        m_wx.resize(dw);
    }
    // Four spare bytes after the row hold a copy of the last pixel, so the right tap of the last
    // column stays inside the buffer.
    if (m_row.size() < size_t(sw) * 4 + 4) m_row.resize(size_t(sw) * 4 + 4);
    for (int x = 0; x < dw; ++x) {
        int32_t p = SourcePos(x, sw, dw);
        // Byte offset of the left tap within the row buffer, plus its 0..255 weight toward the
        // right tap.
        m_x0[x] = (p >> 8) * 4;
        m_wx[x] = uint16_t(p & 0xFF);
    }
    const size_t rowBytes = size_t(sw) * 4;
    uint8_t* row = m_row.data();
    for (int y = 0; y < dh; ++y) {
        int32_t p = SourcePos(y, sh, dh);
        int y0 = p >> 8;
        unsigned wy = unsigned(p & 0xFF);
        const uint8_t* r0 = src + size_t(y0) * sstride;
        // At the bottom edge the lower tap repeats the last row instead of reading past the
        // picture.
        const uint8_t* r1 = src + size_t(std::min(y0 + 1, sh - 1)) * sstride;
        // Vertical pass over whole rows (vectorises), then two taps across.
        if (wy == 0) {
            // When the position falls exactly on a source row, no blending is needed.
            std::memcpy(row, r0, rowBytes);
        } else {
            const unsigned a = 256 - wy;
            // The two weights sum to 256, so shifting right by 8 keeps every channel within
            // 0..255.
            for (size_t i = 0; i < rowBytes; ++i) row[i] = uint8_t((r0[i] * a + r1[i] * wy) >> 8);
        }
        std::memcpy(row + rowBytes, row + rowBytes - 4, 4);  // the last pixel's right neighbour is itself
        uint8_t* out = dst + size_t(y) * dstride;
        for (int x = 0; x < dw; ++x) {
            const uint8_t* s0 = row + m_x0[x];
            const unsigned b = m_wx[x], a = 256 - b;
            out[0] = uint8_t((s0[0] * a + s0[4] * b) >> 8);
            out[1] = uint8_t((s0[1] * a + s0[5] * b) >> 8);
            out[2] = uint8_t((s0[2] * a + s0[6] * b) >> 8);
            // The fourth byte is not blended; it is always written as 0xFF.
            out[3] = 0xFF;
            out += 4;
        }
    }
}

void FrameCompositor::FillBlack(uint8_t* dst, int pitch, const FrameBufRect& r) {
    // The bar rectangles passed in are often empty, because the picture touches the box edge;
    // right and bottom are exclusive.
    if (r.Empty()) return;
    size_t bytes = size_t(r.Width()) * AreaSurface::kBytesPerPixel;
    for (int y = r.top; y < r.bottom; ++y)
        std::memset(dst + size_t(y) * pitch + size_t(r.left) * AreaSurface::kBytesPerPixel, 0, bytes);
}

void FrameCompositor::Compose(uint8_t* dst, int pitch, int frameW, int frameH,
                              const std::array<AreaSurface*, 5>& areas, bool quarterMode) {
    if (!quarterMode) {
        ComposeArea(dst, pitch, FrameBufRect::OfArea(0x80, frameW, frameH), *areas[0]);
        return;
    }
    for (int q = 1; q <= 4; ++q) ComposeArea(dst, pitch, FrameBufRect::OfArea(uint8_t(q), frameW, frameH), *areas[q]);
}

void FrameCompositor::ComposeArea(uint8_t* dst, int pitch, const FrameBufRect& box, AreaSurface& area) {
    std::lock_guard<std::mutex> g(area.Lock());
    // For a blank area the fit is left empty, so the whole box is painted black and the stale
    // pixels are never read.
    FrameBufRect fit = area.Blank() ? FrameBufRect{} : FrameBufRect::Fit(area.Width(), area.Height(), box);
    if (fit.Empty()) {
        FillBlack(dst, pitch, box);
        return;
    }
    // Bars: above, below, left and right of the picture.
    FillBlack(dst, pitch, {box.left, box.top, box.right, fit.top});
    FillBlack(dst, pitch, {box.left, fit.bottom, box.right, box.bottom});
    FillBlack(dst, pitch, {box.left, fit.top, fit.left, fit.bottom});
    FillBlack(dst, pitch, {fit.right, fit.top, box.right, fit.bottom});

    uint8_t* out = dst + size_t(fit.top) * pitch + size_t(fit.left) * AreaSurface::kBytesPerPixel;
    const uint8_t* src = area.Pixels();
    if (fit.Width() == area.Width() && fit.Height() == area.Height()) {
        const size_t rowBytes = size_t(area.Stride());
        // When source and destination rows have the same length, the rows are contiguous in both,
        // so one memcpy moves the whole picture.
        if (rowBytes == size_t(pitch)) {
            std::memcpy(out, src, rowBytes * area.Height());
        } else {
            for (int y = 0; y < area.Height(); ++y) std::memcpy(out + size_t(y) * pitch, src + y * rowBytes, rowBytes);
        }
        return;
    }
    Scale(src, area.Width(), area.Height(), area.Stride(), out, fit.Width(), fit.Height(), pitch);
}
