#include "render/FrameCompositor.h"

extern "C" {
#include <libswscale/swscale.h>
}

#include <cstring>
#include <mutex>

FrameCompositor::~FrameCompositor() {
    for (SwsContext*& s : m_sws) {
        sws_freeContext(s);
        s = nullptr;
    }
}

void FrameCompositor::FillBlack(uint8_t* dst, int pitch, const FrameBufRect& r) {
    if (r.Empty()) return;
    size_t bytes = size_t(r.Width()) * AreaSurface::kBytesPerPixel;
    for (int y = r.top; y < r.bottom; ++y)
        std::memset(dst + size_t(y) * pitch + size_t(r.left) * AreaSurface::kBytesPerPixel, 0, bytes);
}

void FrameCompositor::Compose(uint8_t* dst, int pitch, int frameW, int frameH,
                              const std::array<AreaSurface*, 5>& areas, bool quarterMode) {
    if (!quarterMode) {
        ComposeArea(dst, pitch, FrameBufRect::OfArea(0x80, frameW, frameH), *areas[0], 0);
        return;
    }
    for (int q = 1; q <= 4; ++q) ComposeArea(dst, pitch, FrameBufRect::OfArea(uint8_t(q), frameW, frameH), *areas[q], q);
}

void FrameCompositor::ComposeArea(uint8_t* dst, int pitch, const FrameBufRect& box, AreaSurface& area, int index) {
    std::lock_guard<std::mutex> g(area.Lock());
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
        if (rowBytes == size_t(pitch)) {
            std::memcpy(out, src, rowBytes * area.Height());
        } else {
            for (int y = 0; y < area.Height(); ++y) std::memcpy(out + size_t(y) * pitch, src + y * rowBytes, rowBytes);
        }
        return;
    }
    m_sws[index] = sws_getCachedContext(m_sws[index], area.Width(), area.Height(), AV_PIX_FMT_BGR0, fit.Width(),
                                        fit.Height(), AV_PIX_FMT_BGR0, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (m_sws[index] == nullptr) {
        FillBlack(dst, pitch, fit);
        return;
    }
    const uint8_t* srcPlanes[4] = {src, nullptr, nullptr, nullptr};
    int srcStride[4] = {area.Stride(), 0, 0, 0};
    uint8_t* dstPlanes[4] = {out, nullptr, nullptr, nullptr};
    int dstStride[4] = {pitch, 0, 0, 0};
    sws_scale(m_sws[index], srcPlanes, srcStride, 0, area.Height(), dstPlanes, dstStride);
}
