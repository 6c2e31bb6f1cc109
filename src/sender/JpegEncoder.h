#pragma once
// JPEG compression of pixel rectangles (libjpeg-turbo), into a buffer that is
// kept between calls so a frame costs no allocation.
#include <cstdint>
#include <vector>

#include "common/ZVErrorHandler.h"

class JpegEncoder : public ZVErrorHandler {
public:
    enum class Pixels { RGB, BGR, BGRX };

    JpegEncoder();
    ~JpegEncoder() override;

    // Compresses width x height pixels starting at pixels (pitch bytes per
    // row) with quality 1..100 into out. Returns the JPEG size or an error code.
    int32_t Encode(const uint8_t* pixels, int width, int pitch, int height, Pixels format, int quality,
                   std::vector<uint8_t>& out);

private:
    void* m_handle = nullptr;
};
