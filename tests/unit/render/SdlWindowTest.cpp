// The SDL window backend on a real X server without a screen (Xvfb): the
// picture shows up in a screenshot taken with xwd.
#include <gtest/gtest.h>
#include <SDL.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <thread>

#include "common/Wire.h"
#include "render/RenderLibrary.h"
#include "render/SdlDisplay.h"
#include "RenderTestImages.h"

using namespace rtest;

// SDL's video start-up opens D-Bus, whose library keeps memory it never frees
// on purpose; that is not ours to report.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\n"; }

namespace {

#if defined(__SANITIZE_THREAD__)
constexpr bool kUnderTsan = true;
#else
constexpr bool kUnderTsan = false;
#endif

bool OnPath(const char* prog) {
    std::string cmd = std::string("command -v ") + prog + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// Starts Xvfb on a free display number it picks itself.
class Xvfb {
public:
    bool Start(int w, int h) {
        int fds[2];
        if (pipe(fds) != 0) return false;
        m_pid = fork();
        if (m_pid == 0) {
            close(fds[0]);
            int devnull = open("/dev/null", O_WRONLY);
            dup2(devnull, 2);
            std::string fd = std::to_string(fds[1]);
            std::string screen = std::to_string(w) + "x" + std::to_string(h) + "x24";
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-nolisten", "tcp",
                   nullptr);
            _exit(127);
        }
        close(fds[1]);
        std::string num;
        char c;
        while (read(fds[0], &c, 1) == 1 && c != '\n') num += c;
        close(fds[0]);
        if (num.empty()) return false;
        m_display = ":" + num;
        return true;
    }
    ~Xvfb() {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
    }
    const std::string& Display() const { return m_display; }

private:
    pid_t m_pid = -1;
    std::string m_display;
};

// A screenshot of the root window as 0xRRGGBB values.
struct Shot {
    int width = 0, height = 0;
    std::vector<uint32_t> px;
    uint32_t At(int x, int y) const { return px[size_t(y) * width + x]; }
};

Shot TakeScreenshot(const std::string& display) {
    Shot s;
    std::string path = ::testing::TempDir() + "kv_xwd_" + std::to_string(getpid());
    std::string cmd = "xwd -root -silent -display " + display + " -out " + path;
    int rc = std::system(cmd.c_str());
    if (rc != 0) {
        ADD_FAILURE() << cmd << " -> " << rc;
        return s;
    }
    std::ifstream f(path, std::ios::binary);
    std::vector<uint8_t> b((std::istreambuf_iterator<char>(f)), {});
    unlink(path.c_str());
    if (b.size() < 100) return s;
    auto field = [&](int i) { return wire::GetBE32(&b[size_t(i) * 4]); };
    uint32_t headerSize = field(0), width = field(4), height = field(5), byteOrder = field(7), bpp = field(11),
             bytesPerLine = field(12), ncolors = field(19);
    uint32_t rmask = field(14), gmask = field(15), bmask = field(16);
    size_t off = headerSize + size_t(ncolors) * 12;
    // xwd may report 24 bits per pixel for 32-bit pixels: the row length tells.
    const uint32_t bytesPerPixel = width == 0 ? 0 : bytesPerLine / width;
    if ((bpp != 24 && bpp != 32) || (bytesPerPixel != 3 && bytesPerPixel != 4) ||
        off + size_t(bytesPerLine) * height > b.size()) {
        ADD_FAILURE() << "unexpected xwd format: " << bpp << " bits, " << bytesPerLine << " bytes per line";
        return s;
    }
    s.width = int(width);
    s.height = int(height);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            const uint8_t* p = &b[off + y * bytesPerLine + x * bytesPerPixel];
            uint32_t v = 0;
            for (uint32_t k = 0; k < bytesPerPixel; ++k)
                v |= uint32_t(p[k]) << (byteOrder == 0 ? 8 * k : 8 * (bytesPerPixel - 1 - k));
            auto chan = [](uint32_t v, uint32_t mask) {
                if (mask == 0) return 0u;
                while ((mask & 1) == 0) { mask >>= 1; v >>= 1; }
                return v & mask & 0xFF;
            };
            s.px.push_back((chan(v, rmask) << 16) | (chan(v, gmask) << 8) | chan(v, bmask));
        }
    return s;
}

