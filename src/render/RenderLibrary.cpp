/*
 * Exposes the frame-buffer calls that keep five area surfaces: index 0 for the whole screen and 1
 * to 4 for the quarters. Each area lazily creates its own JPEG, LZO and H.264 decoders. Decode and
 * Render write into an area while holding that area's lock. MarkChanged then flags the frame and
 * wakes the SDL loop, and PresentIfChanged composes all the areas into the window at most once per
 * frame interval. m_windowLock guards the display, and m_composeLock guards the shared compositor
 * and the snapshot buffer.
 */
#include "render/RenderLibrary.h"

#include <SDL.h>

#include <atomic>
#include <cerrno>
#include <cstring>

extern "C" {
#include <libavutil/log.h>
}

#include "common/Clock.h"
#include "common/TimingTrace.h"
#include "receiver/render/FrameBuf.h"
#include "receiver/render/FrameBufLimits.h"
#include "render/H264Decoder.h"
#include "render/JpegDecoder.h"
#include "render/LzoDecoder.h"
#include "render/PngWriter.h"
#include "render/SdlDisplay.h"

namespace {
// These values are used for the frame size when no usable size is configured or detected, and for
// the frame rate in headless mode.
constexpr uint16_t kHeadlessWidth = 1024;
constexpr uint16_t kHeadlessHeight = 768;
constexpr int32_t kHeadlessFps = 30;
}  // namespace

RenderLibrary::RenderLibrary(const Options& options) : m_opts(options) {
    // FFmpeg's own messages would go to the standard error stream beside our log.
    av_log_set_level(AV_LOG_QUIET);
    m_h264 = H264Decoder::Available();
    m_frameW = options.displayWidth;
    m_frameH = options.displayHeight;
    if (options.headless) {
        m_fps = kHeadlessFps;
    } else {
        // When SDL video cannot be started, the configured size is kept and the rate defaults to
        // 60.
        m_sdlVideo = SDL_InitSubSystem(SDL_INIT_VIDEO) == 0;
        SDL_DisplayMode mode{};
        if (m_sdlVideo && SDL_GetDesktopDisplayMode(0, &mode) == 0) {
            if (m_frameW == 0 || m_frameH == 0) {
                m_frameW = mode.w;
                m_frameH = mode.h;
            }
            // A reported refresh rate outside 1..240 falls back to 60.
            m_fps = (mode.refresh_rate > 0 && mode.refresh_rate <= 240) ? mode.refresh_rate : 60;
        } else {
            m_fps = 60;
        }
        m_wakeEvent = SDL_RegisterEvents(1);
        // SDL reports a failed registration as all ones; storing 0 turns wake events off in
        // MarkChanged.
        if (m_wakeEvent == uint32_t(-1)) m_wakeEvent = 0;
    }
    // A zero or disallowed size, whether configured or detected, falls back to 1024 x 768.
    if (m_frameW == 0 || m_frameH == 0 || !FrameBufLimits::SizeAllowed(m_frameW, m_frameH)) {
        m_frameW = kHeadlessWidth;
        m_frameH = kHeadlessHeight;
    }
    for (auto& a : m_areas) {
        a = std::make_unique<Area>();
        // Every area starts at the frame's size.
        a->surface.Resize(m_frameW, m_frameH);
    }
}

