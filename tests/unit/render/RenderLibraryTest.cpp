// The render library headless: blocks of each codec land in the right area,
// the compositor places and scales areas, broken payloads fail safely.
#include <gtest/gtest.h>
#include <lzo/lzo1x.h>

#include <cstring>
#include <random>

#include "receiver/render/FrameBuf.h"
#include "render/RenderLibrary.h"
#include "RenderTestImages.h"

using namespace rtest;

namespace {

// The composed frame uses the display size set in Options.
constexpr int kFrameW = 640, kFrameH = 480;

class RenderLib : public ::testing::Test {
protected:
    RenderLib() : lib(Options()) {}
    static RenderLibrary::Options Options() {
        RenderLibrary::Options o;
        // Headless means no window: the tests read the compositor's output through ComposedFrame.
        o.headless = true;
        o.displayWidth = kFrameW;
        o.displayHeight = kFrameH;
        return o;
    }
    // A JPEG block covering the whole area surface.
    int32_t ShowJpeg(uint8_t area, const std::vector<uint8_t>& jpeg, int w, int h) {
        // Decode and Render get the same arguments; codec 4 is JPEG. The rectangle's corners are
        // inclusive, hence w-1 and h-1.
        int32_t d = lib.Decode(area, 0, 0, uint16_t(w - 1), uint16_t(h - 1), uint32_t(jpeg.size()), jpeg.data(), true, 4);
        int32_t r = lib.Render(area, 0, 0, uint16_t(w - 1), uint16_t(h - 1), uint32_t(jpeg.size()), jpeg.data(), true, 4);
        // Both paths must report the same result for the same payload.
        EXPECT_EQ(d, r);
        return r;
    }
    RenderLibrary lib;
};

TEST_F(RenderLib, ReportsItsCapabilities) {
    EXPECT_EQ(lib.GetWidthOfDispOut(20), kFrameW);
    EXPECT_EQ(lib.GetHeightOfDispOut(20), kFrameH);
    // Before any Change, the whole-screen area has the frame's width.
    EXPECT_EQ(lib.GetWidth(0x80), kFrameW);
    EXPECT_TRUE(lib.IsLzoSupported());
    EXPECT_EQ(lib.GetRgbBpp(0x80), 32);
    // Here no DMA buffer is given out, even for a 1 MiB request.
    EXPECT_EQ(lib.AllocDecoderDmaBuf(1 << 20), nullptr);
    EXPECT_EQ(lib.Init(16, 20), 0);
    EXPECT_GT(lib.Change(0x80, 800, 600, 12, false, false, 0), 0);
    EXPECT_EQ(lib.GetColorFormat(0x80), 12);
    EXPECT_EQ(lib.GetWidth(0x80), 800);
    // A zero width is refused with a negative result, and the width of 800 set above is kept.
    EXPECT_LT(lib.Change(0x80, 0, 600, 12, false, false, 0), 0);
    EXPECT_EQ(lib.GetWidth(0x80), 800);
}

// A picture in each area shows up in that area's part of the frame only.
TEST_F(RenderLib, JpegLandsInEachArea) {
    struct Case {
        uint8_t area;
        int x0, y0, x1, y1;  // screen rectangle of the area
    };
    // 0x80 is the whole frame. Quarters 1 to 4 run left to right, then top to bottom, and each is
    // 320 x 240 of the 640 x 480 frame.
    const Case cases[] = {{0x80, 0, 0, 640, 480}, {1, 0, 0, 320, 240}, {2, 320, 0, 640, 240},
                          {3, 0, 240, 320, 480},  {4, 320, 240, 640, 480}};
    // Each quarter shows the picture 1:1, and the whole screen shows it scaled 2x.
    const int w = 320, h = 240;  // 4:3 like the frame: no bars anywhere
    std::vector<uint8_t> jpeg = Jpeg(Halves(w, h, kRed, kBlue), w, h);
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.area));
        // Clearing the whole screen also clears the quarters, so the previous case's picture
        // cannot satisfy this case's checks.
        lib.ClearScreen(0x80);
        ASSERT_GT(lib.Change(c.area, w, h, 16, false, false, 0), 0);
        ASSERT_EQ(ShowJpeg(c.area, jpeg, w, h), 0);
        std::vector<uint8_t> f = lib.ComposedFrame();
        // qx is a quarter of the area's width. For quarter 2 (x 320..640), qx = 80, so red is
        // checked at x 400 and blue at x 560, both at row 120.
        int midY = (c.y0 + c.y1) / 2, qx = (c.x1 - c.x0) / 4;
        EXPECT_PIXEL(f, kFrameW, c.x0 + qx, midY, kRed);
        EXPECT_PIXEL(f, kFrameW, c.x1 - qx, midY, kBlue);
        // Outside the area everything is black.
        for (const Case& o : cases) {
            // The whole-screen area overlaps every quarter, so it takes part in no outside-area
            // check.
            if (o.area == 0x80 || c.area == 0x80 || o.area == c.area) continue;
            EXPECT_PIXEL(f, kFrameW, (o.x0 + o.x1) / 2, (o.y0 + o.y1) / 2, kBlack);
        }
    }
}

