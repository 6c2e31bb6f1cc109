// The program with its window on a virtual X server: the standby screen is on
// the screen (checked by a screenshot) and SIGTERM ends it cleanly.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "render/PngWriter.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

pid_t Spawn(const std::vector<std::string>& args, const std::string& display, const std::string& outFile,
            bool withoutLeakCheck = false) {
    pid_t pid = fork();
    if (pid == 0) {
        if (withoutLeakCheck) {
            const char* asan = std::getenv("ASAN_OPTIONS");
            std::string options = asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : std::string();
            setenv("ASAN_OPTIONS", (options + "detect_leaks=0").c_str(), 1);
        }
        int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out >= 0) {
            dup2(out, 1);
            dup2(out, 2);
        }
        if (!display.empty()) setenv("DISPLAY", display.c_str(), 1);
        unsetenv("WAYLAND_DISPLAY");
        std::vector<char*> argv;
        std::vector<std::string> copy = args;
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// Exit code, or -1 when it did not end within timeoutMs.
int WaitFor(pid_t pid, int timeoutMs) {
    auto end = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
    while (SteadyClock::now() < end) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

void Stop(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

bool Exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// A screen picture read from an xwd file (32 bits per pixel, true colour),
// kept as B, G, R, X.
struct Screenshot {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> bgrx;

    bool Load(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::vector<uint8_t> f((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto u32 = [&](size_t field) {
            size_t o = field * 4;
            return uint32_t(f[o]) << 24 | uint32_t(f[o + 1]) << 16 | uint32_t(f[o + 2]) << 8 | f[o + 3];
        };
        if (f.size() < 100) return false;
        uint32_t headerSize = u32(0), byteOrder = u32(7), bpp = u32(11), bytesPerLine = u32(12);
        uint32_t redMask = u32(14), greenMask = u32(15), blueMask = u32(16), ncolors = u32(19);
        width = int(u32(4));
        height = int(u32(5));
        if (bpp != 32 || width <= 0 || height <= 0) return false;
        size_t data = size_t(headerSize) + size_t(ncolors) * 12;
        if (f.size() < data + size_t(bytesPerLine) * height) return false;
        auto shiftOf = [](uint32_t mask) {
            int s = 0;
            while (mask != 0 && (mask & 1) == 0) {
                mask >>= 1;
                ++s;
            }
            return s;
        };
        bgrx.assign(size_t(width) * height * 4, 0);
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const uint8_t* p = &f[data + size_t(y) * bytesPerLine + size_t(x) * 4];
                uint32_t v = byteOrder == 0 ? (uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0])
                                            : (uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]);
                uint8_t* o = &bgrx[(size_t(y) * width + x) * 4];
                o[0] = uint8_t((v & blueMask) >> shiftOf(blueMask));
                o[1] = uint8_t((v & greenMask) >> shiftOf(greenMask));
                o[2] = uint8_t((v & redMask) >> shiftOf(redMask));
            }
        }
        return true;
    }

    // Pixels within tolerance of the grey level in the given rows.
    size_t CountGrey(int level, int tolerance, int fromRow, int toRow) const {
        size_t n = 0;
        for (int y = std::max(0, fromRow); y < std::min(height, toRow); ++y) {
            for (int x = 0; x < width; ++x) {
                const uint8_t* p = &bgrx[(size_t(y) * width + x) * 4];
                if (std::abs(p[0] - level) <= tolerance && std::abs(p[1] - level) <= tolerance &&
                    std::abs(p[2] - level) <= tolerance)
                    ++n;
            }
        }
        return n;
    }
};

// A virtual X server of the test's own with the program on it.
class WindowProgram : public ::testing::Test {
protected:
    void SetUp() override {
        const char* receiver = std::getenv("KESTROVA_RECEIVER");
        ASSERT_NE(receiver, nullptr);
        m_receiver = receiver;
        if (!Exists("/usr/bin/Xvfb") || !Exists("/usr/bin/xwd")) GTEST_SKIP() << "Xvfb or xwd missing";

        char dirTemplate[] = "/tmp/kv-e2e-win-XXXXXX";
        ASSERT_NE(mkdtemp(dirTemplate), nullptr);
        m_dir = dirTemplate;
        int n = 0;
        for (int candidate = 77 + int(getpid() % 200); candidate < 400; ++candidate) {
            if (!Exists("/tmp/.X11-unix/X" + std::to_string(candidate)) &&
                !Exists("/tmp/.X" + std::to_string(candidate) + "-lock")) {
                n = candidate;
                break;
            }
        }
        ASSERT_NE(n, 0);
        m_display = ":" + std::to_string(n);
        // -noreset: the screenshots' short connections must not reset the server.
        m_xvfb = Spawn({"Xvfb", m_display, "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset"}, "",
                       m_dir + "/xvfb");
        const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
        auto end = SteadyClock::now() + std::chrono::seconds(10);
        while (!Exists(socket) && SteadyClock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!Exists(socket)) GTEST_SKIP() << "Xvfb did not start";
    }

    void TearDown() override {
        Stop(m_program);
        if (m_xvfb > 0) {
            kill(m_xvfb, SIGTERM);
            if (WaitFor(m_xvfb, 5000) < 0) Stop(m_xvfb);
        }
        if (!m_dir.empty()) {
            for (const char* f : {"/xvfb", "/out", "/xwd", "/screen.xwd", "/xdotool", "/xwininfo"}) std::remove((m_dir + f).c_str());
            rmdir(m_dir.c_str());
        }
    }

    void StartProgram() {
        // On a display without a GPU, SDL loads Mesa's software GL driver, which
        // keeps memory to the end and is unloaded before a sanitizer build's leak
        // check, so its blocks cannot be told apart from ours by name. The leak
        // check of our window code runs in the render library's own window tests.
        m_program = Spawn({m_receiver}, m_display, m_dir + "/out", true);
    }

    // Waits until the standby screen is on the screen; the last screenshot stays in shot.
    bool WaitForStandby(Screenshot& shot) {
        const std::string xwdFile = m_dir + "/screen.xwd";
        auto end = SteadyClock::now() + std::chrono::seconds(15);
        while (SteadyClock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            pid_t xwd = Spawn({"xwd", "-root", "-silent", "-display", m_display, "-out", xwdFile}, m_display,
                              m_dir + "/xwd");
            if (WaitFor(xwd, 10000) != 0 || !shot.Load(xwdFile)) continue;
            // Background: the plain light grey over most of the screen; texts: the
            // dark grey strokes in the band of the version, address and exit lines.
            size_t background = shot.CountGrey(240, 12, 0, shot.height);
            size_t text = shot.CountGrey(90, 40, shot.height * 440 / 768, shot.height * 640 / 768);
            if (background > size_t(shot.width) * shot.height / 2 && text > 300) return true;
        }
        return false;
    }

    // Runs xdotool on the test's display; its exit code.
    int Xdotool(std::vector<std::string> args) {
        args.insert(args.begin(), "xdotool");
        return WaitFor(Spawn(args, m_display, m_dir + "/xdotool"), 10000);
    }

    // Output of xwininfo with these arguments, or "" when it fails.
    std::string Xwininfo(std::vector<std::string> args) {
        const std::string file = m_dir + "/xwininfo";
        args.insert(args.begin(), "xwininfo");
        if (WaitFor(Spawn(args, m_display, file), 10000) != 0) return "";
        std::ifstream in(file);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // The id of the viewable top-level window with this title, or "" (xwininfo,
    // as xdotool does not match the UTF-8 titles of SDL's message boxes). A
    // window that exists but is not mapped yet can take neither focus nor keys.
    std::string FindWindow(const std::string& title) {
        std::istringstream in(Xwininfo({"-root", "-children"}));
        std::string line;
        while (std::getline(in, line)) {
            size_t q = line.find(" \"" + title + "\"");
            size_t id = line.find("0x");
            if (q == std::string::npos || id == std::string::npos || id > q) continue;
            const std::string found = line.substr(id, q - id);
            if (Xwininfo({"-id", found}).find("Map State: IsViewable") != std::string::npos) return found;
        }
        return "";
    }

    // Waits up to 10 s for the window to appear (or, with present false, to go).
    std::string WaitForWindow(const std::string& title, bool present = true, int timeoutMs = 10000) {
        std::string id;
        auto end = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
        while (SteadyClock::now() < end) {
            id = FindWindow(title);
            if (id.empty() != present) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return id;
    }

    // No window manager runs, so the test gives the keyboard focus itself. A
    // window that has just been mapped may refuse it for a moment.
    bool Focus(const std::string& title) {
        for (int attempt = 0; attempt < 5; ++attempt) {
            std::string id = WaitForWindow(title);
            if (id.empty()) return false;
            if (Xdotool({"windowfocus", "--sync", id}) == 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return false;
    }

    // Closes a message box with Return; pressed again if a box that was not yet
    // reading its keys let the first press go. True when the box is gone.
    bool CloseBox(const std::string& title) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (!Focus(title)) return WaitForWindow(title, false).empty();
            if (Xdotool({"key", "Return"}) != 0) continue;
            if (WaitForWindow(title, false, 3000).empty()) return true;
        }
        return false;
    }

    bool ProgramRunning() {
        int status = 0;
        return waitpid(m_program, &status, WNOHANG) == 0;
    }

    // Waits for the program to end; its exit code, or -1. Its output goes to out.
    int WaitForExit(std::string& out) {
        int code = WaitFor(m_program, 15000);
        if (code >= 0) m_program = -1;
        std::ifstream outFile(m_dir + "/out");
        out.assign(std::istreambuf_iterator<char>(outFile), std::istreambuf_iterator<char>());
        return code;
    }

    std::string m_receiver;
    std::string m_dir;
    std::string m_display;
    pid_t m_xvfb = -1;
    pid_t m_program = -1;
};

TEST_F(WindowProgram, StandbyScreenOnXvfbAndSigtermEndsCleanly) {
    StartProgram();
    Screenshot shot;
    bool seen = WaitForStandby(shot);
    EXPECT_TRUE(seen) << "standby screen not on the screen";
    if (seen) {
        if (const char* png = std::getenv("KESTROVA_STANDBY_PNG")) {
            EXPECT_EQ(PngWriter::Write(png, shot.bgrx.data(), shot.width, shot.height, shot.width * 4), 0);
        }
    }

    kill(m_program, SIGTERM);
    std::string out;
    EXPECT_EQ(WaitForExit(out), 0) << out;
    EXPECT_EQ(out.find("running headless"), std::string::npos) << out;
    EXPECT_EQ(out.find("single-instance check failed"), std::string::npos) << out;
}

// Escape must not end the receiver at the projector; F1 shows the About box,
// which Return closes; Alt+F4 ends the program cleanly.
TEST_F(WindowProgram, EscapeIsIgnoredF1ShowsAboutAltF4EndsCleanly) {
    if (!Exists("/usr/bin/xdotool") || !Exists("/usr/bin/xwininfo")) GTEST_SKIP() << "xdotool or xwininfo missing";
    StartProgram();
    Screenshot shot;
    ASSERT_TRUE(WaitForStandby(shot)) << "standby screen not on the screen";
    ASSERT_TRUE(Focus("Kestrova Receiver"));

    ASSERT_EQ(Xdotool({"key", "Escape"}), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_TRUE(ProgramRunning()) << "Escape ended the program";

    ASSERT_EQ(Xdotool({"key", "F1"}), 0);
    ASSERT_NE(WaitForWindow("About Kestrova Receiver"), "") << "no About box";
    EXPECT_TRUE(CloseBox("About Kestrova Receiver")) << "the About box stayed";
    EXPECT_TRUE(ProgramRunning());

    // With the box closed the window loop runs again and takes the next key.
    ASSERT_TRUE(Focus("Kestrova Receiver"));
    ASSERT_EQ(Xdotool({"key", "alt+F4"}), 0);
    std::string out;
    EXPECT_EQ(WaitForExit(out), 0) << out;
}

// Every command port taken by another program: Init fails, the "Initial Fail"
// box names the code and the message, the window stays after the box is
// closed, and Alt+F4 then ends the program with a failure exit code.
TEST_F(WindowProgram, FailedInitShowsTheInitialFailBoxAndTheWindowStays) {
    if (!Exists("/usr/bin/xdotool") || !Exists("/usr/bin/xwininfo")) GTEST_SKIP() << "xdotool or xwininfo missing";
    std::vector<int> taken;
    for (uint16_t port : {443, 3268, 389, 445, 515, 8080, 1688, 1689}) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << port;
        ASSERT_EQ(listen(fd, 1), 0);
        taken.push_back(fd);
    }
    StartProgram();
    ASSERT_NE(WaitForWindow("Initial Fail"), "") << "no Initial Fail box";
    EXPECT_TRUE(ProgramRunning());
    EXPECT_TRUE(CloseBox("Initial Fail")) << "the box stayed";
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(ProgramRunning()) << "the window went with the box";

    ASSERT_TRUE(Focus("Kestrova Receiver"));
    ASSERT_EQ(Xdotool({"key", "alt+F4"}), 0);
    std::string out;
    EXPECT_EQ(WaitForExit(out), 1) << out;
    EXPECT_NE(out.find("Initial Fail: ErrorCode: -6528701 "), std::string::npos) << out;
    for (int fd : taken) close(fd);
}

}  // namespace
