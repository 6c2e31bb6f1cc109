#pragma once
// Our video render library behind FrameBuf::...: one source surface per screen
// area, the codecs (2 LZO1X, 4 JPEG, 7 H.264), a compositor into the output
// frame of the display size, and a display (an SDL window, or none: headless).
//
// The program creates one, installs it with FrameBuf::Install, and:
//   - with a window: passes its SDL_Window* through FrameBuf::SetWindow on the
//     window's thread, and calls PresentIfChanged() from that thread after each
//     pass of its event loop (waiting at most ~10 ms per pass); a block rendered
//     on another thread pushes an SDL event of WakeEventType() to wake the loop;
//   - on a snapshot request (SIGUSR1): calls WriteSnapshot(path) from a normal
//     thread (not the signal handler).
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/ZVErrorHandler.h"
#include "receiver/render/FrameBufImpl.h"
#include "render/AreaSurface.h"
#include "render/FrameCompositor.h"

class JpegDecoder;
class LzoDecoder;
class H264Decoder;
class SdlDisplay;

class RenderLibrary : public FrameBufImpl, public ZVErrorHandler {
public:
    struct Options {
        // No window and no SDL video at all.
        bool headless = true;
        // Output frame (display) size; 0 = the primary display's size for a window,
        // 1024 x 768 headless.
        uint16_t displayWidth = 0;
        uint16_t displayHeight = 0;
        // Milliseconds the receiver adds to the audio start time.
        int32_t lipSyncOffsetMs = 0;
    };

    explicit RenderLibrary(const Options& options);
    ~RenderLibrary() override;

    // FrameBufImpl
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

    // Output frame size.
    int FrameWidth() const { return m_frameW; }
    int FrameHeight() const { return m_frameH; }
    // Composes the output frame into dst (FrameWidth() x FrameHeight(), B, G, R, X).
    void ComposeInto(uint8_t* dst, int pitch);
    // The composed frame as a fresh buffer (pitch FrameWidth() * 4).
    std::vector<uint8_t> ComposedFrame();
    // Writes the composed frame as PNG. 0 or a negative error code (recorded).
    int32_t WriteSnapshot(const std::string& path);
    // Window thread: composes and presents when something changed since the last
    // present, at most once per display refresh. True when it presented.
    bool PresentIfChanged();
    // True while a change waits to be presented.
    bool Changed() const { return m_changed.load(); }
    // The SDL event type pushed when a change waits (0 headless).
    uint32_t WakeEventType() const { return m_wakeEvent; }
    // Standby shown (true) or video window (false).
    bool ShowsOSD() const { return m_osd.load(); }
    // Whether quarters (true) or the whole-screen area (false) make up the frame.
    bool QuarterMode() const { return m_quarterMode.load(); }

private:
    struct LastDecode {
        const uint8_t* data = nullptr;
        uint32_t size = 0;
        int32_t codec = 0;
        uint16_t left = 0, top = 0, right = 0, bottom = 0;
        int32_t result = 0;
        bool valid = false;
    };
    struct Area {
        AreaSurface surface;
        int32_t colorFormat = 16;
        std::unique_ptr<JpegDecoder> jpeg;
        std::unique_ptr<LzoDecoder> lzo;
        std::unique_ptr<H264Decoder> h264;
        LastDecode last;
    };
    static size_t Index(uint8_t area);
    Area& AreaFor(uint8_t area) { return *m_areas[Index(area)]; }
    int32_t DecodeLocked(Area& a, uint16_t left, uint16_t top, uint16_t right, uint16_t bottom, uint32_t size,
                         const uint8_t* data, bool last, int32_t codec);
    void MarkChanged();

    const Options m_opts;
    int m_frameW = 0;
    int m_frameH = 0;
    int32_t m_fps = 30;
    bool m_sdlVideo = false;
    bool m_h264 = false;
    uint32_t m_wakeEvent = 0;
    std::array<std::unique_ptr<Area>, 5> m_areas;

    std::mutex m_composeLock;  // the compositor and the snapshot buffer
    FrameCompositor m_compositor;
    std::vector<uint8_t> m_snapshot;

    std::mutex m_windowLock;
    void* m_window = nullptr;
    std::unique_ptr<SdlDisplay> m_display;
    uint32_t m_lastPresentMs = 0;

    std::atomic<bool> m_changed{true};
    std::atomic<bool> m_wakePending{false};
    std::atomic<bool> m_quarterMode{false};
    std::atomic<bool> m_osd{true};
    std::atomic<int32_t> m_colorFormatSetting{16};
};