bool NearRgb(uint32_t v, Bgrx c, int tol = 16) {
    return std::abs(int((v >> 16) & 0xFF) - c.r) <= tol && std::abs(int((v >> 8) & 0xFF) - c.g) <= tol &&
           std::abs(int(v & 0xFF) - c.b) <= tol;
}

TEST(SdlWindow, ShowsThePictureOnAnXServer) {
    if (kUnderTsan) GTEST_SKIP() << "X11 and SDL are not built for ThreadSanitizer";
    if (!OnPath("Xvfb") || !OnPath("xwd")) GTEST_SKIP() << "Xvfb or xwd missing";
    Xvfb x;
    ASSERT_TRUE(x.Start(640, 480));
    setenv("DISPLAY", x.Display().c_str(), 1);
    setenv("SDL_VIDEODRIVER", "x11", 1);
    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
    {
        RenderLibrary::Options o;
        o.headless = false;
        RenderLibrary lib(o);
        EXPECT_EQ(lib.GetWidthOfDispOut(20), 640);
        EXPECT_EQ(lib.GetHeightOfDispOut(20), 480);
        SDL_Window* win = SdlDisplay::CreateWindow("Kestrova Receiver", true, 0, 0);
        ASSERT_NE(win, nullptr) << SDL_GetError();
        ASSERT_EQ(lib.SetWindow(win), 0);
        // Wait until the window is on the screen; what is drawn before is lost.
        SDL_Event ev;
        for (int i = 0; i < 100; ++i) {
            bool exposed = false;
            while (SDL_PollEvent(&ev))
                if (ev.type == SDL_WINDOWEVENT && ev.window.event == SDL_WINDOWEVENT_EXPOSED) exposed = true;
            lib.PresentIfChanged();  // as the program's event loop does after every pass
            if (exposed) break;
            SDL_Delay(10);
        }

        // Quarter 4 and the whole screen's picture: quarter mode shows quarter 4 only.
        ASSERT_GT(lib.Change(4, 160, 120, 16, false, false, 0), 0);
        std::vector<uint8_t> q = Jpeg(Halves(160, 120, kRed, kBlue), 160, 120, TJSAMP_444, 95);
        // Rendered on another thread, as an image player does: the window thread is woken.
        std::thread player([&] { lib.Render(4, 0, 0, 159, 119, uint32_t(q.size()), q.data(), true, 4); });
        player.join();
        bool woken = false;
        while (SDL_WaitEventTimeout(&ev, 200))
            if (ev.type == lib.WakeEventType()) woken = true;
        EXPECT_TRUE(woken);

        bool presented = false;
        for (int i = 0; i < 50 && !presented; ++i) {
            SDL_PumpEvents();
            presented = lib.PresentIfChanged();
            if (!presented) SDL_Delay(20);
        }
        ASSERT_TRUE(presented);
        EXPECT_FALSE(lib.PresentIfChanged());  // nothing changed since
        SDL_Delay(100);
        SDL_PumpEvents();

        Shot shot = TakeScreenshot(x.Display());
        ASSERT_EQ(shot.width, 640);
        ASSERT_EQ(shot.height, 480);
        // Quarter 4 is 320..639 x 240..479; its picture is scaled 2x.
        EXPECT_TRUE(NearRgb(shot.At(400, 360), kRed)) << std::hex << shot.At(400, 360);
        EXPECT_TRUE(NearRgb(shot.At(560, 360), kBlue)) << std::hex << shot.At(560, 360);
        EXPECT_TRUE(NearRgb(shot.At(160, 120), kBlack)) << std::hex << shot.At(160, 120);
        EXPECT_TRUE(NearRgb(shot.At(160, 360), kBlack)) << std::hex << shot.At(160, 360);

        lib.SetWindow(nullptr);
        SDL_DestroyWindow(win);
    }
    // SDL video stays up to the end of the process: shutting it down leaves
    // more D-Bus memory behind.
}

}  // namespace
