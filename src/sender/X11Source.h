#pragma once
// The local X screen, captured through the MIT-SHM extension (plain XGetImage
// when the display has none). The first frame is the whole screen; after that
// only the areas that changed are sent, each rectangle its own JPEG.
#include <cstdint>
#include <string>
#include <vector>

#include "sender/FrameSource.h"
#include "sender/JpegEncoder.h"

class X11Source : public FrameSource {
public:
    static constexpr int kTile = 64;
    // More changed rectangles than this are sent as their bounding box.
    static constexpr size_t kMaxRects = 32;

    struct Area {
        int x, y, width, height;
    };

    explicit X11Source(int quality, std::string display = std::string())
        : m_quality(quality), m_displayName(std::move(display)) {}
    ~X11Source() override;

    // The frame size is always the screen's; width and height must be 0.
    int32_t Open(int width, int height, int hintWidth, int hintHeight) override;
    int Width() const override { return m_width; }
    int Height() const override { return m_height; }
    int32_t NextFrame(std::vector<Rect>& rects) override;
    std::string Describe() const override;

    // The changed areas between two frames of 4-byte pixels (pitch bytes per
    // row), as rectangles made of whole tiles clipped to the frame.
    static std::vector<Area> ChangedAreas(const uint8_t* prev, const uint8_t* cur, int width, int height, int pitch);

private:
    void Release();
    int32_t Capture();

    int m_quality;
    std::string m_displayName;
    void* m_display = nullptr;  // Display*
    void* m_image = nullptr;    // XImage*
    void* m_shm = nullptr;      // XShmSegmentInfo*, when shared memory is used
    unsigned long m_root = 0;
    int m_width = 0, m_height = 0, m_pitch = 0;
    bool m_first = true;
    std::vector<uint8_t> m_prev;
    std::vector<std::vector<uint8_t>> m_jpegs;
    JpegEncoder m_encoder;
};
