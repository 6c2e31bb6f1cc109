/*
 * Records every interface call under a recursive mutex as a Call holding the name, the caller's
 * area, the numeric arguments and any payload. Calls without an area argument are stored with
 * kWholeScreen. Return values come from m_results by name, with a per-method fallback. Five areas
 * follow Change like a real library, giving real buffers to draw into. Record and ResultOf do not
 * lock, so every caller holds m_lock first. DMA buffers stay owned by the object until it is
 * destroyed.
 */
#include "receiver/render/RecordingFrameBuf.h"

#include "receiver/render/FrameBuf.h"

RecordingFrameBuf::RecordingFrameBuf(uint16_t displayWidth, uint16_t displayHeight)
    : m_dispWidth(displayWidth), m_dispHeight(displayHeight) {
    for (Area& a : m_areas) {
        a.width = displayWidth;
        a.height = displayHeight;
        // Each area starts at the display size with 4 bytes per pixel, zero-filled.
        a.pixels.assign(size_t(displayWidth) * displayHeight * 4, 0);
    }
}

RecordingFrameBuf::Area& RecordingFrameBuf::AreaFor(uint8_t area) {
    uint8_t a = FrameBuf::AreaOf(area);
    // kWholeScreen maps to slot 0; any other AreaOf result indexes m_areas directly, so it must be
    // 1 to 4.
    return m_areas[a == FrameBuf::kWholeScreen ? 0 : a];
}

void RecordingFrameBuf::SetResult(const std::string& name, int32_t result) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    // Replaces the fallback of the named method from now on; a later call for the same name
    // overwrites it.
    m_results[name] = result;
}
void RecordingFrameBuf::SetLzoSupported(bool on) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    m_lzo = on;
}
void RecordingFrameBuf::SetH264Supported(bool on) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    m_h264 = on;
}
void RecordingFrameBuf::SetFps(int32_t fps) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    m_fps = fps;
}
void RecordingFrameBuf::SetLipSyncOffset(int32_t ms) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    m_lipSync = ms;
}
void RecordingFrameBuf::SetDmaBufAvailable(bool on) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    m_dma = on;
}
void RecordingFrameBuf::SetSenderRect(const FrameBufRect& r) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    m_senderRect = r;
    // Once set, GetSenderRect returns this rectangle instead of computing one; nothing shown
    // unsets it.
    m_senderRectSet = true;
}

std::vector<RecordingFrameBuf::Call> RecordingFrameBuf::Calls() {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    return m_calls;
}

std::vector<RecordingFrameBuf::Call> RecordingFrameBuf::CallsOf(const std::string& name) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    std::vector<Call> out;
    for (const Call& c : m_calls)
        if (c.name == name) out.push_back(c);
    return out;
}

size_t RecordingFrameBuf::Count(const std::string& name) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    size_t n = 0;
    for (const Call& c : m_calls)
        if (c.name == name) ++n;
    return n;
}

// Only the log is emptied; results, areas and DMA buffers stay.
void RecordingFrameBuf::ClearCalls() {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    m_calls.clear();
}

// Returns a copy, so later drawing does not change what the test holds.
std::vector<uint8_t> RecordingFrameBuf::Pixels(uint8_t area) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    return AreaFor(area).pixels;
}

int32_t RecordingFrameBuf::ResultOf(const std::string& name, int32_t fallback) {
    // Unlocked; callers hold m_lock.
    auto it = m_results.find(name);
    return it == m_results.end() ? fallback : it->second;
}

void RecordingFrameBuf::Record(const std::string& name, uint8_t area, std::vector<int64_t> args,
                               const uint8_t* data, uint32_t size) {
    Call c;
    c.name = name;
    c.area = area;
    c.args = std::move(args);
    // Copies size bytes from data, so size must not exceed what data points to; a null payload
    // records no bytes.
    if (data != nullptr) c.data.assign(data, data + size);
    m_calls.push_back(std::move(c));
}

int32_t RecordingFrameBuf::SetWindow(void* window) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    // The window pointer is recorded only as present (1) or absent (0).
    Record("SetWindow", FrameBuf::kWholeScreen, {window != nullptr});
    m_window = window;
    return ResultOf("SetWindow", 0);
}

void* RecordingFrameBuf::GetWindow() {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    Record("GetWindow", FrameBuf::kWholeScreen, {});
    return m_window;
}

int32_t RecordingFrameBuf::Change(uint8_t area, uint16_t width, uint16_t height, int32_t colorFormat, bool timed,
                                  bool scale, uint8_t cd) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    // The arguments are recorded in order: width, height, colorFormat, timed, scale, cd.
    Record("Change", area, {width, height, colorFormat, timed, scale, cd});
    int32_t r = ResultOf("Change", 1);
    // The area is resized only when the result is positive (the default is 1). The size is not
    // validated and the format is stored as given. A zero side leaves an empty buffer, so
    // GetRGBAddress then returns null. A result of zero or below leaves the area unchanged.
    if (r > 0) {
        Area& a = AreaFor(area);
        a.width = width;
        a.height = height;
        a.colorFormat = colorFormat;
        a.pixels.assign(size_t(width) * height * 4, 0);
    }
    return r;
}

int32_t RecordingFrameBuf::Main() {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    Record("Main", FrameBuf::kWholeScreen, {});
    return ResultOf("Main", 0);
}

