#include "render/SdlDisplay.h"

#include <SDL.h>

SdlDisplay::SdlDisplay(SDL_Window* window) : m_window(window) {}

SdlDisplay::~SdlDisplay() {
    if (m_texture != nullptr) SDL_DestroyTexture(m_texture);
    if (m_renderer != nullptr) SDL_DestroyRenderer(m_renderer);
}

SDL_Window* SdlDisplay::CreateWindow(const char* title, bool fullScreen, int width, int height) {
    if (fullScreen) {
        // Created at the display's bounds first and switched to full screen after:
        // a window created full screen stays invisible on an X server without a
        // window manager.
        SDL_Rect b{0, 0, 1024, 768};
        SDL_GetDisplayBounds(0, &b);
        SDL_Window* w = SDL_CreateWindow(title, b.x, b.y, b.w, b.h, SDL_WINDOW_BORDERLESS);
        if (w != nullptr) SDL_SetWindowFullscreen(w, SDL_WINDOW_FULLSCREEN_DESKTOP);
        return w;
    }
    return SDL_CreateWindow(title, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, width, height, SDL_WINDOW_RESIZABLE);
}

bool SdlDisplay::Prepare(int frameW, int frameH) {
    if (m_window == nullptr) return false;
    if (m_renderer == nullptr) {
        m_renderer = SDL_CreateRenderer(m_window, -1, SDL_RENDERER_PRESENTVSYNC);
        if (m_renderer == nullptr) m_renderer = SDL_CreateRenderer(m_window, -1, SDL_RENDERER_SOFTWARE);
        if (m_renderer == nullptr) return false;
    }
    if (m_texture == nullptr || m_texW != frameW || m_texH != frameH) {
        if (m_texture != nullptr) SDL_DestroyTexture(m_texture);
        m_texture = SDL_CreateTexture(m_renderer, SDL_PIXELFORMAT_RGB888, SDL_TEXTUREACCESS_STREAMING, frameW, frameH);
        if (m_texture == nullptr) return false;
        m_texW = frameW;
        m_texH = frameH;
        SDL_RenderSetLogicalSize(m_renderer, frameW, frameH);
    }
    return true;
}

bool SdlDisplay::Present(int frameW, int frameH, const std::function<void(uint8_t*, int)>& compose) {
    if (!Prepare(frameW, frameH)) return false;
    void* pixels = nullptr;
    int pitch = 0;
    if (SDL_LockTexture(m_texture, nullptr, &pixels, &pitch) != 0) return false;
    compose(static_cast<uint8_t*>(pixels), pitch);
    SDL_UnlockTexture(m_texture);
    // Bars appear only when the window's shape differs from the frame's; otherwise
    // the texture covers every pixel and clearing first would be wasted work.
    int outW = 0, outH = 0;
    SDL_GetRendererOutputSize(m_renderer, &outW, &outH);
    if (int64_t(outW) * frameH != int64_t(outH) * frameW) {
        SDL_SetRenderDrawColor(m_renderer, 0, 0, 0, 255);
        SDL_RenderClear(m_renderer);
    }
    SDL_RenderCopy(m_renderer, m_texture, nullptr, nullptr);
    SDL_RenderPresent(m_renderer);
    return true;
}
