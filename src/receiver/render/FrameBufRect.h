#pragma once
// A rectangle in frame pixels: left and top inclusive, right and bottom exclusive.
#include <cstdint>

struct FrameBufRect {
    int32_t left = 0;
    int32_t top = 0;
    int32_t right = 0;
    int32_t bottom = 0;

    int32_t Width() const { return right - left; }
    int32_t Height() const { return bottom - top; }
    bool Empty() const { return right <= left || bottom <= top; }
    bool operator==(const FrameBufRect&) const = default;

    // The largest rectangle of the aspect ratio srcW:srcH centred in box (the
    // rest of box stays as bars). Empty when a size is 0.
    static FrameBufRect Fit(int32_t srcW, int32_t srcH, const FrameBufRect& box) {
        FrameBufRect r;
        int64_t bw = box.Width(), bh = box.Height();
        if (srcW <= 0 || srcH <= 0 || bw <= 0 || bh <= 0) return r;
        int64_t w = bw, h = bh;
        // Compare srcW/srcH with bw/bh without rounding.
        if (int64_t(srcW) * bh > bw * int64_t(srcH)) {
            h = (bw * srcH + srcW / 2) / srcW;
        } else {
            w = (bh * srcW + srcH / 2) / srcH;
        }
        if (w < 1) w = 1;
        if (h < 1) h = 1;
        r.left = box.left + int32_t((bw - w) / 2);
        r.top = box.top + int32_t((bh - h) / 2);
        r.right = r.left + int32_t(w);
        r.bottom = r.top + int32_t(h);
        return r;
    }

    // Screen rectangle of an area (0x80 or 1 to 4) on a frame of width x height.
    static FrameBufRect OfArea(uint8_t area, int32_t width, int32_t height) {
        int32_t hw = width / 2, hh = height / 2;
        switch (area) {
            case 1: return {0, 0, hw, hh};
            case 2: return {hw, 0, width, hh};
            case 3: return {0, hh, hw, height};
            case 4: return {hw, hh, width, height};
            default: return {0, 0, width, height};
        }
    }
};
