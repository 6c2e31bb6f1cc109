#pragma once
// Turns the program's SDL events into remote input's window events: mouse
// buttons (a second click in a row is a double-click), wheel notches, pointer
// motion, focus, window size and close, and keys as Linux input key codes.
// Events go to remote input's capture target, which exists only while remote
// input is switched on; otherwise they are dropped.
#include <SDL.h>

#include <cstdint>
#include <vector>

#include "receiver/RhidInput.h"

class SdlRhidAdapter {
public:
    // Linux input key code of an SDL scancode; 0 when the key has none.
    static uint16_t LinuxKeyCode(SDL_Scancode scancode);
    // The remote-input events one SDL event stands for (none for most).
    std::vector<RhidInput> Translate(const SDL_Event& event);

    // The window whose size pointer positions are scaled by; its size is
    // reported before the first position and whenever it changed.
    void Start(SDL_Window* window);
    // Hands every event of Translate to remote input; returns how many were taken.
    size_t Handle(const SDL_Event& event);

private:
    // Reports the window size when remote input has not taken this one yet.
    void ReportSize(int32_t width, int32_t height);

    SDL_Window* m_pWindow = nullptr;
    // The size remote input last took; capture may start after the window.
    int32_t m_nSentWidth = 0;
    int32_t m_nSentHeight = 0;
    // The window's end is reported once, by whichever of close and quit comes first.
    bool m_bEnded = false;
};
