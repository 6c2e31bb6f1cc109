#pragma once
// A video render library for tests: records every call with its arguments and
// the caller's area, and answers with values the test sets. Sizes follow
// Change per area like a real library; GetRGBAddress gives a real buffer of the
// area's size so drawing into it can be checked.
#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "receiver/render/FrameBufImpl.h"

class RecordingFrameBuf : public FrameBufImpl {
public:
    struct Call {
        std::string name;           // function name, e.g. "Render"
        uint8_t area = 0x80;        // the caller's selected area (for area calls)
        std::vector<int64_t> args;  // numeric arguments in order (pointers as 0/1 presence)
        std::vector<uint8_t> data;  // Decode/Render payload bytes
    };

    RecordingFrameBuf(uint16_t displayWidth = 1024, uint16_t displayHeight = 768);

    // Result returned by the named function (Change 1, everything else 0 by default).
    void SetResult(const std::string& name, int32_t result);
    void SetLzoSupported(bool on);
    void SetH264Supported(bool on);
    void SetFps(int32_t fps);
    void SetLipSyncOffset(int32_t ms);
    // AllocDecoderDmaBuf hands out memory when enabled (owned by this object).
    void SetDmaBufAvailable(bool on);
    void SetSenderRect(const FrameBufRect& r);

    std::vector<Call> Calls();
    std::vector<Call> CallsOf(const std::string& name);
    size_t Count(const std::string& name);
    void ClearCalls();
    // The area's pixel buffer (GetWidth x GetHeight x 4 bytes).
    std::vector<uint8_t> Pixels(uint8_t area);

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

private:
    struct Area {
        uint16_t width = 0;
        uint16_t height = 0;
        int32_t colorFormat = 16;
        std::vector<uint8_t> pixels;
    };
    Area& AreaFor(uint8_t area);
    int32_t ResultOf(const std::string& name, int32_t fallback);
    void Record(const std::string& name, uint8_t area, std::vector<int64_t> args, const uint8_t* data = nullptr,
                uint32_t size = 0);
    int32_t Block(const char* name, uint8_t area, uint16_t left, uint16_t top, uint16_t right, uint16_t bottom,
                  uint32_t size, const uint8_t* data, bool last, int32_t codec);

    std::recursive_mutex m_lock;
    std::vector<Call> m_calls;
    std::map<std::string, int32_t> m_results;
    std::array<Area, 5> m_areas;
    uint16_t m_dispWidth, m_dispHeight;
    void* m_window = nullptr;
    bool m_lzo = false, m_h264 = false, m_dma = false, m_senderRectSet = false;
    int32_t m_fps = 30, m_lipSync = 0;
    FrameBufRect m_senderRect;
    std::vector<std::vector<uint8_t>> m_dmaBufs;
};
