#pragma once
// Builds the output frame from the area surfaces: in whole-screen mode the
// whole-screen area fills the frame, in quarter mode each quarter its quarter
// of it; each area is scaled into its screen rectangle keeping its aspect
// ratio, with black bars. An area of exactly its rectangle's size is copied.
#include <array>
#include <cstdint>
#include <vector>

#include "receiver/render/FrameBufRect.h"
#include "render/AreaSurface.h"

class FrameCompositor {
public:
    FrameCompositor() = default;
    FrameCompositor(const FrameCompositor&) = delete;
    FrameCompositor& operator=(const FrameCompositor&) = delete;

    // areas[0] is the whole screen, areas[1..4] the quarters. dst holds
    // frameW x frameH pixels (B, G, R, X) with pitch bytes per row. Takes each
    // area's lock while reading it. Not for concurrent use.
    void Compose(uint8_t* dst, int pitch, int frameW, int frameH, const std::array<AreaSurface*, 5>& areas,
                 bool quarterMode);

    static void FillBlack(uint8_t* dst, int pitch, const FrameBufRect& r);

    // Bilinear scaling of 32-bit pixels: sw x sh (sstride bytes per row) into
    // dw x dh (dstride bytes per row).
    void Scale(const uint8_t* src, int sw, int sh, int sstride, uint8_t* dst, int dw, int dh, int dstride);

private:
    void ComposeArea(uint8_t* dst, int pitch, const FrameBufRect& box, AreaSurface& area);

    // Scaling tables and the row buffer, kept between frames.
    std::vector<int32_t> m_x0;
    std::vector<uint16_t> m_wx;
    std::vector<uint8_t> m_row;
};
