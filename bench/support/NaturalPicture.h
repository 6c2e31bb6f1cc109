#pragma once
// Test pictures for the benchmarks: a 1920 x 1080 frame with the structure of a
// photograph, and its JPEG, so decode figures are not flattered by flat colour.
#include <cstdint>
#include <vector>

namespace bench {

constexpr int kPictureWidth = 1920;
constexpr int kPictureHeight = 1080;

// B, G, R, X pixels, kPictureWidth x kPictureHeight; the same seed gives the same picture.
std::vector<uint8_t> NaturalPicture(unsigned seed);

// The picture as a baseline 4:2:0 JPEG of the given quality.
std::vector<uint8_t> EncodeJpeg(const std::vector<uint8_t>& bgrx, int quality);

}  // namespace bench
