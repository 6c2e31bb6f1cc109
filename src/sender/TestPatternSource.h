#pragma once
// A moving test pattern: a solid background of a chosen colour, a bar in the
// complementary colour that travels across the frame, and the frame number in
// large digits, so a viewer can see that frames arrive and in which order.
#include <cstdint>
#include <vector>

#include "sender/FrameSource.h"
#include "sender/JpegEncoder.h"

class TestPatternSource : public FrameSource {
public:
    static constexpr int kDefaultWidth = 1280;
    static constexpr int kDefaultHeight = 720;

    TestPatternSource(uint32_t rgb, int quality) : m_rgb(rgb), m_quality(quality) {}

    int32_t Open(int width, int height, int hintWidth, int hintHeight) override;
    int Width() const override { return m_width; }
    int Height() const override { return m_height; }
    int32_t NextFrame(std::vector<Rect>& rects) override;
    std::string Describe() const override;

    // Draws frame number n into the RGB buffer (exposed for tests).
    void Draw(uint64_t n);
    const std::vector<uint8_t>& Pixels() const { return m_pixels; }

private:
    void FillRect(int x, int y, int w, int h, uint8_t r, uint8_t g, uint8_t b);
    void DrawDigit(int x, int y, int size, int digit);

    uint32_t m_rgb;
    int m_quality;
    int m_width = 0, m_height = 0;
    uint64_t m_frame = 0;
    std::vector<uint8_t> m_pixels;
    std::vector<uint8_t> m_jpeg;
    JpegEncoder m_encoder;
};
