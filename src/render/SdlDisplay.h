#pragma once
// Shows the composed frame in an SDL window: one streaming texture of the frame
// size, scaled into the window keeping the aspect ratio. Every call must come
// from the thread that owns the window (it creates the renderer on first use).
#include <cstdint>
#include <functional>

struct SDL_Window;
struct SDL_Renderer;
struct SDL_Texture;

class SdlDisplay {
public:
    explicit SdlDisplay(SDL_Window* window);
    ~SdlDisplay();
    SdlDisplay(const SdlDisplay&) = delete;
    SdlDisplay& operator=(const SdlDisplay&) = delete;

    SDL_Window* Window() const { return m_window; }

    // Composes a frame of frameW x frameH into the texture through compose(pixels,
    // pitch) and presents it. False when the renderer or texture cannot be made.
    bool Present(int frameW, int frameH, const std::function<void(uint8_t*, int)>& compose);

    // A window for the frame: borderless full screen on the primary display, or
    // a normal window of width x height. Null on failure (SDL_GetError says why).
    static SDL_Window* CreateWindow(const char* title, bool fullScreen, int width, int height);

private:
    bool Prepare(int frameW, int frameH);

    SDL_Window* m_window;
    SDL_Renderer* m_renderer = nullptr;
    SDL_Texture* m_texture = nullptr;
    int m_texW = 0;
    int m_texH = 0;
};
