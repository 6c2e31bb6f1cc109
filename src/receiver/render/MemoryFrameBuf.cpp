/*
 * Keeps five in-memory areas: slot 0 for the whole screen and slots 1 to 4 for the quadrants. Each
 * area is a zeroed 32-bit pixel buffer with its own size and colour format. All state is guarded
 * by one recursive mutex. Change validates and resizes an area, and GetRGBAddress exposes its
 * buffer for direct drawing. Decode and Render refuse any real data through SetError.
 * GetSenderRect letterboxes area 0 into the display.
 */
#include "receiver/render/MemoryFrameBuf.h"

#include <cerrno>
#include <cstring>

#include "receiver/render/FrameBuf.h"
#include "receiver/render/FrameBufLimits.h"

MemoryFrameBuf::MemoryFrameBuf(uint16_t displayWidth, uint16_t displayHeight)
    : m_dispWidth(displayWidth), m_dispHeight(displayHeight) {
    // Every area, quadrants included, starts at the full display size, e.g. 1024 x 768 x 4 =
    // 3,145,728 bytes each.
    for (Area& a : m_areas) Resize(a, displayWidth, displayHeight);
}

// Needs AreaOf to yield kWholeScreen or 1 to 4, since m_areas has five slots.
size_t MemoryFrameBuf::Index(uint8_t area) {
    uint8_t a = FrameBuf::AreaOf(area);
    return a == FrameBuf::kWholeScreen ? 0 : a;
}

void MemoryFrameBuf::Resize(Area& a, uint16_t width, uint16_t height) {
    a.width = width;
    a.height = height;
    // The size_t product avoids uint16_t overflow; under SizeAllowed the largest buffer is
    // 33,177,600 pixels x 4 = 132,710,400 bytes.
    a.pixels.assign(size_t(width) * height * (kBitsPerPixel / 8), 0);
}

int32_t MemoryFrameBuf::SetWindow(void* window) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    m_window = window;
    return 0;
}

void* MemoryFrameBuf::GetWindow() {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    return m_window;
}

int32_t MemoryFrameBuf::Change(uint8_t area, uint16_t width, uint16_t height, int32_t colorFormat, bool, bool,
                               uint8_t) {
    // The check runs before the lock is taken, so a zero or oversized side is refused without
    // touching any area; the result is whatever SetError returns for -EINVAL.
    if (!FrameBufLimits::SizeAllowed(width, height)) return SetError(-EINVAL, "Change size");
    std::lock_guard<std::recursive_mutex> g(m_lock);
    Area& a = AreaFor(area);
    // An unchanged size keeps the current pixels, so a format-only change does not clear the
    // image; a new size zeroes it.
    if (a.width != width || a.height != height) Resize(a, width, height);
    // Unsupported formats are stored as 24, e.g. 32 becomes 24; the timed, scale and cd arguments
    // are ignored.
    a.colorFormat = FrameBufLimits::KeptColorFormat(colorFormat);
    return 1;
}

int32_t MemoryFrameBuf::Main() { return 0; }
int32_t MemoryFrameBuf::Init(int32_t, int32_t) { return 0; }
int32_t MemoryFrameBuf::Uninit() { return 0; }
void* MemoryFrameBuf::AllocDecoderDmaBuf(uint32_t) { return nullptr; }

uint16_t MemoryFrameBuf::GetWidth(uint8_t area) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    return AreaFor(area).width;
}

uint16_t MemoryFrameBuf::GetHeight(uint8_t area) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    return AreaFor(area).height;
}

uint16_t MemoryFrameBuf::GetWidthOfDispOut(int32_t) { return m_dispWidth; }
uint16_t MemoryFrameBuf::GetHeightOfDispOut(int32_t) { return m_dispHeight; }

int32_t MemoryFrameBuf::Decode(uint8_t, uint16_t, uint16_t, uint16_t, uint16_t, uint32_t size, const uint8_t* data,
                               bool, int32_t) {
    // Empty input succeeds so that a call without a payload does not count as a failure.
    if (data == nullptr || size == 0) return 0;
    return SetError(-ENOTSUP, "no decoder");
}

int32_t MemoryFrameBuf::Render(uint8_t, uint16_t, uint16_t, uint16_t, uint16_t, uint32_t size, const uint8_t* data,
                               bool, int32_t) {
    // Without data this is a repaint, which always works; data cannot be decoded here.
    if (data == nullptr || size == 0) return 0;
    return SetError(-ENOTSUP, "no decoder");
}

int32_t MemoryFrameBuf::ClearScreen(uint8_t split) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    uint8_t area = FrameBuf::AreaOf(split);
    if (area == FrameBuf::kWholeScreen) {
        // The whole-screen split zeroes all five buffers, not just slot 0.
        for (Area& a : m_areas) std::fill(a.pixels.begin(), a.pixels.end(), 0);
    } else {
        Area& a = AreaFor(area);
        std::fill(a.pixels.begin(), a.pixels.end(), 0);
    }
    return 0;
}

int32_t MemoryFrameBuf::SwitchToOSDWindow() {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    m_osd = true;
    return 0;
}

int32_t MemoryFrameBuf::SwitchToVideoWindow() {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    m_osd = false;
    return 0;
}

bool MemoryFrameBuf::ShowsOSD() {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    return m_osd;
}

int32_t MemoryFrameBuf::GetColorFormat(uint8_t area) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    return AreaFor(area).colorFormat;
}

int32_t MemoryFrameBuf::GetFPS() { return kFps; }
bool MemoryFrameBuf::IsLzoSupported() { return false; }
bool MemoryFrameBuf::IsH264Supported() { return false; }
int32_t MemoryFrameBuf::GetLipSyncOffset() { return 0; }

uint8_t* MemoryFrameBuf::GetRGBAddress(uint8_t area) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    Area& a = AreaFor(area);
    // The pointer can be invalidated by a later Change that resizes this area.
    return a.pixels.empty() ? nullptr : a.pixels.data();
}

int32_t MemoryFrameBuf::GetRgbBpp(uint8_t) { return kBitsPerPixel; }

FrameBufRect MemoryFrameBuf::GetSenderRect() {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    const Area& a = m_areas[0];
    // For example, a 1920x1080 area on 1024x768: 1920*768 > 1024*1080, so h = (1024*1080 + 960) /
    // 1920 = 576 and top = 96, giving {0, 96, 1024, 672}.
    return FrameBufRect::Fit(a.width, a.height, FrameBufRect{0, 0, m_dispWidth, m_dispHeight});
}
