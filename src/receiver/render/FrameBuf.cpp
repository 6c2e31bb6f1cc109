#include "receiver/render/FrameBuf.h"

#include <atomic>

#include "receiver/render/MemoryFrameBuf.h"

namespace FrameBuf {
namespace {

// Each thread starts on the whole screen until it calls SelectArea.
thread_local uint8_t t_area = kWholeScreen;

MemoryFrameBuf& BuiltIn() {
    // The built-in implementation is made on first use and serves whenever nothing is installed.
    static MemoryFrameBuf impl;
    return impl;
}

std::atomic<FrameBufImpl*> g_impl{nullptr};

FrameBufImpl& Impl() {
    // The acquire load pairs with Install's exchange, so an object set up before it was installed
    // is seen complete; a null slot means the built-in.
    FrameBufImpl* p = g_impl.load(std::memory_order_acquire);
    return p != nullptr ? *p : BuiltIn();
}

}  // namespace

// For example, 3 stays 3, while 0 and 5 both become 0x80.
uint8_t AreaOf(uint8_t split) { return (split >= 1 && split <= 4) ? split : kWholeScreen; }
void SelectArea(uint8_t split) { t_area = AreaOf(split); }
uint8_t SelectedArea() { return t_area; }

FrameBufImpl* Install(FrameBufImpl* impl) {
    FrameBufImpl* prev = g_impl.exchange(impl, std::memory_order_acq_rel);
    // The return is never null: when nothing was installed, the built-in comes back, and passing
    // it to Install later behaves like the default.
    return prev != nullptr ? prev : &BuiltIn();
}
FrameBufImpl* Installed() { return &Impl(); }

int32_t SetWindow(void* window) { return Impl().SetWindow(window); }
void* GetWindow() { return Impl().GetWindow(); }
int32_t Change(uint16_t width, uint16_t height, int32_t colorFormat, bool timed, bool scale, uint8_t cd) {
    // The calling thread's area is added as an argument here and in the other area-dependent
    // calls; Init, Main, window and codec queries go without it.
    return Impl().Change(t_area, width, height, colorFormat, timed, scale, cd);
}
int32_t Main() { return Impl().Main(); }
int32_t Init(int32_t colorFormat, int32_t displayOutput) { return Impl().Init(colorFormat, displayOutput); }
int32_t Uninit() { return Impl().Uninit(); }
void* AllocDecoderDmaBuf(uint32_t bytes) { return Impl().AllocDecoderDmaBuf(bytes); }
uint16_t GetWidth() { return Impl().GetWidth(t_area); }
uint16_t GetHeight() { return Impl().GetHeight(t_area); }
uint16_t GetWidthOfDispOut(int32_t output) { return Impl().GetWidthOfDispOut(output); }
uint16_t GetHeightOfDispOut(int32_t output) { return Impl().GetHeightOfDispOut(output); }
int32_t Decode(uint16_t left, uint16_t top, uint16_t right, uint16_t bottom, uint32_t size, const uint8_t* data,
               bool last, int32_t codec) {
    return Impl().Decode(t_area, left, top, right, bottom, size, data, last, codec);
}
int32_t Render(uint16_t left, uint16_t top, uint16_t right, uint16_t bottom, uint32_t size, const uint8_t* data,
               bool last, int32_t codec) {
    return Impl().Render(t_area, left, top, right, bottom, size, data, last, codec);
}
// ClearScreen takes its area from the argument, not from the thread's selection.
int32_t ClearScreen(uint8_t split) { return Impl().ClearScreen(split); }
int32_t SwitchToOSDWindow() { return Impl().SwitchToOSDWindow(); }
int32_t SwitchToVideoWindow() { return Impl().SwitchToVideoWindow(); }
int32_t GetColorFormat() { return Impl().GetColorFormat(t_area); }
int32_t GetFPS() { return Impl().GetFPS(); }
bool IsLzoSupported() { return Impl().IsLzoSupported(); }
bool IsH264Supported() { return Impl().IsH264Supported(); }
int32_t GetLipSyncOffset() { return Impl().GetLipSyncOffset(); }
uint8_t* GetRGBAddress() { return Impl().GetRGBAddress(t_area); }
int32_t GetRgbBpp() { return Impl().GetRgbBpp(t_area); }
FrameBufRect GetSenderRect() { return Impl().GetSenderRect(); }

}  // namespace FrameBuf
