#pragma once
// Writes a 32-bit B, G, R, X picture as an 8-bit RGB PNG (zlib, fast level).
#include <cstdint>
#include <string>
#include <vector>

class PngWriter {
public:
    // The whole PNG file in memory; empty on failure.
    static std::vector<uint8_t> Encode(const uint8_t* bgrx, int width, int height, int pitch);
    // Writes the file through a temporary name and a rename, so a reader never
    // sees half a picture. 0 or a negated errno.
    static int Write(const std::string& path, const uint8_t* bgrx, int width, int height, int pitch);
};
