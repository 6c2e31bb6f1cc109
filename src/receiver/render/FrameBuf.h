#pragma once
// The video render library as the receiver calls it: free functions that
// forward to the installed FrameBufImpl (by default an in-memory frame, so the
// core runs headless without a display).
//
// Screen areas: 0x80 is the whole screen, 1 to 4 the quarters (1 top-left,
// 2 top-right, 3 bottom-left, 4 bottom-right). Each thread selects the area its
// calls belong to with SelectArea before Decode, Render, Change and the size and
// pixel queries; a thread that never selected one works on the whole screen.
//
// Rectangles passed to Decode and Render are inclusive (right = left + width - 1).
// Results: negative is a failure, as the functions below say.
#include <cstdint>

#include "receiver/render/FrameBufImpl.h"
#include "receiver/render/FrameBufRect.h"

namespace FrameBuf {

// Codec types of image blocks.
constexpr int32_t kCodecLzo = 2;    // LZO1X-compressed raw pixels in the surface's pixel format
constexpr int32_t kCodecJpeg = 4;   // one JPEG picture
constexpr int32_t kCodecH264 = 7;   // H.264 Annex-B byte stream

constexpr uint8_t kWholeScreen = 0x80;
// Display output code the receiver passes by default.
constexpr int32_t kDefaultDisplayOutput = 20;

// Selects the area (split code) of the calling thread's later calls; values
// other than 1 to 4 select the whole screen.
void SelectArea(uint8_t split);
// The calling thread's area: 0x80 or 1 to 4.
uint8_t SelectedArea();
// Maps a split code to an area: 1 to 4 stay, anything else is 0x80.
uint8_t AreaOf(uint8_t split);

// Installs the implementation every call goes to and returns the previous one;
// nullptr restores the built-in in-memory implementation. The caller keeps
// ownership and must not free an installed object while calls may still run.
FrameBufImpl* Install(FrameBufImpl* impl);
// The implementation calls go to now (never null).
FrameBufImpl* Installed();

// The program's drawing window (an SDL_Window* in the real library); null when none.
int32_t SetWindow(void* window);
void* GetWindow();
// Sets the selected area's frame size and colour format (12, 16 or 24). Above 0 on success.
int32_t Change(uint16_t width, uint16_t height, int32_t colorFormat, bool timed, bool scale, uint8_t cd);
// Starts showing frames (after the receiver started).
int32_t Main();
int32_t Init(int32_t colorFormat, int32_t displayOutput);
int32_t Uninit();
// Memory for the receiver's receive buffer, or null when the library has none
// (the receiver then uses the heap).
void* AllocDecoderDmaBuf(uint32_t bytes);

// Size of the selected area's frame.
uint16_t GetWidth();
uint16_t GetHeight();
// Size of a display output (the screen the frame is shown on).
uint16_t GetWidthOfDispOut(int32_t output);
uint16_t GetHeightOfDispOut(int32_t output);

// Decodes one block into the selected area at the rectangle. Negative on failure
// (unknown codec, corrupt or truncated data).
int32_t Decode(uint16_t left, uint16_t top, uint16_t right, uint16_t bottom, uint32_t size, const uint8_t* data,
               bool last, int32_t codec);
// Shows the block (decoding it first when Decode did not already). Negative: the
// block was not drawn. An empty rectangle and no data repaints.
int32_t Render(uint16_t left, uint16_t top, uint16_t right, uint16_t bottom, uint32_t size, const uint8_t* data,
               bool last, int32_t codec);
// Clears an area to black: 0x80 the whole screen (every area), 1 to 4 that quarter.
int32_t ClearScreen(uint8_t split);
// Standby (on-screen display) and media window.
int32_t SwitchToOSDWindow();
int32_t SwitchToVideoWindow();

int32_t GetColorFormat();
int32_t GetFPS();
bool IsLzoSupported();
bool IsH264Supported();
// Milliseconds the receiver adds to the audio start time.
int32_t GetLipSyncOffset();
// Start of the selected area's pixel rows (top row first, GetWidth() pixels per
// row, GetRgbBpp() bits per pixel), or null.
uint8_t* GetRGBAddress();
int32_t GetRgbBpp();
// Where the whole-screen sender's picture is shown, in frame pixels.
FrameBufRect GetSenderRect();

}  // namespace FrameBuf
