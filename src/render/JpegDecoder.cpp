#include "render/JpegDecoder.h"

#include <turbojpeg.h>

#include <cerrno>
#include <new>

#include "receiver/render/FrameBufLimits.h"

namespace {
// Progressive pictures with absurd scan counts are refused rather than decoded for ages.
constexpr int kFlags = TJFLAG_LIMITSCANS;
}  // namespace

JpegDecoder::JpegDecoder() : m_handle(tjInitDecompress()) {}

JpegDecoder::~JpegDecoder() {
    if (m_handle != nullptr) tjDestroy(m_handle);
}

void JpegDecoder::Renew() {
    // After some failures libjpeg-turbo's handle keeps failing every later
    // picture (a broken Huffman table sticks), so a failed handle is replaced.
    if (m_handle != nullptr) tjDestroy(m_handle);
    m_handle = tjInitDecompress();
}

int32_t JpegDecoder::Decode(const uint8_t* data, uint32_t size, AreaSurface& surface, int left, int top, int right,
                            int bottom) {
    if (m_handle == nullptr) {
        m_lastError = "no decompressor";
        return -ENOMEM;
    }
    int w = 0, h = 0, subsamp = 0, colorspace = 0;
    if (tjDecompressHeader3(m_handle, data, size, &w, &h, &subsamp, &colorspace) != 0) {
        m_lastError = tjGetErrorStr2(m_handle);
        Renew();
        return -EBADMSG;
    }
    if (!FrameBufLimits::SizeAllowed(uint32_t(w), uint32_t(h))) {
        m_lastError = "picture too large";
        return -EFBIG;
    }
    FrameBufRect clip = surface.ClipOf(left, top, right, bottom);
    if (clip.Empty()) return 0;
    int rc;
    if (left + w <= clip.right && top + h <= clip.bottom) {
        // The usual case: the picture fits, so it is decoded in place.
        rc = tjDecompress2(m_handle, data, size, surface.PixelAt(left, top), w, surface.Stride(), h, TJPF_BGRX, kFlags);
    } else {
        size_t need = size_t(w) * size_t(h) * AreaSurface::kBytesPerPixel;
        if (m_scratch.size() < need) {
            try {
                m_scratch.resize(need);
            } catch (const std::bad_alloc&) {
                m_lastError = "out of memory";
                return -ENOMEM;
            }
        }
        rc = tjDecompress2(m_handle, data, size, m_scratch.data(), w, w * AreaSurface::kBytesPerPixel, h, TJPF_BGRX,
                           kFlags);
        surface.Blit(m_scratch.data(), w * AreaSurface::kBytesPerPixel, w, h, left, top, clip);
    }
    surface.MarkDrawn();
    if (rc != 0) {
        m_lastError = tjGetErrorStr2(m_handle);
        Renew();
        return -EBADMSG;
    }
    return 0;
}
