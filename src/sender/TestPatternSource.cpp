/*
 * Draws a synthetic RGB frame for each call to NextFrame and encodes the whole buffer as one JPEG.
 * Open fixes the frame size, allocates 3 bytes per pixel and restarts the frame counter. Draw
 * paints the background, a complementary bar whose position follows the frame number, and the
 * number itself as seven-segment digits, all through FillRect. The single rectangle returned
 * points into m_jpeg, which the next encode overwrites.
 */
#include "sender/TestPatternSource.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

// An explicit size wins. Otherwise a hint is used only when both sides are from 16 to 8192, else
// 1280x720.
int32_t TestPatternSource::Open(int width, int height, int hintWidth, int hintHeight) {
    if (width > 0 && height > 0) {
        m_width = width;
        m_height = height;
    } else if (hintWidth >= 16 && hintHeight >= 16 && hintWidth <= 8192 && hintHeight <= 8192) {
        m_width = hintWidth;
        m_height = hintHeight;
    } else {
        m_width = kDefaultWidth;
        m_height = kDefaultHeight;
    }
    m_pixels.assign(static_cast<size_t>(m_width) * m_height * 3, 0);
    m_frame = 0;
    return SetError(0);
}

std::string TestPatternSource::Describe() const {
    char t[96];
    std::snprintf(t, sizeof t, "test pattern %dx%d colour %06X", m_width, m_height, m_rgb & 0xFFFFFFu);
    return t;
}

// Clips to the frame, so a rectangle at x = -10 with w = 30 paints columns 0 to 19. A rectangle
// entirely outside paints nothing.
void TestPatternSource::FillRect(int x, int y, int w, int h, uint8_t r, uint8_t g, uint8_t b) {
    int x0 = std::max(0, x), y0 = std::max(0, y);
    int x1 = std::min(m_width, x + w), y1 = std::min(m_height, y + h);
    for (int yy = y0; yy < y1; ++yy) {
        uint8_t* p = m_pixels.data() + (static_cast<size_t>(yy) * m_width + x0) * 3;
        for (int xx = x0; xx < x1; ++xx) {
            *p++ = r;
            *p++ = g;
            *p++ = b;
        }
    }
}

// Each digit is s wide and 2s tall, with strokes of s/5 (at least 1). For s = 45 the stroke is 9
// and the middle segment starts at row 45 - 4 = 41. Only digit % 10 is looked up, and set segments
// are filled black.
void TestPatternSource::DrawDigit(int x, int y, int s, int digit) {
    // Seven segments a..g as bits 0..6.
    static const uint8_t kSegments[10] = {0x3F, 0x06, 0x5B, 0x4F, 0x66, 0x6D, 0x7D, 0x07, 0x7F, 0x6F};
    const uint8_t m = kSegments[digit % 10];
    const int t = std::max(1, s / 5);  // stroke
    const int w = s, h = 2 * s;
    auto seg = [&](int bit, int sx, int sy, int sw, int sh) {
        if (m & (1 << bit)) FillRect(x + sx, y + sy, sw, sh, 0, 0, 0);
    };
    seg(0, 0, 0, w, t);                 // a top
    seg(1, w - t, 0, t, h / 2);         // b upper right
    seg(2, w - t, h / 2, t, h / 2);     // c lower right
    seg(3, 0, h - t, w, t);             // d bottom
    seg(4, 0, h / 2, t, h / 2);         // e lower left
    seg(5, 0, 0, t, h / 2);             // f upper left
    seg(6, 0, h / 2 - t / 2, w, t);     // g middle
}

void TestPatternSource::Draw(uint64_t n) {
    const uint8_t r = uint8_t(m_rgb >> 16), g = uint8_t(m_rgb >> 8), b = uint8_t(m_rgb);
    FillRect(0, 0, m_width, m_height, r, g, b);
    // The bar crosses the frame in 120 frames.
    const int barW = std::max(4, m_width / 32);
    // Frame n % 120 maps 0..119 onto 0..width-barW, so the bar touches the right edge at 119 and
    // starts over. At 1280 wide, barW is 40 and frame 60 puts it at 60 * 1240 / 119 = 625.
    const int x = static_cast<int>((n % 120) * static_cast<uint64_t>(m_width - barW) / 119);
    FillRect(x, 0, barW, m_height, uint8_t(255 - r), uint8_t(255 - g), uint8_t(255 - b));
    // Frame number, black on white, in the top-left corner.
    const std::string digits = std::to_string(n);
    // Digits are 1/16 of the height, at least 6, so 45 at 720 high with a pad of 22. The white box
    // is 67 pixels per digit plus one pad wide, offset by 1/40 of the frame.
    const int s = std::max(6, m_height / 16);
    const int pad = s / 2;
    const int boxW = static_cast<int>(digits.size()) * (s + pad) + pad, boxH = 2 * s + 2 * pad;
    FillRect(m_width / 40, m_height / 40, boxW, boxH, 255, 255, 255);
    for (size_t i = 0; i < digits.size(); ++i)
        DrawDigit(m_width / 40 + pad + static_cast<int>(i) * (s + pad), m_height / 40 + pad, s, digits[i] - '0');
}

// The frame counter advances before encoding, so a failed encode still uses up that frame number.
// An encoder error is copied to this source.
int32_t TestPatternSource::NextFrame(std::vector<Rect>& rects) {
    rects.clear();
    Draw(m_frame++);
    int32_t n = m_encoder.Encode(m_pixels.data(), m_width, m_width * 3, m_height, JpegEncoder::Pixels::RGB, m_quality,
                                 m_jpeg);
    if (n < 0) {
        CopyError(m_encoder);
        return n;
    }
    rects.push_back(Rect{0, 0, m_width, m_height, m_jpeg.data(), static_cast<size_t>(n)});
    return 0;
}
