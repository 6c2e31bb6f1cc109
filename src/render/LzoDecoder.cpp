/*
 * Decompresses LZO1X data holding raw 32-bit pixels into a block's inclusive rectangle. Full-width
 * blocks are written directly into the surface; any other block goes through a scratch buffer and
 * is blitted in whole rows, cut to the clip.
 */
#include "render/LzoDecoder.h"

#include <lzo/lzo1x.h>

#include <cerrno>
#include <mutex>
#include <new>

namespace {
std::once_flag g_lzoInit;
}  // namespace

LzoDecoder::LzoDecoder() {
    // The library is initialised once per process, however many decoders are created.
    std::call_once(g_lzoInit, [] { lzo_init(); });
}

int32_t LzoDecoder::Decode(const uint8_t* data, uint32_t size, AreaSurface& surface, int left, int top, int right,
                           int bottom) {
    if (right < left || bottom < top) return -EINVAL;
    // The rectangle is inclusive, so left 0 and right 1919 give a width of 1920.
    const int w = right - left + 1, h = bottom - top + 1;
    const size_t rowBytes = size_t(w) * AreaSurface::kBytesPerPixel;
    FrameBufRect clip = surface.ClipOf(left, top, right, bottom);
    lzo_uint outLen;
    int rc;
    if (left == 0 && w == surface.Width() && top < surface.Height()) {
        // Full-width rows are contiguous in the surface: decompress in place, never
        // past the surface's last row.
        outLen = lzo_uint(surface.Height() - top) * rowBytes;
        // The output is capped at the smaller of the rows left in the surface and the block's
        // height. Example: with a height of 1080, top 1000 and h 200, at most 80 rows are written.
        if (outLen > lzo_uint(h) * rowBytes) outLen = lzo_uint(h) * rowBytes;
        rc = lzo1x_decompress_safe(data, size, surface.PixelAt(0, top), &outLen, nullptr);
    } else {
        size_t need = size_t(h) * rowBytes;
        if (m_scratch.size() < need) {
            try {
                m_scratch.resize(need);
            } catch (const std::bad_alloc&) {
                return -ENOMEM;
            }
        }
        outLen = need;
        rc = lzo1x_decompress_safe(data, size, m_scratch.data(), &outLen, nullptr);
        // When output overruns or input runs short, the rows already produced are still drawn.
        if (rc == LZO_E_OK || rc == LZO_E_OUTPUT_OVERRUN || rc == LZO_E_INPUT_OVERRUN) {
            // Only whole rows are drawn; a trailing partial row is dropped.
            int rows = int(outLen / rowBytes);
            surface.Blit(m_scratch.data(), int(rowBytes), w, rows, left, top, clip);
        }
    }
    // The surface counts as drawn even after a failed decompression, because some rows may have
    // been written.
    surface.MarkDrawn();
    return rc == LZO_E_OK ? 0 : -EBADMSG;
}
