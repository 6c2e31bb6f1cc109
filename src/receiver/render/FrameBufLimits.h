#pragma once
// Frame sizes and colour formats every render implementation accepts alike.
#include <cstdint>

struct FrameBufLimits {
    static constexpr uint32_t kMaxSide = 8192;
    // Four 4K frames: bounds the memory a sender can make one area take.
    static constexpr uint64_t kMaxPixels = uint64_t(3840) * 2160 * 4;

    static bool SizeAllowed(uint32_t width, uint32_t height) {
        return width > 0 && height > 0 && width <= kMaxSide && height <= kMaxSide &&
               uint64_t(width) * height <= kMaxPixels;
    }
    // 12, 16 and 24 are kept as asked; anything else becomes 24.
    static int32_t KeptColorFormat(int32_t colorFormat) {
        return (colorFormat == 12 || colorFormat == 16 || colorFormat == 24) ? colorFormat : 24;
    }
};
