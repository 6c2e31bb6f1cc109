#pragma once
// Remote input: turns the local mouse and keyboard of the receiver's window
// into device-neutral events for the projecting sender. Buttons and wheel go
// out as a 4-byte mouse report, keys and the absolute pointer position as
// 16-byte input events (the Linux input-event layout with a 32-bit time, all
// fields little-endian). The window layer feeds it RhidInput events on the
// window thread; each resulting event is handed to OnRhidEvent.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "common/ZVErrorHandler.h"
#include "receiver/RhidInput.h"

class RHID : public ZVErrorHandler {
public:
    static constexpr size_t kMouseReportSize = 4;
    static constexpr size_t kInputEventSize = 16;
    static constexpr uint16_t kEvKey = 1;
    static constexpr uint16_t kEvAbs = 3;
    static constexpr uint16_t kAbsX = 0;
    static constexpr uint16_t kAbsY = 1;
    // Byte 0 of every mouse report has this bit set.
    static constexpr uint8_t kReportMark = 0x08;
    static constexpr int32_t kAxisMax = 65536;
    static constexpr uint16_t kKeyPrintScreen = 99;
    // Keys released when the window loses the keyboard, in this order.
    static constexpr uint16_t kReleaseAllCodes[11] = {15, 58, 29, 56, 42, 97, 100, 54, 125, 126, 127};

    RHID();
    ~RHID() override;

    // Makes this object the process's capture target; mode is not used.
    virtual int32_t StartCapture(int32_t mode);
    // Keyboard LEDs of the receiver are not driven.
    virtual void SetKeyboardLed(int8_t key, bool on);
    // Capture stays as it is.
    virtual void StopCapture();
    // One captured event: 4 bytes mouse report or 16 bytes input event.
    virtual void OnRhidEvent(const std::string& bytes);

    // Handles one window event (window thread).
    void Feed(const RhidInput& in);
    // Hands the event to the capture target; false when capture is not on.
    static bool Dispatch(const RhidInput& in);
    static bool HasCaptureTarget();

    // Which display output's size is the frame the sender picture is placed in.
    void SetDisplayOutput(int32_t output) { m_nDisplayOutput = output; }

    // Key tables: the Linux key code of an extended-marked scan code (0 when
    // none), of a virtual-key code (0 when none), and of a key as the keyboard
    // reports it.
    static uint16_t ExtendedKeyCode(uint16_t scan);
    static uint16_t VirtualKeyCode(uint16_t vk);
    static uint16_t KeyCodeOf(uint16_t scan, bool extended, uint16_t vk);
    // The 16 bytes of one input event.
    static std::string InputEvent(uint16_t type, uint16_t code, int32_t value);

    uint8_t GetButtonState();
    bool IsActive();

protected:
    // Leaves the capture target role if this object has it.
    void LeaveCaptureTarget();

private:
    void SendMouseReport();
    void SendButtonsUp();
    void SendReleaseAll();
    void SendInput(uint16_t type, uint16_t code, int32_t value);
    void OnMotion(int32_t x, int32_t y);
    void OnKey(uint16_t code, bool pressed);

    std::recursive_mutex m_lock;
    uint8_t m_mouse[kMouseReportSize] = {};
    bool m_bActive = true;
    int32_t m_nClientWidth = 0;
    int32_t m_nClientHeight = 0;
    std::atomic<int32_t> m_nDisplayOutput;
};
