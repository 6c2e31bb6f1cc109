/*
 * Tests StandbyScreen, which lays out and draws the standby texts and hands them to the installed
 * frame buffer, along with HostAddresses. Layout gives each text's origin, scaled from a 1024 by
 * 768 reference. Draw paints the texts on a plain or picture canvas, Compose copies or resizes
 * that canvas into an output of the requested size, and EncodeJpeg encodes the output. Show
 * produces a JPEG of the frame size and hands it over as one Decode followed by one Render.
 * Drawing tests compare pixel for pixel against texts placed at hand-computed positions.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "app/HostAddresses.h"
#include "app/StandbyScreen.h"
#include "common/Version.h"
#include "receiver/render/FrameBuf.h"
#include "receiver/render/RecordingFrameBuf.h"

namespace {

// A path that cannot exist, so the screen has no background picture and uses the plain 1024 by 768
// canvas.
const char* kNoFile = "/nonexistent/Kestrova_receiver_bg_win.png";
// The first text line: a fixed prefix followed by the build's version string.
const std::string kVersionLine = std::string("Kestrova Receiver version: ") + KESTROVA_VERSION;

struct Expected {
    std::string text;
    int x, y;
};

// Reference drawn independently of the layout code, at hand-computed spots.
cv::Mat Reference(const cv::Mat& base, const std::vector<Expected>& lines) {
    // Draws on a copy so the base, which may be a test's picture, stays unchanged; font, scale,
    // colour, thickness and line type must match StandbyScreen's, because the comparisons demand
    // zero difference.
    cv::Mat ref = base.clone();
    for (const Expected& e : lines)
        cv::putText(ref, e.text, cv::Point(e.x, e.y), cv::FONT_HERSHEY_COMPLEX, 1.0, cv::Scalar(90, 90, 90), 2,
                    cv::LINE_8);
    return ref;
}

// cv::Mat takes rows first, hence h before w.
cv::Mat Plain(int w, int h) { return cv::Mat(h, w, CV_8UC3, StandbyScreen::kPlainColour); }

// Largest absolute difference over every channel of every pixel; 0 means the images are identical.
double Diff(const cv::Mat& a, const cv::Mat& b) { return cv::norm(a, b, cv::NORM_INF); }

// Pixels of the text colour in the box that starts at a text's baseline origin.
int InkNear(const cv::Mat& img, int x, int y) {
    // A 40 by 28 box reaching 22 pixels above the baseline, clipped to the image so that spots
    // near an edge cannot index outside it.
    cv::Rect box(x, y - 22, 40, 28);
    box &= cv::Rect(0, 0, img.cols, img.rows);
    int n = 0;
    for (int r = box.y; r < box.y + box.height; ++r)
        for (int c = box.x; c < box.x + box.width; ++c)
            if (img.at<cv::Vec3b>(r, c) == cv::Vec3b(90, 90, 90)) ++n;
    return n;
}

class TempFile {
public:
    explicit TempFile(const std::string& suffix) {
        // mkstemp only supplies a unique name; the file is removed again and the suffix appended
        // so that imwrite picks the format from the extension.
        char tmpl[] = "/tmp/kv_standby_XXXXXX";
        int fd = mkstemp(tmpl);
        close(fd);
        unlink(tmpl);
        path = std::string(tmpl) + suffix;
    }
    // Removing a file that was never written just fails quietly.
    ~TempFile() { std::remove(path.c_str()); }
    std::string path;
};

// Installs a recording render library for one test.
class WithRecordingFrameBuf : public ::testing::Test {
protected:
    // Keeps the previously installed frame buffer so TearDown can restore it.
    void SetUp() override { m_previous = FrameBuf::Install(&fb); }
    void TearDown() override {
        // Resets the selected area first, since a test may leave another area chosen, then
        // restores the earlier frame buffer.
        FrameBuf::SelectArea(FrameBuf::kWholeScreen);
        FrameBuf::Install(m_previous);
    }
    // The 1024 by 768 frame matches the plain canvas, so Show needs no resize.
    RecordingFrameBuf fb{1024, 768};

private:
    FrameBufImpl* m_previous = nullptr;
};

TEST(StandbyLayout, DefaultCanvasPositions) {
    struct Case {
        std::vector<std::string> addresses;
        std::vector<Expected> expected;
    };
    // Addresses go at x 570 in rows 26 apart, starting at 515; the hint sits at 560 plus 26 per
    // address, giving 560, 586 and 612.
    const std::vector<Case> cases = {
        {{}, {{kVersionLine, 180, 480}, {"Waiting Connection At:", 180, 515}, {"Press 'ALT+F4' to exit.", 180, 560}}},
        {{"10.0.0.5"},
         {{kVersionLine, 180, 480},
          {"Waiting Connection At:", 180, 515},
          {"10.0.0.5", 570, 515},
          {"Press 'ALT+F4' to exit.", 180, 586}}},
        {{"192.168.1.20", "10.8.0.1"},
         {{kVersionLine, 180, 480},
          {"Waiting Connection At:", 180, 515},
          {"192.168.1.20", 570, 515},
          {"10.8.0.1", 570, 541},
          {"Press 'ALT+F4' to exit.", 180, 612}}},
    };
    for (const Case& c : cases) {
        // An empty login code adds no line.
        auto lines = StandbyScreen::Layout(1024, 768, c.addresses, "");
        ASSERT_EQ(lines.size(), c.expected.size());
        for (size_t i = 0; i < lines.size(); ++i) {
            EXPECT_EQ(lines[i].text, c.expected[i].text);
            EXPECT_EQ(lines[i].origin, cv::Point(c.expected[i].x, c.expected[i].y)) << lines[i].text;
        }
    }
}

TEST(StandbyLayout, ScalesWithTheCanvasTruncating) {
    // 800 x 600: x = 800 * 0.17578125 = 140.625 -> 140, 800 * 0.556640625 = 445.3 -> 445;
    // y = 480*600/768 = 375, 515*600/768 = 402.3 -> 402, 541*600/768 = 422.6 -> 422, 586*600/768 = 457.8 -> 457
    auto lines = StandbyScreen::Layout(800, 600, {"1.2.3.4"}, "");
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].origin, cv::Point(140, 375));
    EXPECT_EQ(lines[1].origin, cv::Point(140, 402));
    EXPECT_EQ(lines[2].origin, cv::Point(445, 402));
    EXPECT_EQ(lines[3].origin, cv::Point(140, 457));
}

TEST(StandbyDraw, WithoutPictureDrawsExactlyTheExpectedTexts) {
    // One screen is drawn repeatedly to check that each redraw starts afresh.
    StandbyScreen screen(kNoFile);
    EXPECT_FALSE(screen.HasBackground());
    struct Case {
        std::vector<std::string> addresses;
        std::vector<Expected> expected;
    };
    const std::vector<Case> cases = {
        {{}, {{kVersionLine, 180, 480}, {"Waiting Connection At:", 180, 515}, {"Press 'ALT+F4' to exit.", 180, 560}}},
        {{"192.168.1.20", "10.8.0.1"},
         {{kVersionLine, 180, 480},
          {"Waiting Connection At:", 180, 515},
          {"192.168.1.20", 570, 515},
          {"10.8.0.1", 570, 541},
          {"Press 'ALT+F4' to exit.", 180, 612}}},
        // back to none: nothing of the earlier addresses remains
        {{}, {{kVersionLine, 180, 480}, {"Waiting Connection At:", 180, 515}, {"Press 'ALT+F4' to exit.", 180, 560}}},
    };
    for (const Case& c : cases) {
        // Draw returns a reference to the screen's own canvas, which each later Draw repaints.
        const cv::Mat& canvas = screen.Draw(c.addresses, "");
        ASSERT_EQ(canvas.size(), cv::Size(1024, 768));
        ASSERT_EQ(canvas.type(), CV_8UC3);
        EXPECT_EQ(Diff(canvas, Reference(Plain(1024, 768), c.expected)), 0.0) << c.addresses.size() << " addresses";
        // Beyond the full-image match, more than 20 text-colour pixels at each origin confirm that
        // ink really sits at the hand-computed spot.
        for (const Expected& e : c.expected) EXPECT_GT(InkNear(canvas, e.x, e.y), 20) << e.text;
    }
    // Nothing drawn where the hint sits with two addresses once there are none.
    EXPECT_EQ(InkNear(screen.Canvas(), 180, 612), 0);
}

TEST(StandbyDraw, LoginCodeGetsALineOfItsOwn) {
    StandbyScreen screen(kNoFile);
    // With a code, a fifth line follows the hint 35 pixels below it: 586 plus 35 gives 621.
    const cv::Mat& canvas = screen.Draw({"10.0.0.5"}, "4711");
    auto lines = StandbyScreen::Layout(1024, 768, {"10.0.0.5"}, "4711");
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[4].text, "Login Code: 4711");
    EXPECT_EQ(lines[4].origin, cv::Point(180, 621));
    EXPECT_EQ(Diff(canvas, Reference(Plain(1024, 768), {{kVersionLine, 180, 480},
                                                         {"Waiting Connection At:", 180, 515},
                                                         {"10.0.0.5", 570, 515},
                                                         {"Press 'ALT+F4' to exit.", 180, 586},
                                                         {"Login Code: 4711", 180, 621}})),
              0.0);
}

TEST(StandbyDraw, PictureSetsTheCanvasAndLiesBeneathTheTexts) {
    TempFile file(".png");
    // Random values from 150 up keep the picture clear of the text colour 90, and PNG is lossless,
    // so the picture reads back exactly.
    cv::Mat picture(600, 800, CV_8UC3);
    cv::randu(picture, cv::Scalar::all(150), cv::Scalar::all(255));
    ASSERT_TRUE(cv::imwrite(file.path, picture));

    StandbyScreen screen(file.path);
    EXPECT_TRUE(screen.HasBackground());
    const cv::Mat& canvas = screen.Draw({"1.2.3.4"}, "");
    // The canvas takes the picture's 800 by 600 size, so the texts land on the scaled spots
    // checked in ScalesWithTheCanvasTruncating.
    ASSERT_EQ(canvas.size(), cv::Size(800, 600));
    EXPECT_EQ(Diff(canvas, Reference(picture, {{kVersionLine, 140, 375},
                                                {"Waiting Connection At:", 140, 402},
                                                {"1.2.3.4", 445, 402},
                                                {"Press 'ALT+F4' to exit.", 140, 457}})),
              0.0);
}

TEST(StandbyDraw, PictureWithAlphaOrGreyIsConvertedNotRejected) {
    for (int type : {CV_8UC4, CV_8UC1, CV_16UC3}) {
        TempFile file(".png");
        // The 16-bit value 200 times 257 is 51400, which reduces to 200 at 8 bits, so every type
        // expects the same grey pixel.
        cv::Mat picture(300, 400, type, cv::Scalar::all(type == CV_16UC3 ? 200 * 257 : 200));
        ASSERT_TRUE(cv::imwrite(file.path, picture));
        StandbyScreen screen(file.path);
        EXPECT_TRUE(screen.HasBackground()) << type;
        const cv::Mat& canvas = screen.Draw({}, "");
        ASSERT_EQ(canvas.size(), cv::Size(400, 300));
        ASSERT_EQ(canvas.type(), CV_8UC3);
        // Pixel 5,5 lies far above the first baseline, 480 times 300 over 768 is 187, so it shows
        // only the background.
        EXPECT_EQ(canvas.at<cv::Vec3b>(5, 5), cv::Vec3b(200, 200, 200)) << type;
    }
}

TEST(StandbyDraw, UnreadablePictureFallsBackToThePlainCanvas) {
    TempFile file(".png");
    FILE* f = std::fopen(file.path.c_str(), "w");
    std::fputs("not a picture", f);
    std::fclose(f);
    StandbyScreen screen(file.path);
    EXPECT_FALSE(screen.HasBackground());
    // A file that exists but cannot be decoded counts as no picture.
    EXPECT_EQ(screen.Draw({}, "").size(), cv::Size(1024, 768));
}

TEST(StandbyCompose, CopiesAtEqualSizeAndResizesOtherwise) {
    StandbyScreen screen(kNoFile);
    // The clone is a snapshot that later calls on the screen cannot change.
    const cv::Mat canvas = screen.Draw({"10.0.0.5"}, "").clone();
    // At equal size Compose copies the canvas exactly.
    EXPECT_EQ(Diff(screen.Compose(1024, 768), canvas), 0.0);

    const cv::Mat& out = screen.Compose(1920, 1080);
    ASSERT_EQ(out.size(), cv::Size(1920, 1080));
    cv::Mat expected;
    // Same linear interpolation, so the resized result must match exactly.
    cv::resize(canvas, expected, cv::Size(1920, 1080), 0, 0, cv::INTER_LINEAR);
    EXPECT_EQ(Diff(out, expected), 0.0);
    EXPECT_EQ(screen.Canvas().size(), cv::Size(1024, 768));  // the canvas keeps its size
}

TEST(StandbyCompose, JpegEncodesAndDecodesBack) {
    StandbyScreen screen(kNoFile);
    screen.Draw({"10.0.0.5"}, "");
    // Compose runs first so that there is an output to encode.
    screen.Compose(1024, 768);
    std::vector<uint8_t> jpeg;
    ASSERT_TRUE(screen.EncodeJpeg(&jpeg));
    ASSERT_GT(jpeg.size(), 4u);
    // FF D8 is the JPEG start-of-image marker.
    EXPECT_EQ(jpeg[0], 0xFF);
    EXPECT_EQ(jpeg[1], 0xD8);
    cv::Mat back = cv::imdecode(jpeg, cv::IMREAD_COLOR);
    ASSERT_EQ(back.size(), cv::Size(1024, 768));
    // Lossy, but close.
    EXPECT_LT(cv::norm(back, screen.Output(), cv::NORM_L1) / back.total(), 6.0);
}

using StandbyShow = WithRecordingFrameBuf;

// Expected Decode and Render arguments: the area from 0,0 to w-1,h-1 inclusive, then the data size
// and whether data was passed, then two values that both calls share.
std::vector<int64_t> BlockArgs(int w, int h, int64_t size, bool data) { return {0, 0, w - 1, h - 1, size, data, 1, 4}; }

TEST_F(StandbyShow, DecodesAndRendersOneJpegOfTheFrameSize) {
    StandbyScreen screen(kNoFile);
    // Show returns a non-negative result on success.
    EXPECT_GE(screen.Show({"10.0.0.5", "10.0.0.6"}, ""), 0);
    auto decodes = fb.CallsOf("Decode");
    auto renders = fb.CallsOf("Render");
    ASSERT_EQ(decodes.size(), 1u);
    ASSERT_EQ(renders.size(), 1u);
    EXPECT_EQ(decodes[0].area, FrameBuf::kWholeScreen);
    EXPECT_EQ(decodes[0].args, BlockArgs(1024, 768, int64_t(decodes[0].data.size()), true));
    EXPECT_EQ(renders[0].args, BlockArgs(1024, 768, 0, false));
    // Decode comes before Render
    auto calls = fb.Calls();
    // di and ri end as the last index of each name, which is enough because each name occurs once.
    size_t di = 0, ri = 0;
    for (size_t i = 0; i < calls.size(); ++i) {
        if (calls[i].name == "Decode") di = i;
        if (calls[i].name == "Render") ri = i;
    }
    EXPECT_LT(di, ri);

    cv::Mat shown = cv::imdecode(decodes[0].data, cv::IMREAD_COLOR);
    ASSERT_EQ(shown.size(), cv::Size(1024, 768));
    cv::Mat expected = Reference(Plain(1024, 768), {{kVersionLine, 180, 480},
                                                    {"Waiting Connection At:", 180, 515},
                                                    {"10.0.0.5", 570, 515},
                                                    {"10.0.0.6", 570, 541},
                                                    {"Press 'ALT+F4' to exit.", 180, 612}});
    // Mean L1 difference per pixel, summed over the three channels, stays under 6 despite JPEG
    // loss.
    EXPECT_LT(cv::norm(shown, expected, cv::NORM_L1) / shown.total(), 6.0);
}

TEST_F(StandbyShow, LargerFrameGetsTheCanvasResized) {
    FrameBuf::SelectArea(FrameBuf::kWholeScreen);
    // Resizes the whole-screen frame to 1920 by 1080; Change returns a positive value on success.
    ASSERT_GT(FrameBuf::Change(1920, 1080, 12, false, false, 0), 0);
    StandbyScreen screen(kNoFile);
    EXPECT_GE(screen.Show({"10.0.0.5"}, ""), 0);
    // The canvas keeps 1024 by 768; only the output follows the frame.
    EXPECT_EQ(screen.Canvas().size(), cv::Size(1024, 768));
    EXPECT_EQ(screen.Output().size(), cv::Size(1920, 1080));
    auto decodes = fb.CallsOf("Decode");
    ASSERT_EQ(decodes.size(), 1u);
    EXPECT_EQ(decodes[0].args, BlockArgs(1920, 1080, int64_t(decodes[0].data.size()), true));
    EXPECT_EQ(fb.CallsOf("Render").at(0).args, BlockArgs(1920, 1080, 0, false));
    cv::Mat shown = cv::imdecode(decodes[0].data, cv::IMREAD_COLOR);
    ASSERT_EQ(shown.size(), cv::Size(1920, 1080));
    cv::Mat expected;
    cv::resize(screen.Canvas(), expected, cv::Size(1920, 1080), 0, 0, cv::INTER_LINEAR);
    EXPECT_LT(cv::norm(shown, expected, cv::NORM_L1) / shown.total(), 6.0);

    // and back to the canvas size: the output follows the frame again
    ASSERT_GT(FrameBuf::Change(1024, 768, 12, false, false, 0), 0);
    EXPECT_GE(screen.Show({"10.0.0.5"}, ""), 0);
    EXPECT_EQ(screen.Output().size(), cv::Size(1024, 768));
}

TEST_F(StandbyShow, DrawsOnTheWholeScreenAndKeepsTheCallersArea) {
    // Area 3 is selected with its own 320 by 240 size; Show still works on the whole 1024-wide
    // screen, as the 1023 right edge shows, and leaves area 3 selected afterwards.
    FrameBuf::SelectArea(3);
    ASSERT_GT(FrameBuf::Change(320, 240, 12, false, false, 0), 0);  // quarter 3 has another size
    StandbyScreen screen(kNoFile);
    EXPECT_GE(screen.Show({}, ""), 0);
    EXPECT_EQ(FrameBuf::SelectedArea(), 3);
    auto decodes = fb.CallsOf("Decode");
    ASSERT_EQ(decodes.size(), 1u);
    EXPECT_EQ(decodes[0].area, FrameBuf::kWholeScreen);
    EXPECT_EQ(decodes[0].args[2], 1023);
    EXPECT_EQ(fb.CallsOf("Render").at(0).area, FrameBuf::kWholeScreen);
}

TEST_F(StandbyShow, FailuresAreReported) {
    StandbyScreen screen(kNoFile);
    fb.SetResult("Decode", -5);
    // Show returns Decode's negative result; once Decode returns 0, Render's failure is returned
    // instead.
    EXPECT_EQ(screen.Show({}, ""), -5);
    fb.SetResult("Decode", 0);
    fb.SetResult("Render", -7);
    EXPECT_EQ(screen.Show({}, ""), -7);
}

TEST_F(StandbyShow, NoFrameSizeHandsNothingOver) {
    FrameBuf::SelectArea(FrameBuf::kWholeScreen);
    // With a zero-sized frame Show fails without calling Decode or Render.
    ASSERT_GT(FrameBuf::Change(0, 0, 12, false, false, 0), 0);
    StandbyScreen screen(kNoFile);
    EXPECT_LT(screen.Show({}, ""), 0);
    EXPECT_EQ(fb.Count("Decode"), 0u);
    EXPECT_EQ(fb.Count("Render"), 0u);
}

TEST(HostAddressesTest, DottedNonLoopbackWithoutDuplicates) {
    auto list = HostAddresses::Ipv4();
    for (size_t i = 0; i < list.size(); ++i) {
        unsigned a, b, c, d;
        char rest;
        // The trailing %c matches only if something follows the fourth number, so exactly 4 means
        // the entry is a bare dotted quad.
        EXPECT_EQ(std::sscanf(list[i].c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &rest), 4) << list[i];
        // No 127.x loopback addresses; the inner loop compares each entry with every earlier one,
        // and an empty list passes.
        EXPECT_NE(a, 127u) << list[i];
        for (size_t j = 0; j < i; ++j) EXPECT_NE(list[i], list[j]);
    }
}

}  // namespace
