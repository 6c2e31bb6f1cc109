// Frame sources that need no display: the test pattern, the image directory,
// and the changed-area search of the screen capture.
#include <gtest/gtest.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "sender/ImageDirSource.h"
#include "sender/JpegEncoder.h"
#include "sender/TestPatternSource.h"
#include "sender/X11Source.h"

namespace fs = std::filesystem;

namespace {

// Decodes a JPEG to RGB; empty on failure.
std::vector<uint8_t> DecodeRgb(const uint8_t* jpeg, size_t size, int& w, int& h) {
    // Reads the header first to get width and height, sizes the buffer to w * h * 3 and decodes
    // into packed RGB. After a successful header read, w and h are set even if decoding then
    // fails, and the handle is released on every path.
    tjhandle t = tjInitDecompress();
    int sub, cs;
    std::vector<uint8_t> rgb;
    if (tjDecompressHeader3(t, jpeg, size, &w, &h, &sub, &cs) == 0) {
        rgb.resize(size_t(w) * h * 3);
        if (tjDecompress2(t, jpeg, size, rgb.data(), w, w * 3, h, TJPF_RGB, 0) != 0) rgb.clear();
    }
    tjDestroy(t);
    return rgb;
}

// An explicit size wins; otherwise a usable hint is taken, and otherwise the size is 1280 x 720,
// which a hint of 9000 x 100 also falls back to.
TEST(TestPatternSource, SizeFromOptionHintOrDefault) {
    struct Case {
        int w, h, hw, hh, wantW, wantH;
    } cases[] = {{640, 360, 1920, 1080, 640, 360}, {0, 0, 1920, 1080, 1920, 1080}, {0, 0, 0, 0, 1280, 720},
                 {0, 0, 9000, 100, 1280, 720}};
    for (const Case& c : cases) {
        TestPatternSource s(0x2060C0, 80);
        ASSERT_EQ(s.Open(c.w, c.h, c.hw, c.hh), 0);
        EXPECT_EQ(s.Width(), c.wantW);
        EXPECT_EQ(s.Height(), c.wantH);
    }
}

TEST(TestPatternSource, FramesShowTheColourAndChange) {
    TestPatternSource s(0xC03010, 90);
    ASSERT_EQ(s.Open(320, 180, 0, 0), 0);
    std::vector<FrameSource::Rect> rects;
    // Each frame is one rectangle covering the whole 320 x 180 frame.
    ASSERT_EQ(s.NextFrame(rects), 0);
    ASSERT_EQ(rects.size(), 1u);
    EXPECT_EQ(rects[0].x, 0);
    EXPECT_EQ(rects[0].width, 320);
    EXPECT_EQ(rects[0].height, 180);
    int w, h;
    std::vector<uint8_t> first = DecodeRgb(rects[0].jpeg, rects[0].size, w, h);
    ASSERT_EQ(first.size(), size_t(320) * 180 * 3);
    // Most of the frame is the chosen colour (JPEG keeps it within a few steps).
    size_t close = 0;
    for (size_t i = 0; i < first.size(); i += 3)
        if (std::abs(first[i] - 0xC0) < 12 && std::abs(first[i + 1] - 0x30) < 12 && std::abs(first[i + 2] - 0x10) < 12)
            ++close;
    EXPECT_GT(close, size_t(320) * 180 * 7 / 10);
    ASSERT_EQ(s.NextFrame(rects), 0);
    std::vector<uint8_t> second = DecodeRgb(rects[0].jpeg, rects[0].size, w, h);
    EXPECT_NE(first, second);  // the bar moved and the counter changed
}

// Each test gets a directory named after the process id, removed afterwards. WriteImage writes a
// solid image through OpenCV, whose colours are in BGR order, so Scalar(0, 0, 255) is red.
class ImageDirSourceTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("kv_images_" + std::to_string(getpid()));
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    void WriteImage(const std::string& name, int w, int h, cv::Scalar bgr) {
        cv::Mat m(h, w, CV_8UC3, bgr);
        ASSERT_TRUE(cv::imwrite((dir / name).string(), m));
    }
    fs::path dir;
};

