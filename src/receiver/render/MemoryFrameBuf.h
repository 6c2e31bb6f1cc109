#pragma once
// The built-in video render library: frames in memory, no display and no
// decoding. It keeps one 32-bit surface per area so the receiver's own drawing
// (GetRGBAddress) works; Decode and Render of any data fail, so the image
// player falls back to drawing LZO blocks itself.
#include <array>
#include <cstdint>
#include <mutex>
#include <vector>

#include "common/ZVErrorHandler.h"
#include "receiver/render/FrameBufImpl.h"

class MemoryFrameBuf : public FrameBufImpl, public ZVErrorHandler {
public:
    static constexpr uint16_t kDefaultDisplayWidth = 1024;
    static constexpr uint16_t kDefaultDisplayHeight = 768;
    static constexpr int32_t kBitsPerPixel = 32;
    static constexpr int32_t kFps = 30;

    MemoryFrameBuf(uint16_t displayWidth = kDefaultDisplayWidth, uint16_t displayHeight = kDefaultDisplayHeight);

    int32_t SetWindow(void* window) override;
    void* GetWindow() override;
    int32_t Change(uint8_t area, uint16_t width, uint16_t height, int32_t colorFormat, bool timed, bool scale,
                   uint8_t cd) override;
    int32_t Main() override;
    int32_t Init(int32_t colorFormat, int32_t displayOutput) override;
    int32_t Uninit() override;
    void* AllocDecoderDmaBuf(uint32_t bytes) override;
    uint16_t GetWidth(uint8_t area) override;
    uint16_t GetHeight(uint8_t area) override;
    uint16_t GetWidthOfDispOut(int32_t output) override;
    uint16_t GetHeightOfDispOut(int32_t output) override;
    int32_t Decode(uint8_t area, uint16_t left, uint16_t top, uint16_t right, uint16_t bottom, uint32_t size,
                   const uint8_t* data, bool last, int32_t codec) override;
    int32_t Render(uint8_t area, uint16_t left, uint16_t top, uint16_t right, uint16_t bottom, uint32_t size,
                   const uint8_t* data, bool last, int32_t codec) override;
    int32_t ClearScreen(uint8_t split) override;
    int32_t SwitchToOSDWindow() override;
    int32_t SwitchToVideoWindow() override;
    int32_t GetColorFormat(uint8_t area) override;
    int32_t GetFPS() override;
    bool IsLzoSupported() override;
    bool IsH264Supported() override;
    int32_t GetLipSyncOffset() override;
    uint8_t* GetRGBAddress(uint8_t area) override;
    int32_t GetRgbBpp(uint8_t area) override;
    FrameBufRect GetSenderRect() override;

    // Whether the standby (true) or the video window (false) was switched to last.
    bool ShowsOSD();

private:
    struct Area {
        uint16_t width = 0;
        uint16_t height = 0;
        int32_t colorFormat = 16;
        std::vector<uint8_t> pixels;
    };
    static size_t Index(uint8_t area);
    Area& AreaFor(uint8_t area) { return m_areas[Index(area)]; }
    void Resize(Area& a, uint16_t width, uint16_t height);

    std::recursive_mutex m_lock;
    std::array<Area, 5> m_areas;
    uint16_t m_dispWidth;
    uint16_t m_dispHeight;
    void* m_window = nullptr;
    bool m_osd = true;
};