int32_t RecordingFrameBuf::Init(int32_t colorFormat, int32_t displayOutput) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    Record("Init", FrameBuf::kWholeScreen, {colorFormat, displayOutput});
    return ResultOf("Init", 0);
}

int32_t RecordingFrameBuf::Uninit() {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    Record("Uninit", FrameBuf::kWholeScreen, {});
    return ResultOf("Uninit", 0);
}

void* RecordingFrameBuf::AllocDecoderDmaBuf(uint32_t bytes) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    Record("AllocDecoderDmaBuf", FrameBuf::kWholeScreen, {bytes});
    // The call is recorded even when allocation is disabled and null is returned.
    if (!m_dma) return nullptr;
    // Each buffer is zero-filled and lives until destruction; growing m_dmaBufs moves the inner
    // vectors, which keeps the handed-out storage in place.
    m_dmaBufs.emplace_back(bytes);
    return m_dmaBufs.back().data();
}

uint16_t RecordingFrameBuf::GetWidth(uint8_t area) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    Record("GetWidth", area, {});
    return AreaFor(area).width;
}

uint16_t RecordingFrameBuf::GetHeight(uint8_t area) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    Record("GetHeight", area, {});
    return AreaFor(area).height;
}

uint16_t RecordingFrameBuf::GetWidthOfDispOut(int32_t output) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    Record("GetWidthOfDispOut", FrameBuf::kWholeScreen, {output});
    return m_dispWidth;
}

uint16_t RecordingFrameBuf::GetHeightOfDispOut(int32_t output) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    Record("GetHeightOfDispOut", FrameBuf::kWholeScreen, {output});
    return m_dispHeight;
}

// Takes the lock itself because Decode and Render call it without locking. The args order is left,
// top, right, bottom, size, data present, last, codec. The payload bytes are copied, and the
// result defaults to 0.
int32_t RecordingFrameBuf::Block(const char* name, uint8_t area, uint16_t left, uint16_t top, uint16_t right,
                                 uint16_t bottom, uint32_t size, const uint8_t* data, bool last, int32_t codec) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    Record(name, area, {left, top, right, bottom, size, data != nullptr, last, codec}, data, size);
    return ResultOf(name, 0);
}

int32_t RecordingFrameBuf::Decode(uint8_t area, uint16_t left, uint16_t top, uint16_t right, uint16_t bottom,
                                  uint32_t size, const uint8_t* data, bool last, int32_t codec) {
    return Block("Decode", area, left, top, right, bottom, size, data, last, codec);
}

int32_t RecordingFrameBuf::Render(uint8_t area, uint16_t left, uint16_t top, uint16_t right, uint16_t bottom,
                                  uint32_t size, const uint8_t* data, bool last, int32_t codec) {
    return Block("Render", area, left, top, right, bottom, size, data, last, codec);
}

int32_t RecordingFrameBuf::ClearScreen(uint8_t split) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    // Only recorded, with split as the argument; the pixel buffers are not cleared.
    Record("ClearScreen", FrameBuf::kWholeScreen, {split});
    return ResultOf("ClearScreen", 0);
}

int32_t RecordingFrameBuf::SwitchToOSDWindow() {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    // Only recorded; no window state is kept.
    Record("SwitchToOSDWindow", FrameBuf::kWholeScreen, {});
    return ResultOf("SwitchToOSDWindow", 0);
}

int32_t RecordingFrameBuf::SwitchToVideoWindow() {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    Record("SwitchToVideoWindow", FrameBuf::kWholeScreen, {});
    return ResultOf("SwitchToVideoWindow", 0);
}

int32_t RecordingFrameBuf::GetColorFormat(uint8_t area) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    Record("GetColorFormat", area, {});
    return AreaFor(area).colorFormat;
}

int32_t RecordingFrameBuf::GetFPS() {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    Record("GetFPS", FrameBuf::kWholeScreen, {});
    return m_fps;
}

bool RecordingFrameBuf::IsLzoSupported() {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    Record("IsLzoSupported", FrameBuf::kWholeScreen, {});
    return m_lzo;
}

bool RecordingFrameBuf::IsH264Supported() {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    Record("IsH264Supported", FrameBuf::kWholeScreen, {});
    return m_h264;
}

int32_t RecordingFrameBuf::GetLipSyncOffset() {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    Record("GetLipSyncOffset", FrameBuf::kWholeScreen, {});
    return m_lipSync;
}

uint8_t* RecordingFrameBuf::GetRGBAddress(uint8_t area) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    Record("GetRGBAddress", area, {});
    Area& a = AreaFor(area);
    return a.pixels.empty() ? nullptr : a.pixels.data();
}

int32_t RecordingFrameBuf::GetRgbBpp(uint8_t area) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    Record("GetRgbBpp", area, {});
    // Always 32, matching the 4 bytes per pixel of every area buffer.
    return 32;
}

FrameBufRect RecordingFrameBuf::GetSenderRect() {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    Record("GetSenderRect", FrameBuf::kWholeScreen, {});
    // Without a set rectangle, area 0's size is letterboxed into the display, e.g. 1024x768 on
    // 1024x768 gives {0, 0, 1024, 768}.
    if (m_senderRectSet) return m_senderRect;
    const Area& a = m_areas[0];
    return FrameBufRect::Fit(a.width, a.height, FrameBufRect{0, 0, m_dispWidth, m_dispHeight});
}