TEST_F(RenderLib, WholeScreenPictureOfFrameSizeIsCopiedExactly) {
    // Random pixels at quality 95 with 4:4:4 give a picture with no flat regions.
    std::vector<uint8_t> px(size_t(kFrameW) * kFrameH * 4);
    std::mt19937 rng(7);
    for (auto& b : px) b = uint8_t(rng());
    std::vector<uint8_t> jpeg = Jpeg(px, kFrameW, kFrameH, TJSAMP_444, 95);
    ASSERT_EQ(ShowJpeg(0x80, jpeg, kFrameW, kFrameH), 0);
    std::vector<uint8_t> f = lib.ComposedFrame();
    const uint8_t* surface = lib.GetRGBAddress(0x80);
    // Compares the composed frame with the decoded surface rather than the source, so JPEG loss
    // does not matter. Only B, G and R are compared; the fourth byte of each pixel is skipped.
    for (size_t i = 0; i < f.size(); i += 4) ASSERT_EQ(std::memcmp(&f[i], surface + i, 3), 0) << i;
}

// A picture of another aspect ratio is scaled to fit with black bars.
TEST_F(RenderLib, ScalesKeepingAspectWithBars) {
    // 200 x 100 on 640 x 480: 640 x 320 at rows 80..399.
    ASSERT_GT(lib.Change(0x80, 200, 100, 16, false, false, 0), 0);
    ASSERT_EQ(ShowJpeg(0x80, Jpeg(Solid(200, 100, kGreen), 200, 100), 200, 100), 0);
    std::vector<uint8_t> f = lib.ComposedFrame();
    // Rows 40 and 78 are in the top bar. Row 82 and the point (634, 397) are inside the picture's
    // rows 80..399, and row 402 is in the bottom bar.
    EXPECT_PIXEL(f, kFrameW, 320, 40, kBlack);
    EXPECT_PIXEL(f, kFrameW, 320, 78, kBlack);
    EXPECT_PIXEL(f, kFrameW, 5, 82, kGreen);
    EXPECT_PIXEL(f, kFrameW, 634, 397, kGreen);
    EXPECT_PIXEL(f, kFrameW, 320, 402, kBlack);
    // The four values match the placement worked out above: x 0 to 640 and rows 80 up to 400.
    EXPECT_EQ(lib.GetSenderRect(), (FrameBufRect{0, 80, 640, 400}));

    // A tall picture in quarter 4 (320 x 240 at 320, 240): 120 x 240 centred.
    ASSERT_GT(lib.Change(4, 100, 200, 16, false, false, 0), 0);
    // 100 x 200 in 320 x 240 is limited by height: the scale is 1.2, giving 120 x 240. The left
    // offset is (320-120)/2 = 100, so the picture covers frame columns 420..539.
    ASSERT_EQ(ShowJpeg(4, Jpeg(Solid(100, 200, kYellow), 100, 200), 100, 200), 0);
    f = lib.ComposedFrame();
    // Column offset 95 is left of the picture and 230 is right of it. Offsets 105 and 215 are
    // inside it.
    EXPECT_PIXEL(f, kFrameW, 320 + 95, 360, kBlack);
    EXPECT_PIXEL(f, kFrameW, 320 + 105, 245, kYellow);
    EXPECT_PIXEL(f, kFrameW, 320 + 215, 475, kYellow);
    EXPECT_PIXEL(f, kFrameW, 320 + 230, 360, kBlack);
    EXPECT_PIXEL(f, kFrameW, 320, 40, kBlack);  // the whole-screen picture is not shown beside quarters
}

