#pragma once
// Codec 7: an H.264 Annex-B byte stream, decoded with FFmpeg. One decoder per
// area, kept across blocks: fragments are collected until the block marked
// last, which completes an access unit; each decoded picture is converted into
// the area surface at the block's left/top, cut to its rectangle.
#include <cstdint>
#include <vector>

#include "render/AreaSurface.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

class H264Decoder {
public:
    H264Decoder();
    ~H264Decoder();
    H264Decoder(const H264Decoder&) = delete;
    H264Decoder& operator=(const H264Decoder&) = delete;

    // True when FFmpeg has an H.264 decoder.
    static bool Available();

    // 0 when the data was taken (a picture may or may not have come out);
    // negative when it is not H.264 or does not decode.
    int32_t Decode(const uint8_t* data, uint32_t size, bool last, AreaSurface& surface, int left, int top, int right,
                   int bottom);
    // Forgets the stream (a new sender starts with its own parameter sets).
    void Reset();

private:
    bool Open();
    int32_t Show(AreaSurface& surface, int left, int top, const FrameBufRect& clip);

    AVCodecContext* m_ctx = nullptr;
    AVFrame* m_frame = nullptr;
    AVPacket* m_packet = nullptr;
    SwsContext* m_sws = nullptr;
    std::vector<uint8_t> m_unit;     // fragments of the access unit being collected (with padding)
    size_t m_unitLen = 0;
};
