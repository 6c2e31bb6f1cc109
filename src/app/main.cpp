// kestrova-receiver: creates the receiver with the application's announce
// record, shows it in a borderless full-screen window (or runs headless) and
// serves until the window is closed, Alt+F4, SIGINT or SIGTERM.
#include <SDL.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "app/AppOptions.h"
#include "app/PortHint.h"
#include "app/SdlRhidAdapter.h"
#include "app/SingleInstance.h"
#include "app/WinScreenReceiver.h"
#include "common/LogContext.h"
#include "common/MessagePump.h"
#include "common/Version.h"
#include "hostfw/HostFirewall.h"
#include "receiver/AnnounceRecord.h"
#include "receiver/MySocketServer.h"
#include "receiver/render/AudioReceiver.h"
#include "receiver/render/FrameBuf.h"
#include "render/RenderLibrary.h"
#include "render/SdlAudioReceiver.h"
#include "render/SdlDisplay.h"

namespace {

constexpr const char* kWindowTitle = "Kestrova Receiver";

std::string ProgramPath(const char* argv0) {
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (n <= 0) return argv0;
    return std::string(path, size_t(n));
}

// The application's record: the defaults, capability indexes 5, 6, 9, 11, 12
// and 13 set to the byte 0, and the product name.
void FillAnnounceRecord(AnnounceRecord& record) {
    record.SetDefaults();
    for (size_t index : {5, 6, 9, 11, 12, 13}) record.SetCapability(index, 0);
    record.SetName(KESTROVA_PRODUCT_NAME);
}

// The SDL event a later start sends through SingleInstance; 0 while no window.
std::atomic<uint32_t> g_raiseEvent{0};

bool HasDisplay() {
    const char* x = std::getenv("DISPLAY");
    const char* wl = std::getenv("WAYLAND_DISPLAY");
    return (x != nullptr && *x != '\0') || (wl != nullptr && *wl != '\0');
}

// The window thread's loop: events, then a present of whatever changed.
class WindowLoop {
public:
    WindowLoop(SDL_Window* window, RenderLibrary& lib) : m_window(window), m_lib(lib) {}

    // Tells remote input the window's size; it listens only once the receiver runs.
    void StartRemoteInput() { m_rhid.Start(m_window); }

    bool QuitRequested() const { return m_quit.load(); }

    // One pass: waits at most waitMs for an event, handles every pending one
    // (or only the wake-ups when paintOnly), then presents.
    void Pass(int waitMs, bool paintOnly) {
        SDL_Event ev;
        if (!paintOnly && SDL_WaitEventTimeout(&ev, waitMs) == 1) {
            Handle(ev);
        }
        if (!paintOnly) {
            while (SDL_PollEvent(&ev) == 1) Handle(ev);
        } else {
            SDL_PumpEvents();
            while (SDL_PeepEvents(&ev, 1, SDL_GETEVENT, m_lib.WakeEventType(), m_lib.WakeEventType()) == 1) {
            }
        }
        m_lib.PresentIfChanged();
    }

private:
    void Handle(const SDL_Event& ev) {
        if (ev.type != 0 && ev.type == g_raiseEvent.load()) {
            SDL_RestoreWindow(m_window);
            SDL_RaiseWindow(m_window);
            return;
        }
        // Remote input sees every event; it drops them while it is switched off.
        m_rhid.Handle(ev);
        switch (ev.type) {
            case SDL_QUIT:
                m_quit.store(true);
                break;
            case SDL_WINDOWEVENT:
                if (ev.window.event == SDL_WINDOWEVENT_CLOSE) m_quit.store(true);
                if (ev.window.event == SDL_WINDOWEVENT_EXPOSED || ev.window.event == SDL_WINDOWEVENT_SIZE_CHANGED)
                    FrameBuf::Main();  // marks the frame changed, so it is presented again
                break;
            case SDL_KEYDOWN:
                // Escape is ignored on purpose: the receiver is not left by a stray key.
                if (ev.key.keysym.sym == SDLK_F4 && (ev.key.keysym.mod & KMOD_ALT) != 0) m_quit.store(true);
                if (ev.key.keysym.sym == SDLK_F1) ShowAbout();
                break;
            default:
                break;
        }
    }

