#pragma once
// Codec 2: LZO1X-compressed raw pixels in the surface's pixel format (32-bit,
// bytes B, G, R, X), rows of the block's width packed one after another. Rows
// the data does not fill are left as they are.
#include <cstdint>
#include <vector>

#include "render/AreaSurface.h"

class LzoDecoder {
public:
    LzoDecoder();
    // 0 on success, negative when the data does not decompress.
    int32_t Decode(const uint8_t* data, uint32_t size, AreaSurface& surface, int left, int top, int right, int bottom);

private:
    std::vector<uint8_t> m_scratch;
};