TEST_F(RenderLib, JpegKindsDecode) {
    struct Case {
        const char* name;
        int subsamp;
        int flags;
    };
    // Covers each chroma subsampling plus a progressive JPEG.
    const Case cases[] = {{"420", TJSAMP_420, 0},
                          {"422", TJSAMP_422, 0},
                          {"444", TJSAMP_444, 0},
                          {"grey", TJSAMP_GRAY, 0},
                          {"progressive", TJSAMP_420, TJFLAG_PROGRESSIVE}};
    const int w = 160, h = 120;
    // The 160 x 120 picture is scaled 4x to fill the frame. The checks at x 100 and x 540 stay
    // clear of the blurred edge at x 320.
    ASSERT_GT(lib.Change(0x80, w, h, 16, false, false, 0), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> jpeg = Jpeg(Halves(w, h, kWhite, kBlack), w, h, c.subsamp, 90, c.flags);
        ASSERT_FALSE(jpeg.empty());
        // Without this clear, a failed decode could pass on the previous case's picture.
        lib.ClearScreen(0x80);
        ASSERT_EQ(ShowJpeg(0x80, jpeg, w, h), 0);
        std::vector<uint8_t> f = lib.ComposedFrame();
        EXPECT_PIXEL(f, kFrameW, 100, 240, kWhite);
        EXPECT_PIXEL(f, kFrameW, 540, 240, kBlack);
    }
}

// A block lands at its rectangle and nothing is drawn outside the rectangle or the surface.
TEST_F(RenderLib, BlockRectangleIsPlacedAndClipped) {
    const int w = 320, h = 240;
    ASSERT_GT(lib.Change(0x80, w, h, 16, false, false, 0), 0);
    // A 64 x 64 red tile, reused for all three blocks.
    std::vector<uint8_t> tile = Jpeg(Solid(64, 64, kRed), 64, 64);
    // Inside: at (16, 32).
    ASSERT_EQ(lib.Render(0x80, 16, 32, 79, 95, uint32_t(tile.size()), tile.data(), true, 4), 0);
    // Hanging over the bottom-right corner.
    ASSERT_EQ(lib.Render(0x80, 288, 208, 351, 271, uint32_t(tile.size()), tile.data(), true, 4), 0);
    // A rectangle smaller than the picture cuts it.
    ASSERT_EQ(lib.Render(0x80, 160, 0, 169, 9, uint32_t(tile.size()), tile.data(), true, 4), 0);
    // The area surface is 320 pixels wide and 4 bytes per pixel (BGRX), so pixel (x, y) starts at
    // (y*w+x)*4.
    const uint8_t* s = lib.GetRGBAddress(0x80);
    auto at = [&](int x, int y) { return std::vector<uint8_t>(s + (y * w + x) * 4, s + (y * w + x) * 4 + 4); };
    // Index 2 is the red byte. The first tile fills (16, 32) to (79, 95) inclusive, while columns
    // 15 and 80 stay empty.
    EXPECT_GT(at(16, 32)[2], 200);
    EXPECT_GT(at(79, 95)[2], 200);
    EXPECT_EQ(at(15, 32)[2], 0);
    EXPECT_EQ(at(80, 95)[2], 0);
    // The tile at (288, 208) would reach (351, 271). It is cut at the surface's last pixel (319,
    // 239).
    EXPECT_GT(at(319, 239)[2], 200);
    // The 10 x 10 rectangle from (160, 0) to (169, 9) takes only that much of the tile. Column 170
    // and row 10 stay empty.
    EXPECT_GT(at(169, 9)[2], 200);
    EXPECT_EQ(at(170, 9)[2], 0);
    EXPECT_EQ(at(169, 10)[2], 0);
}

