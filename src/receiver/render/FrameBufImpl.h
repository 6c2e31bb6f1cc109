/*
 * Declares the abstract interface a render library implements: window setup, per-area frame size
 * and colour format, block decoding and rendering, window switching, capability queries and the
 * sender rectangle. Every method is pure virtual, so each implementation supplies the whole set.
 */
#pragma once
// What stands behind the free functions FrameBuf::...: one object, replaceable
// at run time (the program installs the real render library, tests a recording
// fake). Area-dependent calls get the caller's selected area (0x80 or 1 to 4).
#include <cstdint>

#include "receiver/render/FrameBufRect.h"

class FrameBufImpl {
public:
    virtual ~FrameBufImpl() = default;

    virtual int32_t SetWindow(void* window) = 0;
    virtual void* GetWindow() = 0;
    // The implementations here signal success with 1; RecordingFrameBuf applies the new size only
    // when its result is above zero.
    virtual int32_t Change(uint8_t area, uint16_t width, uint16_t height, int32_t colorFormat, bool timed, bool scale,
                           uint8_t cd) = 0;
    virtual int32_t Main() = 0;
    virtual int32_t Init(int32_t colorFormat, int32_t displayOutput) = 0;
    virtual int32_t Uninit() = 0;
    virtual void* AllocDecoderDmaBuf(uint32_t bytes) = 0;

    virtual uint16_t GetWidth(uint8_t area) = 0;
    virtual uint16_t GetHeight(uint8_t area) = 0;
    virtual uint16_t GetWidthOfDispOut(int32_t output) = 0;
    virtual uint16_t GetHeightOfDispOut(int32_t output) = 0;

    // Decode and Render take the same block arguments; MemoryFrameBuf treats null or zero-size
    // data as a no-op returning 0.
    virtual int32_t Decode(uint8_t area, uint16_t left, uint16_t top, uint16_t right, uint16_t bottom, uint32_t size,
                           const uint8_t* data, bool last, int32_t codec) = 0;
    virtual int32_t Render(uint8_t area, uint16_t left, uint16_t top, uint16_t right, uint16_t bottom, uint32_t size,
                           const uint8_t* data, bool last, int32_t codec) = 0;
    virtual int32_t ClearScreen(uint8_t split) = 0;
    virtual int32_t SwitchToOSDWindow() = 0;
    virtual int32_t SwitchToVideoWindow() = 0;

    virtual int32_t GetColorFormat(uint8_t area) = 0;
    virtual int32_t GetFPS() = 0;
    virtual bool IsLzoSupported() = 0;
    virtual bool IsH264Supported() = 0;
    virtual int32_t GetLipSyncOffset() = 0;
    virtual uint8_t* GetRGBAddress(uint8_t area) = 0;
    virtual int32_t GetRgbBpp(uint8_t area) = 0;
    // The implementations here fit area 0's frame size into the display size.
    virtual FrameBufRect GetSenderRect() = 0;
};
