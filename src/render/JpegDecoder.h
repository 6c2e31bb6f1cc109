#pragma once
// Codec 4: one JPEG picture (baseline or progressive; 4:2:0, 4:2:2, 4:4:4 or
// grey) decoded with libjpeg-turbo straight into an area surface, its top-left
// at the block's left/top, cut to the block's rectangle and the surface.
#include <cstdint>
#include <string>
#include <vector>

#include "render/AreaSurface.h"

class JpegDecoder {
public:
    JpegDecoder();
    ~JpegDecoder();
    JpegDecoder(const JpegDecoder&) = delete;
    JpegDecoder& operator=(const JpegDecoder&) = delete;

    // 0 when the whole picture was decoded; negative (errno style) when the data
    // is not a JPEG, is corrupt or truncated (what could be decoded may be drawn).
    int32_t Decode(const uint8_t* data, uint32_t size, AreaSurface& surface, int left, int top, int right, int bottom);

    // libjpeg-turbo's text for the last failure.
    const std::string& LastError() const { return m_lastError; }

private:
    void Renew();

    void* m_handle = nullptr;  // tjhandle
    std::vector<uint8_t> m_scratch;
    std::string m_lastError;
};