TEST_F(RenderLib, LzoRoundTrip) {
    // lzo_init must succeed before any LZO compress call.
    ASSERT_EQ(lzo_init(), LZO_E_OK);
    const int w = 64, h = 48;
    ASSERT_GT(lib.Change(2, w, h, 24, false, false, 0), 0);
    std::vector<uint8_t> px(size_t(w) * h * 4);
    for (size_t i = 0; i < px.size(); ++i) px[i] = uint8_t(i * 7 + i / 256);
    // The scratch memory that lzo1x_1_compress requires.
    std::vector<uint8_t> wrk(LZO1X_1_MEM_COMPRESS);
    auto compress = [&](const uint8_t* src, size_t n) {
        // n + n/16 + 64 + 3 is LZO1X's worst-case output size for incompressible input.
        std::vector<uint8_t> out(n + n / 16 + 64 + 3);
        lzo_uint len = out.size();
        EXPECT_EQ(lzo1x_1_compress(src, n, out.data(), &len, wrk.data()), LZO_E_OK);
        out.resize(len);
        return out;
    };
    // Whole width: decompressed in place.
    std::vector<uint8_t> full = compress(px.data(), px.size());
    // Codec 2 is LZO. The payload is raw 4-byte pixels that must land in the surface byte for
    // byte.
    ASSERT_EQ(lib.Render(2, 0, 0, w - 1, h - 1, uint32_t(full.size()), full.data(), true, 2), 0);
    EXPECT_EQ(std::memcmp(lib.GetRGBAddress(2), px.data(), px.size()), 0);

    // A 10 x 5 block at (50, 40): goes through the copy and is cut at the right edge.
    lib.ClearScreen(2);
    std::vector<uint8_t> part(10 * 5 * 4);
    for (size_t i = 0; i < part.size(); ++i) part[i] = uint8_t(200 + i % 50);
    std::vector<uint8_t> z = compress(part.data(), part.size());
    // Decode alone, without Render, still writes the block into the surface. The rectangle (50,
    // 40) to (59, 44) is 10 x 5.
    ASSERT_EQ(lib.Decode(2, 50, 40, 59, 44, uint32_t(z.size()), z.data(), true, 2), 0);
    const uint8_t* s = lib.GetRGBAddress(2);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 10; ++x) {
            const uint8_t* got = s + ((40 + y) * w + 50 + x) * 4;
            if (50 + x < w) {
                EXPECT_EQ(std::memcmp(got, &part[(y * 10 + x) * 4], 4), 0) << x << "," << y;
            }
        }
    // The row above the block and the column to its left remain zero after the ClearScreen.
    EXPECT_EQ(s[(39 * w + 50) * 4], 0);
    EXPECT_EQ(s[(40 * w + 49) * 4], 0);
}

TEST_F(RenderLib, BrokenPayloadsFailWithoutDamage) {
    const int w = 96, h = 64;
    ASSERT_GT(lib.Change(0x80, w, h, 16, false, false, 0), 0);
    std::vector<uint8_t> good = Jpeg(Solid(w, h, kGreen), w, h);
    // Keeps only the first half of the JPEG.
    std::vector<uint8_t> truncated(good.begin(), good.begin() + long(good.size() / 2));
    std::vector<uint8_t> noise(4000);
    std::mt19937 rng(3);
    for (auto& b : noise) b = uint8_t(rng());
    std::vector<uint8_t> corrupt = good;
    // Flips every seventh byte from a third of the way in up to just before the last two bytes.
    // This keeps the JPEG end-of-image marker and the first third intact.
    for (size_t i = good.size() / 3; i < good.size() - 2; i += 7) corrupt[i] ^= 0x5A;
    std::vector<uint8_t> h264noise = noise;
    // Starting the noise with 00 00 00 01 makes it begin like an Annex-B H.264 stream. The
    // "without start code" case uses the raw noise.
    h264noise[0] = 0, h264noise[1] = 0, h264noise[2] = 0, h264noise[3] = 1;

    struct Case {
        const char* name;
        int codec;
        const std::vector<uint8_t>* data;
    };
    // Codec 9 matches no decoder, so even a good JPEG must fail with it.
    const Case cases[] = {{"jpeg truncated", 4, &truncated}, {"jpeg noise", 4, &noise},
                          {"jpeg corrupt", 4, &corrupt},     {"lzo noise", 2, &noise},
                          {"lzo truncated jpeg", 2, &truncated}, {"h264 noise", 7, &h264noise},
                          {"h264 without start code", 7, &noise}, {"unknown codec", 9, &good}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The H.264 cases are skipped when FFmpeg has no H.264 decoder.
        if (c.codec == 7 && !lib.IsH264Supported()) continue;
        // Every bad case must give a negative result from both Decode and Render.
        EXPECT_LT(lib.Decode(0x80, 0, 0, w - 1, h - 1, uint32_t(c.data->size()), c.data->data(), true, c.codec), 0);
        EXPECT_LT(lib.Render(0x80, 0, 0, w - 1, h - 1, uint32_t(c.data->size()), c.data->data(), true, c.codec), 0);
    }
    // The area still works afterwards.
    lib.ClearScreen(0x80);
    EXPECT_EQ(ShowJpeg(0x80, good, w, h), 0);
}

