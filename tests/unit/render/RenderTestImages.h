#pragma once
// Pictures made in the tests: BGRX pixel buffers, their JPEG and LZO forms,
// and pixel checks on composed frames.
#include <turbojpeg.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace rtest {

struct Bgrx {
    uint8_t b, g, r;
};

inline std::vector<uint8_t> Solid(int w, int h, Bgrx c) {
    std::vector<uint8_t> px(size_t(w) * h * 4);
    for (size_t i = 0; i < px.size(); i += 4) {
        px[i] = c.b;
        px[i + 1] = c.g;
        px[i + 2] = c.r;
        px[i + 3] = 0xFF;
    }
    return px;
}

// Left half `a`, right half `b`.
inline std::vector<uint8_t> Halves(int w, int h, Bgrx a, Bgrx b) {
    std::vector<uint8_t> px = Solid(w, h, a);
    for (int y = 0; y < h; ++y)
        for (int x = w / 2; x < w; ++x) {
            uint8_t* p = &px[(size_t(y) * w + x) * 4];
            p[0] = b.b;
            p[1] = b.g;
            p[2] = b.r;
        }
    return px;
}

inline std::vector<uint8_t> Jpeg(const std::vector<uint8_t>& bgrx, int w, int h, int subsamp = TJSAMP_420,
                                 int quality = 90, int flags = 0) {
    tjhandle t = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long len = 0;
    int rc = tjCompress2(t, bgrx.data(), w, w * 4, h, TJPF_BGRX, &out, &len, subsamp, quality, flags);
    std::vector<uint8_t> jpeg;
    if (rc == 0) jpeg.assign(out, out + len);
    tjFree(out);
    tjDestroy(t);
    return jpeg;
}

// Whether the pixel at (x, y) of a BGRX frame with the given width is within tol of c.
inline bool Near(const std::vector<uint8_t>& frame, int width, int x, int y, Bgrx c, int tol = 12) {
    const uint8_t* p = &frame[(size_t(y) * width + x) * 4];
    return std::abs(p[0] - c.b) <= tol && std::abs(p[1] - c.g) <= tol && std::abs(p[2] - c.r) <= tol;
}

constexpr Bgrx kBlack{0, 0, 0};
constexpr Bgrx kRed{0, 0, 255};
constexpr Bgrx kGreen{0, 255, 0};
constexpr Bgrx kBlue{255, 0, 0};
constexpr Bgrx kWhite{255, 255, 255};
constexpr Bgrx kYellow{0, 255, 255};

}  // namespace rtest

#include <string>
namespace rtest {
inline std::string PixelText(const std::vector<uint8_t>& frame, int width, int x, int y) {
    const uint8_t* p = &frame[(size_t(y) * width + x) * 4];
    return "(" + std::to_string(x) + "," + std::to_string(y) + ") b=" + std::to_string(p[0]) +
           " g=" + std::to_string(p[1]) + " r=" + std::to_string(p[2]);
}
}  // namespace rtest
#define EXPECT_PIXEL(frame, width, x, y, colour) \
    EXPECT_TRUE(rtest::Near(frame, width, x, y, colour)) << rtest::PixelText(frame, width, x, y)
