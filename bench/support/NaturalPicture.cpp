/*
 * Produces a landscape-like BGRX picture of kPictureWidth x kPictureHeight and compresses such a
 * buffer to JPEG with libjpeg-turbo. All randomness comes from one seeded Mersenne Twister, so a
 * seed reproduces its picture on a given standard library.
 */
#include "NaturalPicture.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <random>

namespace bench {

// A picture with the structure of a photograph: smooth sky-like gradients,
// several octaves of value noise (hills, texture), hard edges and some grain.
std::vector<uint8_t> NaturalPicture(unsigned seed) {
    constexpr int kW = kPictureWidth, kH = kPictureHeight;
    std::mt19937 rng(seed);
    // An (n+1) x (n+1) grid of values in [0, 1); the extra row and column let noise read ix + 1
    // and iy + 1 for coordinates in [0, 1).
    auto lattice = [&](int n) {
        std::vector<float> v(size_t(n + 1) * (n + 1));
        std::uniform_real_distribution<float> d(0.f, 1.f);
        for (auto& x : v) x = d(rng);
        return v;
    };
    struct Octave {
        int n;
        float amp;
        std::vector<float> v;
    };
    std::vector<Octave> oct;
    // Grids of 4, 8, ..., 128 cells with amplitudes 1 down to 1/32; those sum to 1.96875, so the
    // halved sum below stays under 1.
    for (int i = 0, n = 4; i < 6; ++i, n *= 2) oct.push_back({n, 1.f / float(1 << i), lattice(n)});
    auto noise = [&](const Octave& o, float x, float y) {
        float fx = x * o.n, fy = y * o.n;
        int ix = int(fx), iy = int(fy);
        float tx = fx - ix, ty = fy - iy;
        // Smoothstep 3t^2 - 2t^3 blends cells without creases: t = 0.25 becomes 0.15625.
        tx = tx * tx * (3 - 2 * tx);
        ty = ty * ty * (3 - 2 * ty);
        auto at = [&](int a, int b) { return o.v[size_t(b) * (o.n + 1) + a]; };
        float top = at(ix, iy) * (1 - tx) + at(ix + 1, iy) * tx;
        float bot = at(ix, iy + 1) * (1 - tx) + at(ix + 1, iy + 1) * tx;
        return top * (1 - ty) + bot * ty;
    };
    std::normal_distribution<float> grain(0.f, 4.f);
    std::vector<uint8_t> px(size_t(kW) * kH * 4);
    for (int y = 0; y < kH; ++y) {
        for (int x = 0; x < kW; ++x) {
            float u = float(x) / kW, v = float(y) / kH;
            float n = 0;
            for (const Octave& o : oct) n += o.amp * noise(o, u, v);
            n /= 2.f;
            float horizon = 0.45f + 0.12f * noise(oct[1], u, 0.3f);
            float r, g, b;
            if (v < horizon) {  // sky with clouds
                // Clouds appear only where n > 0.35; n = 0.85 gives c = 1, and any channel pushed
                // past 255 is clamped below.
                float c = std::pow(std::max(0.f, n - 0.35f) * 2.f, 1.5f);
                r = 90 + 100 * v + 150 * c;
                g = 140 + 80 * v + 110 * c;
                b = 230 - 30 * v + 25 * c;
            } else {  // land: fields and texture
                float t = noise(oct[4], u * 3, v * 3);
                r = 60 + 90 * n + 40 * t;
                g = 90 + 100 * n + 30 * t;
                b = 30 + 40 * n;
                if (std::fmod(u * 7 + n, 1.f) < 0.04f) r = g = b = 200;  // paths
            }
            // A building with windows: hard edges.
            if (u > 0.62f && u < 0.78f && v > 0.25f && v < horizon + 0.05f) {
                bool window = (int(u * 200) % 4 == 0) || (int(v * 120) % 5 == 0);
                r = g = b = window ? 40 : 170 + 30 * n;
            }
            uint8_t* p = &px[(size_t(y) * kW + x) * 4];
            // Red, green and blue go to bytes 2, 1 and 0, matching TJPF_BGRX; each channel draws
            // its own grain sample.
            p[2] = uint8_t(std::clamp(r + grain(rng), 0.f, 255.f));
            p[1] = uint8_t(std::clamp(g + grain(rng), 0.f, 255.f));
            p[0] = uint8_t(std::clamp(b + grain(rng), 0.f, 255.f));
            p[3] = 255;
        }
    }
    return px;
}

std::vector<uint8_t> EncodeJpeg(const std::vector<uint8_t>& bgrx, int quality) {
    tjhandle t = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long len = 0;
    // With out null and flags 0 libjpeg-turbo allocates the output, which is copied into j and
    // then released with tjFree.
    tjCompress2(t, bgrx.data(), kPictureWidth, kPictureWidth * 4, kPictureHeight, TJPF_BGRX, &out, &len, TJSAMP_420,
                quality, 0);
    std::vector<uint8_t> j(out, out + len);
    tjFree(out);
    tjDestroy(t);
    return j;
}

}  // namespace bench
