// The composed frame written as PNG: read back with zlib and checked pixel by pixel.
#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <iterator>

#include "common/Wire.h"
#include "render/PngWriter.h"
#include "render/RenderLibrary.h"
#include "RenderTestImages.h"

using namespace rtest;

namespace {

// Decoded picture: width and height come from the IHDR chunk, and rgb packs three bytes per pixel,
// row after row from the top, with each row's leading filter byte dropped.
struct Png {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgb;  // filter bytes removed
};

// Reads what PngWriter writes: 8-bit RGB, unfiltered rows.
Png ReadPng(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::vector<uint8_t> b((std::istreambuf_iterator<char>(f)), {});
    Png png;
    static const uint8_t sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    // A file without the eight-byte signature yields a Png of width and height 0, so the size
    // assertions in the test fail rather than anything further being read.
    if (b.size() < 8 || memcmp(b.data(), sig, 8) != 0) return png;
    std::vector<uint8_t> z;
    // Each chunk is a 4-byte big-endian length, a 4-byte type, the data and a 4-byte CRC, so a
    // chunk needs at least 12 bytes and the next one starts 12 + len further on.
    for (size_t p = 8; p + 12 <= b.size();) {
        uint32_t len = wire::GetBE32(&b[p]);
        std::string type(b.begin() + long(p) + 4, b.begin() + long(p) + 8);
        const uint8_t* d = &b[p + 8];
        // The CRC covers the type and the data but not the length; zlib's crc32 is chained over
        // both, starting from 0.
        uint32_t crc = uint32_t(crc32(crc32(0, &b[p + 4], 4), d, len));
        EXPECT_EQ(crc, wire::GetBE32(d + len)) << type;
        if (type == "IHDR") {
            png.width = wire::GetBE32(d);
            png.height = wire::GetBE32(d + 4);
            EXPECT_EQ(d[8], 8);
            EXPECT_EQ(d[9], 2);
        } else if (type == "IDAT") {
            // The image data may be split over several IDAT chunks, and only their concatenation
            // forms one zlib stream.
            z.insert(z.end(), d, d + len);
        }
        p += 12 + len;
    }
    // Each row is one filter byte plus three bytes per pixel: for 200 x 100 that is 601 * 100 =
    // 60100 bytes.
    std::vector<uint8_t> raw(size_t(png.width * 3 + 1) * png.height);
    uLongf rawLen = raw.size();
    EXPECT_EQ(uncompress(raw.data(), &rawLen, z.data(), uLong(z.size())), Z_OK);
    for (uint32_t y = 0; y < png.height; ++y) {
        // Filter type 0 means the row bytes are the pixels themselves, so they can be copied
        // without unfiltering.
        EXPECT_EQ(raw[y * (png.width * 3 + 1)], 0);
        png.rgb.insert(png.rgb.end(), raw.begin() + long(y * (png.width * 3 + 1) + 1),
                       raw.begin() + long((y + 1) * (png.width * 3 + 1)));
    }
    return png;
}

TEST(Snapshot, WritesTheComposedFrameAsPng) {
    RenderLibrary::Options o;
    o.displayWidth = 200;
    o.displayHeight = 100;
    RenderLibrary lib(o);
    ASSERT_GT(lib.Change(2, 100, 50, 16, false, false, 0), 0);
    std::vector<uint8_t> jpeg = Jpeg(Halves(100, 50, kRed, kBlue), 100, 50, TJSAMP_444, 95);
    // 99 and 49 are the inclusive right and bottom edges, so the JPEG covers its whole 100 x 50
    // area.
    ASSERT_EQ(lib.Render(2, 0, 0, 99, 49, uint32_t(jpeg.size()), jpeg.data(), true, 4), 0);

    std::string path = ::testing::TempDir() + "kv_snapshot_" + std::to_string(getpid()) + ".png";
    ASSERT_EQ(lib.WriteSnapshot(path), 0);
    Png png = ReadPng(path);
    // The file is removed before any ASSERT, because a failed ASSERT returns from the test early.
    unlink(path.c_str());
    ASSERT_EQ(png.width, 200u);
    ASSERT_EQ(png.height, 100u);
    // The index is (y * 200 + x) * 3; for (120, 25) that is 15360.
    auto rgb = [&](int x, int y) { return &png.rgb[size_t(y * 200 + x) * 3]; };
    // Quarter 2 is the top-right 100 x 50: red then blue; the rest is black.
    EXPECT_GT(rgb(120, 25)[0], 230);
    EXPECT_LT(rgb(120, 25)[2], 25);
    EXPECT_GT(rgb(180, 25)[2], 230);
    // Points (50, 25) and (150, 75) lie in other quarters and must be exactly black, unlike the
    // red and blue checks, which leave room for JPEG error.
    EXPECT_EQ(rgb(50, 25)[0], 0);
    EXPECT_EQ(rgb(150, 75)[2], 0);

    EXPECT_LT(lib.WriteSnapshot("/nonexistent-dir/x.png"), 0);
}

}  // namespace