    void ShowAbout() {
        std::string text = std::string(KESTROVA_PRODUCT_NAME) + " " + KESTROVA_VERSION +
                           "\nShows the screens of senders on the local network.";
        // Without a box (an X server without core fonts, say) the text still reaches the user.
        int shown = SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_INFORMATION, "About Kestrova Receiver", text.c_str(),
                                             m_window);
        if (shown != 0) {
            std::printf("%s\n", text.c_str());
            std::fflush(stdout);
        }
    }

    SDL_Window* m_window;
    RenderLibrary& m_lib;
    SdlRhidAdapter m_rhid;
    std::atomic<bool> m_quit{false};
};

}  // namespace

int main(int argc, char** argv) {
    AppOptions options;
    switch (options.Parse(argc, argv)) {
        case AppOptions::Action::Help:
            std::fputs(AppOptions::HelpText("kestrova-receiver").c_str(), stdout);
            return 0;
        case AppOptions::Action::Version:
            std::printf("kestrova-receiver %s\n", KESTROVA_VERSION);
            return 0;
        case AppOptions::Action::Error:
            std::fprintf(stderr, "kestrova-receiver: %s (see --help)\n", options.ErrorText().c_str());
            return 2;
        case AppOptions::Action::Run:
            break;
    }
    // Blocked here, before any thread starts, so every thread inherits the mask
    // and the signals are only taken by sigwait.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // Only one receiver per user: a later start brings the running one's window forward.
    const std::string instanceDir = SingleInstance::DefaultDir();
    SingleInstance instance(instanceDir, SingleInstance::DefaultName(instanceDir));
    switch (instance.Acquire([] {
        uint32_t type = g_raiseEvent.load();
        if (type == 0) return;
        SDL_Event ev{};
        ev.type = type;
        SDL_PushEvent(&ev);
    })) {
        case SingleInstance::Role::First:
            break;
        case SingleInstance::Role::Second:
            std::puts("kestrova-receiver: already running; asked it to show its window");
            return 0;
        case SingleInstance::Role::Error:
            // Not being able to tell must not keep the receiver from running.
            std::fprintf(stderr, "kestrova-receiver: single-instance check failed (%s); running anyway\n",
                         instance.ErrorText().c_str());
            break;
    }

    bool headless = options.headless;
    if (!headless && !HasDisplay()) {
        std::fputs("kestrova-receiver: no display (DISPLAY and WAYLAND_DISPLAY are unset); running headless\n",
                   stderr);
        headless = true;
    }

    // SDL would otherwise turn SIGINT/SIGTERM into its own quit handling.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");

    LogContext consoleLog;
    if (options.consoleLog) ResetToConsole(&consoleLog);

    RenderLibrary::Options renderOptions;
    renderOptions.headless = headless;
    RenderLibrary renderLibrary(renderOptions);
    FrameBuf::Install(&renderLibrary);
    AudioReceiver::InstallFactory([] { return std::make_unique<SdlAudioReceiver>(); });

    SDL_Window* window = nullptr;
    if (!headless) {
        window = SdlDisplay::CreateWindow(kWindowTitle, !options.normalWindow, 1024, 768);
        if (window == nullptr) {
            std::fprintf(stderr, "kestrova-receiver: no window (%s); running headless\n", SDL_GetError());
            headless = true;
        } else {
            FrameBuf::SetWindow(window);
        }
    }
    std::unique_ptr<WindowLoop> loop;
    if (window != nullptr) {
        loop = std::make_unique<WindowLoop>(window, renderLibrary);
        uint32_t raise = SDL_RegisterEvents(1);
        if (raise != uint32_t(-1)) g_raiseEvent.store(raise);
        WindowLoop* l = loop.get();
        SetThreadPumpHook([l](bool paintOnly) { l->Pass(0, paintOnly); });
    }

    // The frame starts at the size of the screen it is shown on.
    FrameBuf::Change(FrameBuf::GetWidthOfDispOut(FrameBuf::kDefaultDisplayOutput),
                     FrameBuf::GetHeightOfDispOut(FrameBuf::kDefaultDisplayOutput), 12, false, false, 0);

    HostFirewall().RegisterThisHost();

    // With a window the signals are taken by their own thread and turned into a
    // quit event (or a snapshot) for the window loop.
    std::atomic<bool> stopSignalThread{false};
    std::thread signalThread;
    std::atomic<bool> signalQuit{false};
    if (window != nullptr) {
        signalThread = std::thread([&] {
            for (;;) {
                int sig = 0;
                if (sigwait(&signals, &sig) != 0) continue;
                if (stopSignalThread.load()) return;
                if (sig == SIGUSR1) {
                    if (!options.snapshotFile.empty() && renderLibrary.WriteSnapshot(options.snapshotFile) < 0)
                        std::fprintf(stderr, "kestrova-receiver: snapshot to %s failed: %s\n",
                                     options.snapshotFile.c_str(), renderLibrary.GetErrorMessage().c_str());
                    continue;
                }
                signalQuit.store(true);
                SDL_Event ev{};
                ev.type = SDL_QUIT;
                SDL_PushEvent(&ev);
            }
        });
    }

    AnnounceRecord record;
    FillAnnounceRecord(record);
    if (!options.name.empty()) record.SetName(options.name);
    int exitCode = 0;
    {
        WinScreenReceiver::Options receiverOptions;
        if (!options.background.empty()) receiverOptions.strBackground = options.background;
        receiverOptions.bCodeDecidesLogin = options.loginCodeType != 0;
        receiverOptions.strFallbackCode = options.fallbackCode;
        WinScreenReceiver receiver(receiverOptions);
        // Attached first, so --log shows the settings below being applied.
        if (options.consoleLog) receiver.SetLog(&consoleLog);
        receiver.SetLoginCode(options.loginCodeType, options.loginCode.c_str(), options.fallbackCode.c_str());
        if (options.recvBufBytes != 0) receiver.SetRecvBuf(options.recvBufBytes);
        if (!options.customPorts.empty()) receiver.SetCustomPort(options.customPorts);
        receiver.SetRhidEnable(options.rhid);
        receiver.SetPlayImageOverride(options.override);
        receiver.SetAudioEnable(options.audio);
        receiver.SetChangeResolution(options.changeResolution);
        if (options.aliveTimeoutS > 0) receiver.SetAliveTimeout(options.aliveTimeoutS);
        int32_t result = receiver.Init(&record);
        if (auto server = receiver.GetSocketServer()) {
            std::string hint = PortHint::Format(server->GetFailedPorts(), ProgramPath(argv[0]));
            if (!hint.empty()) std::fputs(hint.c_str(), stderr);
        }
        if (result != 0) {
            std::string text = std::string("ErrorCode: ") + std::to_string(receiver.GetErrorCode()) + " " +
                               receiver.GetErrorMessage();
            std::fprintf(stderr, "Initial Fail: %s\n", text.c_str());
            exitCode = 1;
            // Standard error above already has the text if the box cannot be shown.
            if (window != nullptr)
                SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, "Initial Fail", text.c_str(), window);
        } else {
            FrameBuf::Main();
        }
        if (window != nullptr) {
            // The window stays, also after a failed start, until it is closed.
            if (result == 0) loop->StartRemoteInput();
            while (!loop->QuitRequested()) loop->Pass(10, false);
            if (signalQuit.load()) exitCode = result != 0 ? 1 : 0;
        } else if (result == 0) {
            for (;;) {
                int sig = 0;
                if (sigwait(&signals, &sig) != 0) continue;
                if (sig == SIGUSR1) {
                    if (!options.snapshotFile.empty() && renderLibrary.WriteSnapshot(options.snapshotFile) < 0)
                        std::fprintf(stderr, "kestrova-receiver: snapshot to %s failed: %s\n",
                                     options.snapshotFile.c_str(), renderLibrary.GetErrorMessage().c_str());
                    continue;
                }
                break;
            }
        }
        receiver.Uninit();
    }
    if (signalThread.joinable()) {
        stopSignalThread.store(true);
        pthread_kill(signalThread.native_handle(), SIGUSR1);
        signalThread.join();
    }
    SetThreadPumpHook({});
    g_raiseEvent.store(0);
    FrameBuf::Uninit();
    FrameBuf::SetWindow(nullptr);
    if (window != nullptr) SDL_DestroyWindow(window);
    AudioReceiver::InstallFactory({});
    FrameBuf::Install(nullptr);
    return exitCode;
}
