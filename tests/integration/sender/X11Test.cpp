// Screen capture and input injection against a real X server (Xvfb) of the
// test's own; skipped where Xvfb is not installed.
// gtest first: Xlib defines macros (None, Bool) that clash with its names.
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xlib.h>
// clang-format on
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "sender/InputInjector.h"
#include "sender/X11Source.h"

// Passed to posix_spawn so that Xvfb inherits the test's environment.
extern char** environ;

namespace {

class XvfbTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed";
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        // -displayfd picks a free display number and writes it to the pipe.
        std::string fdText = std::to_string(fds[1]);
        const char* argv[] = {"Xvfb", "-displayfd", fdText.c_str(), "-screen", "0", "320x240x24", "-nolisten", "tcp",
                              nullptr};
        ASSERT_EQ(posix_spawn(&m_pid, "/usr/bin/Xvfb", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
        // The parent's copy of the write end is closed so that read returns 0 if Xvfb exits
        // without writing, which ends the loop.
        close(fds[1]);
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        // Reads until a newline arrives, a read fails or returns 0, or 10 s pass with nothing to
        // read.
        while (number.find('\n') == std::string::npos && poll(&p, 1, 10000) > 0) {
            char c[16];
            ssize_t n = read(fds[0], c, sizeof c);
            if (n <= 0) break;
            number.append(c, static_cast<size_t>(n));
        }
        close(fds[0]);
        ASSERT_NE(number.find('\n'), std::string::npos) << "Xvfb did not start";
        // The text before the newline is the display number; a display name is written ":N".
        m_display = ":" + number.substr(0, number.find('\n'));
        m_dpy = XOpenDisplay(m_display.c_str());
        ASSERT_NE(m_dpy, nullptr);
    }
    void TearDown() override {
        if (m_dpy != nullptr) XCloseDisplay(m_dpy);
        // m_pid is positive only when the spawn succeeded; waitpid then reaps the server so no
        // zombie is left.
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
    }
    void FillRoot(int x, int y, int w, int h, unsigned long pixel) {
        Window root = DefaultRootWindow(m_dpy);
        GC gc = XCreateGC(m_dpy, root, 0, nullptr);
        // IncludeInferiors makes the fill on the root window show through any child windows.
        XSetSubwindowMode(m_dpy, gc, IncludeInferiors);
        XSetForeground(m_dpy, gc, pixel);
        XFillRectangle(m_dpy, root, gc, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
        XFreeGC(m_dpy, gc);
        // XSync waits until the server has drawn the rectangle, so the next capture sees it.
        XSync(m_dpy, False);
    }
    pid_t m_pid = -1;
    std::string m_display;
    Display* m_dpy = nullptr;
};

TEST_F(XvfbTest, CaptureSendsTheScreenThenOnlyWhatChanged) {
    X11Source src(80, m_display);
    ASSERT_EQ(src.Open(0, 0, 0, 0), 0) << src.GetErrorMessage();
    EXPECT_EQ(src.Width(), 320);
    EXPECT_EQ(src.Height(), 240);
    EXPECT_NE(src.Describe().find("XShm"), std::string::npos);

    std::vector<FrameSource::Rect> rects;
    // The first frame is the whole 320x240 screen as a single rectangle.
    ASSERT_EQ(src.NextFrame(rects), 0);
    ASSERT_EQ(rects.size(), 1u);
    EXPECT_EQ(rects[0].width, 320);
    EXPECT_EQ(rects[0].height, 240);
    EXPECT_GT(rects[0].size, 100u);

    // Nothing changed since the last frame, so no rectangle is sent.
    ASSERT_EQ(src.NextFrame(rects), 0);
    EXPECT_TRUE(rects.empty());

    FillRoot(100, 100, 20, 20, 0xFF0000);
    ASSERT_EQ(src.NextFrame(rects), 0);
    ASSERT_EQ(rects.size(), 1u);
    // A 20x20 change at (100,100) covers pixels 100..119, all inside the 64-pixel tile starting at
    // 64, so exactly one 64x64 rectangle at (64,64) comes back.
    EXPECT_EQ(rects[0].x, 64);
    EXPECT_EQ(rects[0].y, 64);
    EXPECT_EQ(rects[0].width, 64);
    EXPECT_EQ(rects[0].height, 64);
}

TEST_F(XvfbTest, InjectedInputReachesTheServer) {
    InputInjector inj;
    ASSERT_EQ(inj.Open(m_display.c_str()), 0) << inj.GetErrorMessage();
    // Half the X range lands on column 159 of 320, and the full range of 65536 on row 239, the
    // last row.
    inj.OnInputEvent(InputSink::kTypeAbsolute, InputSink::kAxisX, 32768);
    inj.OnInputEvent(InputSink::kTypeAbsolute, InputSink::kAxisY, 65536);
    const uint8_t leftDown[4] = {0x09, 0, 0, 0};
    // 0x09 sets bit 0, the left button; byte 3 holds the wheel, here 0.
    inj.OnMouseReport(leftDown);
    inj.OnInputEvent(InputSink::kTypeKey, 30, 1);  // KEY_A

    Window root, child;
    int rx = -1, ry = -1, wx, wy;
    unsigned mask = 0;
    char keys[32] = {};
    // Injected events reach the server asynchronously, so state is polled for up to 100×10 ms.
    for (int i = 0; i < 100; ++i) {
        XQueryPointer(m_dpy, DefaultRootWindow(m_dpy), &root, &child, &rx, &ry, &wx, &wy, &mask);
        XQueryKeymap(m_dpy, keys);
        // The keymap is a 256-bit array: key code 38 is byte 4, bit 6.
        if (rx == 159 && ry == 239 && (mask & Button1Mask) && (keys[38 / 8] & (1 << (38 % 8)))) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(rx, 159);
    EXPECT_EQ(ry, 239);
    EXPECT_TRUE(mask & Button1Mask);
    EXPECT_TRUE(keys[38 / 8] & (1 << (38 % 8)));  // X key code 38 = Linux 30 + 8

    // 0x08 clears bit 0, which releases the left button. The key event with value 0 releases A.
    const uint8_t up[4] = {0x08, 0, 0, 0};
    inj.OnMouseReport(up);
    inj.OnInputEvent(InputSink::kTypeKey, 30, 0);
    for (int i = 0; i < 100; ++i) {
        XQueryPointer(m_dpy, DefaultRootWindow(m_dpy), &root, &child, &rx, &ry, &wx, &wy, &mask);
        XQueryKeymap(m_dpy, keys);
        if (!(mask & Button1Mask) && !(keys[38 / 8] & (1 << (38 % 8)))) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(mask & Button1Mask);
    EXPECT_FALSE(keys[38 / 8] & (1 << (38 % 8)));
}

}  // namespace
