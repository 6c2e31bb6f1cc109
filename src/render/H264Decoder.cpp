/*
 * Decodes an H.264 byte stream for one area with libavcodec, then converts each decoded picture
 * into the area surface with libswscale. Decode appends fragments to m_unit until a block marked
 * last arrives, then sends that whole unit as one packet and drains every frame it yields into
 * Show. The codec context is opened lazily on first use and freed by Reset, and Reset also drops
 * any fragments collected so far. Every entry point is called with the area surface's lock held by
 * the caller.
 */
#include "render/H264Decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "receiver/render/FrameBufLimits.h"

namespace {
// An access unit larger than this is refused rather than collected.
constexpr size_t kMaxUnit = 32u << 20;

// Looks for a 00 00 01 start code anywhere in the unit; input shorter than three bytes never has
// one.
bool HasStartCode(const uint8_t* p, size_t n) {
    for (size_t i = 0; i + 2 < n; ++i)
        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) return true;
    return false;
}
}  // namespace

H264Decoder::H264Decoder() = default;

H264Decoder::~H264Decoder() {
    // The libav free functions take a pointer to the pointer and set it to null, so calling Reset
    // twice is harmless.
    Reset();
}

bool H264Decoder::Available() { return avcodec_find_decoder(AV_CODEC_ID_H264) != nullptr; }

void H264Decoder::Reset() {
    avcodec_free_context(&m_ctx);
    av_frame_free(&m_frame);
    av_packet_free(&m_packet);
    sws_freeContext(m_sws);
    m_sws = nullptr;
    // The buffer keeps its capacity, so the next stream does not need to reallocate.
    m_unitLen = 0;
}

bool H264Decoder::Open() {
    // The context is opened once and kept, so repeated calls cost nothing until Reset frees it.
    if (m_ctx != nullptr) return true;
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (codec == nullptr) return false;
    m_ctx = avcodec_alloc_context3(codec);
    m_frame = av_frame_alloc();
    m_packet = av_packet_alloc();
    if (m_ctx == nullptr || m_frame == nullptr || m_packet == nullptr) {
        Reset();
        return false;
    }
    // Pictures are shown as soon as they are decoded, and a broken stream is
    // reported instead of being concealed.
    m_ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    m_ctx->err_recognition |= AV_EF_EXPLODE | AV_EF_BITSTREAM | AV_EF_BUFFER;
    // A single thread keeps the decoder from holding frames back for frame threading, so each
    // unit's pictures come out in the same call.
    m_ctx->thread_count = 1;
    if (avcodec_open2(m_ctx, codec, nullptr) < 0) {
        Reset();
        return false;
    }
    return true;
}

int32_t H264Decoder::Decode(const uint8_t* data, uint32_t size, bool last, AreaSurface& surface, int left, int top,
                            int right, int bottom) {
    if (!Open()) return -ENOTSUP;
    // A unit that would pass 32 MiB is dropped entirely; the fragments collected so far are
    // discarded as well.
    if (m_unitLen + size > kMaxUnit) {
        m_unitLen = 0;
        return -EFBIG;
    }
    size_t need = m_unitLen + size + AV_INPUT_BUFFER_PADDING_SIZE;
    if (m_unit.size() < need) {
        try {
            // The buffer grows by half again beyond the need, so a unit that arrives in many
            // fragments does not reallocate on each one.
            m_unit.resize(need + need / 2);
        } catch (const std::bad_alloc&) {
            m_unitLen = 0;
            return -ENOMEM;
        }
    }
    std::memcpy(m_unit.data() + m_unitLen, data, size);
    m_unitLen += size;
    if (!last) return 0;

    size_t len = m_unitLen;
    m_unitLen = 0;
    // libavcodec requires zeroed padding bytes after the packet data, and space for them was
    // reserved when the buffer was sized.
    std::memset(m_unit.data() + len, 0, AV_INPUT_BUFFER_PADDING_SIZE);
    // Data with no start code is refused before it reaches the decoder.
    if (!HasStartCode(m_unit.data(), len)) return -EBADMSG;

    av_packet_unref(m_packet);
    m_packet->data = m_unit.data();
    m_packet->size = int(len);
    int rc = avcodec_send_packet(m_ctx, m_packet);
    // The packet is left pointing at nothing, because m_unit may be reallocated by the next call.
    m_packet->data = nullptr;
    m_packet->size = 0;
    // EAGAIN means the decoder still holds output; the receive loop below drains it.
    if (rc < 0 && rc != AVERROR(EAGAIN)) {
        // The decoder may be left in a state it cannot continue from.
        avcodec_flush_buffers(m_ctx);
        return -EBADMSG;
    }
    FrameBufRect clip = surface.ClipOf(left, top, right, bottom);
    int32_t result = 0;
    for (;;) {
        rc = avcodec_receive_frame(m_ctx, m_frame);
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) break;
        if (rc < 0) {
            result = -EBADMSG;
            break;
        }
        // A frame flagged as damaged is still shown, but the call then reports -EBADMSG.
        if (m_frame->decode_error_flags != 0 || (m_frame->flags & AV_FRAME_FLAG_CORRUPT)) result = -EBADMSG;
        int32_t shown = Show(surface, left, top, clip);
        if (shown < 0) result = shown;
        av_frame_unref(m_frame);
    }
    return result;
}

int32_t H264Decoder::Show(AreaSurface& surface, int left, int top, const FrameBufRect& clip) {
    const int w = m_frame->width, h = m_frame->height;
    if (w <= 0 || h <= 0 || !FrameBufLimits::SizeAllowed(uint32_t(w), uint32_t(h))) return -EBADMSG;
    if (clip.Empty() || left >= clip.right || top >= clip.bottom) return 0;
    // Only the part that lands inside the clip is converted: the picture's
    // top-left goes to (left, top), so the cut is at its right and bottom.
    const int cw = std::min(w, clip.right - left), ch = std::min(h, clip.bottom - top);
    if (left < clip.left || top < clip.top) return 0;
    // Source and destination sizes are equal, so this call only converts the pixel format into the
    // surface's B, G, R, X layout. The cached context is reused while the frame's size and format
    // stay the same.
    m_sws = sws_getCachedContext(m_sws, cw, ch, AVPixelFormat(m_frame->format), cw, ch, AV_PIX_FMT_BGR0,
                                 SWS_POINT, nullptr, nullptr, nullptr);
    if (m_sws == nullptr) return -ENOTSUP;
    uint8_t* dst[4] = {surface.PixelAt(left, top), nullptr, nullptr, nullptr};
    int dstStride[4] = {surface.Stride(), 0, 0, 0};
    // Converting ch source rows fills ch surface rows, starting at the block's top-left.
    sws_scale(m_sws, m_frame->data, m_frame->linesize, 0, ch, dst, dstStride);
    surface.MarkDrawn();
    return 0;
}