RenderLibrary::~RenderLibrary() {
    {
        std::lock_guard<std::mutex> g(m_windowLock);
        // The display is released before the areas, and all of it before the video subsystem is
        // shut down.
        m_display.reset();
    }
    for (auto& a : m_areas) a.reset();
    if (m_sdlVideo) SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

size_t RenderLibrary::Index(uint8_t area) {
    uint8_t a = FrameBuf::AreaOf(area);
    // The whole-screen id maps to slot 0; any other id is used as the slot itself.
    return a == FrameBuf::kWholeScreen ? 0 : a;
}

void RenderLibrary::MarkChanged() {
    m_changed.store(true);
    // At most one wake event is queued at a time, and PresentIfChanged clears the flag. If the
    // push fails, the flag is cleared here instead, so a later change can try again.
    if (m_wakeEvent != 0 && !m_wakePending.exchange(true)) {
        SDL_Event ev{};
        ev.type = m_wakeEvent;
        if (SDL_PushEvent(&ev) != 1) m_wakePending.store(false);
    }
}

int32_t RenderLibrary::SetWindow(void* window) {
    LogAt(m_pLog, LOG_DEBUG, "FrameBuf SetWindow %p", window);
    std::lock_guard<std::mutex> g(m_windowLock);
    m_window = window;
    m_display.reset();
    // In headless mode no display is created, so PresentIfChanged has nothing to present.
    if (window != nullptr && !m_opts.headless) m_display = std::make_unique<SdlDisplay>(static_cast<SDL_Window*>(window));
    MarkChanged();
    return 0;
}

void* RenderLibrary::GetWindow() {
    std::lock_guard<std::mutex> g(m_windowLock);
    return m_window;
}

int32_t RenderLibrary::Change(uint8_t area, uint16_t width, uint16_t height, int32_t colorFormat, bool timed,
                              bool scale, uint8_t cd) {
    LogAt(m_pLog, LOG_DEBUG, "FrameBuf Change 0x%02X %d %d %d %d %d %d", area, width, height, colorFormat, timed,
          scale, cd);
    // The size is checked before any area is touched; on failure the area keeps its old surface.
    if (!FrameBufLimits::SizeAllowed(width, height)) return SetError(-EINVAL, "Change size");
    Area& a = AreaFor(area);
    {
        std::lock_guard<std::mutex> g(a.surface.Lock());
        // The surface is resized only when the size actually changes, because a resize also blanks
        // the picture.
        if (a.surface.Width() != width || a.surface.Height() != height) {
            if (!a.surface.Resize(width, height)) return SetError(-ENOMEM, "Change surface");
        }
        a.colorFormat = FrameBufLimits::KeptColorFormat(colorFormat);
        // A new format starts a new stream.
        if (a.h264) a.h264->Reset();
        // Invalidating the last decode makes the next Render decode again instead of reusing a
        // result from before the change.
        a.last.valid = false;
    }
    MarkChanged();
    // Change returns 1 on success, where the other calls return 0.
    return 1;
}

int32_t RenderLibrary::Main() {
    LogAt(m_pLog, LOG_DEBUG, "FrameBuf Main");
    MarkChanged();
    return 0;
}

int32_t RenderLibrary::Init(int32_t colorFormat, int32_t displayOutput) {
    LogAt(m_pLog, LOG_DEBUG, "FrameBuf Init %d %d", colorFormat, displayOutput);
    m_colorFormatSetting.store(colorFormat);
    return 0;
}

int32_t RenderLibrary::Uninit() {
    LogAt(m_pLog, LOG_DEBUG, "FrameBuf Uninit");
    for (auto& p : m_areas) {
        Area& a = *p;
        std::lock_guard<std::mutex> g(a.surface.Lock());
        // The decoders are dropped here; DecodeLocked creates new ones the next time a block
        // arrives.
        a.h264.reset();
        a.jpeg.reset();
        a.lzo.reset();
        a.last.valid = false;
        a.surface.Clear();
    }
    MarkChanged();
    return 0;
}

void* RenderLibrary::AllocDecoderDmaBuf(uint32_t) { return nullptr; }

uint16_t RenderLibrary::GetWidth(uint8_t area) {
    Area& a = AreaFor(area);
    std::lock_guard<std::mutex> g(a.surface.Lock());
    return uint16_t(a.surface.Width());
}

uint16_t RenderLibrary::GetHeight(uint8_t area) {
    Area& a = AreaFor(area);
    std::lock_guard<std::mutex> g(a.surface.Lock());
    return uint16_t(a.surface.Height());
}

uint16_t RenderLibrary::GetWidthOfDispOut(int32_t) { return uint16_t(m_frameW); }
uint16_t RenderLibrary::GetHeightOfDispOut(int32_t) { return uint16_t(m_frameH); }

int32_t RenderLibrary::DecodeLocked(Area& a, uint16_t left, uint16_t top, uint16_t right, uint16_t bottom,
                                    uint32_t size, const uint8_t* data, bool last, int32_t codec) {
    // Each decoder is created on the first block of its codec in this area, and then kept.
    switch (codec) {
        case FrameBuf::kCodecJpeg:
            if (!a.jpeg) a.jpeg = std::make_unique<JpegDecoder>();
            return a.jpeg->Decode(data, size, a.surface, left, top, right, bottom);
        case FrameBuf::kCodecLzo:
            if (!a.lzo) a.lzo = std::make_unique<LzoDecoder>();
            return a.lzo->Decode(data, size, a.surface, left, top, right, bottom);
        case FrameBuf::kCodecH264:
            // H.264 is refused when FFmpeg has no decoder for it, without creating one.
            if (!m_h264) return -ENOTSUP;
            if (!a.h264) a.h264 = std::make_unique<H264Decoder>();
            return a.h264->Decode(data, size, last, a.surface, left, top, right, bottom);
        default:
            return -ENOTSUP;
    }
}

int32_t RenderLibrary::Decode(uint8_t area, uint16_t left, uint16_t top, uint16_t right, uint16_t bottom,
                              uint32_t size, const uint8_t* data, bool last, int32_t codec) {
    if (data == nullptr || size == 0) return 0;
    Area& a = AreaFor(area);
    int32_t r;
    {
        std::lock_guard<std::mutex> g(a.surface.Lock());
        r = DecodeLocked(a, left, top, right, bottom, size, data, last, codec);
        // The block is recorded, including its pointer and its result, so that a matching Render
        // call can skip a second decode.
        a.last = LastDecode{data, size, codec, left, top, right, bottom, r, true};
    }
    if (r < 0) SetError(r, "Decode codec " + std::to_string(codec));
    return r;
}

int32_t RenderLibrary::Render(uint8_t area, uint16_t left, uint16_t top, uint16_t right, uint16_t bottom,
                              uint32_t size, const uint8_t* data, bool last, int32_t codec) {
    int32_t r = 0;
    if (data != nullptr && size > 0) {
        Area& a = AreaFor(area);
        bool fresh = false;
        {
            std::lock_guard<std::mutex> g(a.surface.Lock());
            const LastDecode& d = a.last;
            // The match compares the data pointer, not the bytes, together with the size, codec
            // and rectangle.
            if (d.valid && d.data == data && d.size == size && d.codec == codec && d.left == left && d.top == top &&
                d.right == right && d.bottom == bottom) {
                r = d.result;  // Decode already drew this block
            } else {
                r = DecodeLocked(a, left, top, right, bottom, size, data, last, codec);
                fresh = true;
            }
            // The record is used at most once: any Render clears it, whether or not it matched.
            a.last.valid = false;
        }
        if (r < 0) {
            // A reused failure was already reported by Decode, so only a fresh failure is reported
            // here.
            if (fresh) SetError(r, "Render codec " + std::to_string(codec));
            return r;
        }
        if (TimingTrace::Enabled()) {
            static std::atomic<uint64_t> rendered{0};
            TimingTrace::Mark("render", ++rendered);
        }
    }
    // A block (or a picture decoded before) makes its area's kind the one shown;
    // an empty rectangle without data only repaints.
    if ((data != nullptr && size > 0) || left != 0 || top != 0 || right != 0 || bottom != 0)
        m_quarterMode.store(FrameBuf::AreaOf(area) != FrameBuf::kWholeScreen);
    MarkChanged();
    return 0;
}

int32_t RenderLibrary::ClearScreen(uint8_t split) {
    LogAt(m_pLog, LOG_DEBUG, "FrameBuf ClearScreen 0x%02X", split);
    uint8_t area = FrameBuf::AreaOf(split);
    for (size_t i = 0; i < m_areas.size(); ++i) {
        // A whole-screen split clears all five areas; any other split clears only its own area.
        if (area != FrameBuf::kWholeScreen && i != Index(area)) continue;
        Area& a = *m_areas[i];
        std::lock_guard<std::mutex> g(a.surface.Lock());
        a.surface.Clear();
        a.last.valid = false;
    }
    MarkChanged();
    return 0;
}

int32_t RenderLibrary::SwitchToOSDWindow() {
    LogAt(m_pLog, LOG_DEBUG, "FrameBuf SwitchToOSDWindow");
    m_osd.store(true);
    MarkChanged();
    return 0;
}

int32_t RenderLibrary::SwitchToVideoWindow() {
    LogAt(m_pLog, LOG_DEBUG, "FrameBuf SwitchToVideoWindow");
    m_osd.store(false);
    MarkChanged();
    return 0;
}

int32_t RenderLibrary::GetColorFormat(uint8_t area) {
    Area& a = AreaFor(area);
    std::lock_guard<std::mutex> g(a.surface.Lock());
    return a.colorFormat;
}

int32_t RenderLibrary::GetFPS() { return m_fps; }
bool RenderLibrary::IsLzoSupported() { return true; }
bool RenderLibrary::IsH264Supported() { return m_h264; }
int32_t RenderLibrary::GetLipSyncOffset() { return m_opts.lipSyncOffsetMs; }

uint8_t* RenderLibrary::GetRGBAddress(uint8_t area) {
    Area& a = AreaFor(area);
    std::lock_guard<std::mutex> g(a.surface.Lock());
    // The pointer is returned after the lock is released, so the caller reads it without the lock.
    return a.surface.Pixels();
}

int32_t RenderLibrary::GetRgbBpp(uint8_t) { return AreaSurface::kBytesPerPixel * 8; }

FrameBufRect RenderLibrary::GetSenderRect() {
    Area& a = *m_areas[0];
    std::lock_guard<std::mutex> g(a.surface.Lock());
    // The whole-screen picture is fitted into the full frame, and the rectangle it occupies there
    // is returned.
    return FrameBufRect::Fit(a.surface.Width(), a.surface.Height(), FrameBufRect{0, 0, m_frameW, m_frameH});
}

void RenderLibrary::ComposeInto(uint8_t* dst, int pitch) {
    std::array<AreaSurface*, 5> areas;
    for (size_t i = 0; i < areas.size(); ++i) areas[i] = &m_areas[i]->surface;
    // The compositor's tables are shared between callers, so composition is serialised.
    std::lock_guard<std::mutex> g(m_composeLock);
    m_compositor.Compose(dst, pitch, m_frameW, m_frameH, areas, m_quarterMode.load());
}

std::vector<uint8_t> RenderLibrary::ComposedFrame() {
    std::vector<uint8_t> out(size_t(m_frameW) * m_frameH * AreaSurface::kBytesPerPixel);
    // The pitch is tight, so the frame is width x height x 4 bytes with no row padding.
    ComposeInto(out.data(), m_frameW * AreaSurface::kBytesPerPixel);
    return out;
}

int32_t RenderLibrary::WriteSnapshot(const std::string& path) {
    int rc;
    {
        const int pitch = m_frameW * AreaSurface::kBytesPerPixel;
        std::array<AreaSurface*, 5> areas;
        for (size_t i = 0; i < areas.size(); ++i) areas[i] = &m_areas[i]->surface;
        std::lock_guard<std::mutex> g(m_composeLock);
        // The snapshot buffer is reused between calls. The PNG is written while the compose lock
        // is still held, because the buffer is shared.
        m_snapshot.resize(size_t(pitch) * m_frameH);
        m_compositor.Compose(m_snapshot.data(), pitch, m_frameW, m_frameH, areas, m_quarterMode.load());
        rc = PngWriter::Write(path, m_snapshot.data(), m_frameW, m_frameH, pitch);
    }
    if (rc < 0) return SetError(rc, "snapshot " + path);
    LogAt(m_pLog, LOG_INFO, "FrameBuf snapshot %s", path.c_str());
    return 0;
}

bool RenderLibrary::PresentIfChanged() {
    // Clearing the flag first lets MarkChanged queue a new wake event for changes that arrive
    // during this call.
    m_wakePending.store(false);
    if (!m_changed.load()) return false;
    std::lock_guard<std::mutex> g(m_windowLock);
    if (!m_display) return false;
    uint32_t now = Clock::Get().NowMs();
    // Example: at 60 fps a frame is presented at most every 16 ms. A value of 0 means nothing has
    // been presented yet.
    if (m_lastPresentMs != 0 && now - m_lastPresentMs < uint32_t(1000 / m_fps)) return false;
    // The flag is cleared before composing, so a change made while composing is presented next
    // time.
    m_changed.store(false);
    bool ok = m_display->Present(m_frameW, m_frameH, [this](uint8_t* px, int pitch) { ComposeInto(px, pitch); });
    if (!ok) {
        // After a failed present the flag is set again, so the frame is retried.
        m_changed.store(true);
        return false;
    }
    // A clock reading of 0 is stored as 1, so it cannot be mistaken for never having presented.
    m_lastPresentMs = now == 0 ? 1 : now;
    return true;
}