TEST_F(RenderLib, RepaintAndClearOfOneQuarter) {
    const int w = 160, h = 120;
    std::vector<uint8_t> jpeg = Jpeg(Solid(w, h, kWhite), w, h);
    // All four quarters show white.
    for (uint8_t q = 1; q <= 4; ++q) {
        ASSERT_GT(lib.Change(q, w, h, 16, false, false, 0), 0);
        ASSERT_EQ(ShowJpeg(q, jpeg, w, h), 0);
    }
    // Only quarter 3 (bottom left) is cleared, so only (160, 360) turns black.
    lib.ClearScreen(3);
    std::vector<uint8_t> f = lib.ComposedFrame();
    EXPECT_PIXEL(f, kFrameW, 160, 120, kWhite);
    EXPECT_PIXEL(f, kFrameW, 480, 120, kWhite);
    EXPECT_PIXEL(f, kFrameW, 160, 360, kBlack);
    EXPECT_PIXEL(f, kFrameW, 480, 360, kWhite);

    // A whole-screen Render with no data returns 0, keeps quarter mode and marks the frame as
    // changed.
    EXPECT_EQ(lib.Render(0x80, 0, 0, 0, 0, 0, nullptr, true, 4), 0);  // repaint: still quarters
    EXPECT_TRUE(lib.QuarterMode());
    EXPECT_TRUE(lib.Changed());
    // Clearing the whole screen also clears the quarters.
    lib.ClearScreen(0x80);
    f = lib.ComposedFrame();
    EXPECT_PIXEL(f, kFrameW, 480, 120, kBlack);
}

// The standby screen's way: Decode with the data, then Render of the rectangle without data.
TEST_F(RenderLib, RenderWithoutDataShowsWhatWasDecoded) {
    // A picture shown in a quarter puts the library in quarter mode.
    ASSERT_EQ(ShowJpeg(1, Jpeg(Solid(kFrameW, kFrameH, kBlue), kFrameW, kFrameH), kFrameW, kFrameH), 0);
    EXPECT_TRUE(lib.QuarterMode());
    std::vector<uint8_t> jpeg = Jpeg(Solid(kFrameW, kFrameH, kRed), kFrameW, kFrameH);
    // Decode fills the whole-screen surface but leaves quarter mode on.
    ASSERT_EQ(lib.Decode(0x80, 0, 0, kFrameW - 1, kFrameH - 1, uint32_t(jpeg.size()), jpeg.data(), true, 4), 0);
    // Render without data then switches to the whole-screen picture decoded above.
    ASSERT_EQ(lib.Render(0x80, 0, 0, kFrameW - 1, kFrameH - 1, 0, nullptr, true, 4), 0);
    EXPECT_FALSE(lib.QuarterMode());
    std::vector<uint8_t> f = lib.ComposedFrame();
    EXPECT_PIXEL(f, kFrameW, 500, 400, kRed);
}

// Through the free functions with the library installed: each thread's area.
TEST_F(RenderLib, FreeFunctionsUseTheCallersArea) {
    // Install routes the FrameBuf free functions to lib. SelectArea picks the calling thread's
    // area for those calls.
    FrameBuf::Install(&lib);
    FrameBuf::SelectArea(4);
    EXPECT_GT(FrameBuf::Change(100, 50, 16, false, false, 0), 0);
    EXPECT_EQ(FrameBuf::GetWidth(), 100);
    FrameBuf::SelectArea(0x80);
    EXPECT_EQ(FrameBuf::GetWidth(), kFrameW);
    // Uninstalls the library so that no later FrameBuf call reaches this test's lib.
    FrameBuf::Install(nullptr);
}

}  // namespace