TEST_F(ImageDirSourceTest, FilesInNameOrderLoopingAndMatchingJpegsUnchanged) {
    WriteImage("b.png", 64, 48, cv::Scalar(0, 0, 255));
    WriteImage("a.JPG", 64, 48, cv::Scalar(255, 0, 0));
    WriteImage("c.jpeg", 128, 96, cv::Scalar(0, 255, 0));  // other size: scaled
    std::ofstream(dir / "notes.txt") << "not a picture";
    // Files are listed in name order, an upper-case .JPG counts, and the text file is left out.
    EXPECT_EQ(ImageDirSource::ListImages(dir.string()),
              (std::vector<std::string>{(dir / "a.JPG").string(), (dir / "b.png").string(),
                                        (dir / "c.jpeg").string()}));

    ImageDirSource s(dir.string(), 90);
    ASSERT_EQ(s.Open(0, 0, 1920, 1080), 0) << s.GetErrorMessage();
    EXPECT_EQ(s.Width(), 64);  // the first file's size, not the hint
    EXPECT_EQ(s.Height(), 48);
    std::ifstream in(dir / "a.JPG", std::ios::binary);
    std::vector<uint8_t> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    std::vector<FrameSource::Rect> rects;
    // Two rounds show that the source returns to the first file after the last. The first file, a
    // JPEG already at the frame size, comes out byte for byte as stored; b.png comes out as a red
    // frame; and c.jpeg, twice the size, comes out scaled to 64 x 48.
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(s.NextFrame(rects), 0);
        ASSERT_EQ(rects.size(), 1u);
        EXPECT_EQ(std::vector<uint8_t>(rects[0].jpeg, rects[0].jpeg + rects[0].size), raw);
        ASSERT_EQ(s.NextFrame(rects), 0);
        int w, h;
        std::vector<uint8_t> rgb = DecodeRgb(rects[0].jpeg, rects[0].size, w, h);
        ASSERT_EQ(w, 64);
        EXPECT_NEAR(rgb[0], 255, 8);  // b.png is red
        EXPECT_NEAR(rgb[2], 0, 8);
        ASSERT_EQ(s.NextFrame(rects), 0);
        DecodeRgb(rects[0].jpeg, rects[0].size, w, h);
        EXPECT_EQ(w, 64);
        EXPECT_EQ(h, 48);
    }
}

TEST_F(ImageDirSourceTest, EmptyOrMissingDirectoryFails) {
    ImageDirSource empty(dir.string(), 80);
    // An empty directory and a missing one give the same result, while a file with an image name
    // but unreadable content gives another.
    EXPECT_EQ(empty.Open(0, 0, 0, 0), -6528325);
    ImageDirSource missing((dir / "nope").string(), 80);
    EXPECT_EQ(missing.Open(0, 0, 0, 0), -6528325);
    std::ofstream(dir / "broken.png") << "garbage";
    ImageDirSource broken(dir.string(), 80);
    EXPECT_EQ(broken.Open(0, 0, 0, 0), -6528206);
}

// One pattern of changed pixels and the rectangles expected from it, in order.
struct AreaCase {
    const char* name;
    std::vector<std::pair<int, int>> changedPixels;
    std::vector<X11Source::Area> want;
};

TEST(X11SourceChangedAreas, TilesMergeIntoRectangles) {
    // With 64-pixel tiles, 200 wide makes 3 full columns and an 8-wide one, and 150 high makes 2
    // full rows and a 22-high one. A pixel at (70, 10) marks tile (1, 0), giving 64, 0, 64, 64.
    // Tiles side by side merge across, a column merges down to 64 + 64 + 22 = 150, and tiles that
    // do not touch stay separate.
    const int W = 200, H = 150, pitch = W * 4;  // 4 x 3 tiles, the last ones partial
    const AreaCase cases[] = {
        {"nothing", {}, {}},
        {"one pixel", {{70, 10}}, {{64, 0, 64, 64}}},
        {"two tiles side by side", {{10, 10}, {70, 10}}, {{0, 0, 128, 64}}},
        {"a column of tiles", {{130, 10}, {130, 70}, {130, 140}}, {{128, 0, 64, 150}}},
        {"partial corner tile", {{199, 149}}, {{192, 128, 8, 22}}},
        {"two separate", {{0, 0}, {199, 149}}, {{0, 0, 64, 64}, {192, 128, 8, 22}}},
    };
    for (const AreaCase& c : cases) {
        std::vector<uint8_t> a(size_t(pitch) * H, 0), b = a;
        // Only byte 1 of the pixel's four bytes differs in the second buffer, so a single
        // differing byte must be enough to mark its tile.
        for (auto [x, y] : c.changedPixels) b[size_t(y) * pitch + size_t(x) * 4 + 1] = 0xFF;
        auto got = X11Source::ChangedAreas(a.data(), b.data(), W, H, pitch);
        ASSERT_EQ(got.size(), c.want.size()) << c.name;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].x, c.want[i].x) << c.name;
            EXPECT_EQ(got[i].y, c.want[i].y) << c.name;
            EXPECT_EQ(got[i].width, c.want[i].width) << c.name;
            EXPECT_EQ(got[i].height, c.want[i].height) << c.name;
        }
    }
}

TEST(X11SourceChangedAreas, ManyRectanglesBecomeTheirBoundingBox) {
    const int W = 64 * 20, H = 64 * 4, pitch = W * 4;
    std::vector<uint8_t> a(size_t(pitch) * H, 0), b = a;
    // A checkerboard of changed tiles: far more rectangles than allowed.
    for (int ty = 0; ty < 4; ++ty)
        for (int tx = (ty % 2); tx < 20; tx += 2) b[size_t(ty * 64 + 1) * pitch + size_t(tx * 64 + 1) * 4] = 1;
    auto got = X11Source::ChangedAreas(a.data(), b.data(), W, H, pitch);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].x, 0);
    EXPECT_EQ(got[0].y, 0);
    EXPECT_EQ(got[0].width, W);
    EXPECT_EQ(got[0].height, H);
}

}  // namespace
