// kestrova-receiver: creates the receiver with the application's announce
// record, starts it and serves until SIGINT or SIGTERM.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>

#include "app/AppOptions.h"
#include "app/PortHint.h"
#include "common/LogContext.h"
#include "common/Version.h"
#include "receiver/AnnounceRecord.h"
#include "receiver/MySocketServer.h"
#include "receiver/ScreenReceiver.h"
#include "receiver/render/AudioReceiver.h"
#include "receiver/render/FrameBuf.h"
#include "render/RenderLibrary.h"
#include "render/SdlAudioReceiver.h"

namespace {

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
    if (!options.headless) std::fputs("kestrova-receiver: this build has no window yet; running headless\n", stderr);

    // Blocked here, before any thread starts, so every thread inherits the mask
    // and the signals are only taken by sigwait below.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    LogContext consoleLog;
    if (options.consoleLog) ResetToConsole(&consoleLog);

    RenderLibrary::Options renderOptions;
    renderOptions.headless = true;
    RenderLibrary renderLibrary(renderOptions);
    FrameBuf::Install(&renderLibrary);
    AudioReceiver::InstallFactory([] { return std::make_unique<SdlAudioReceiver>(); });

    // The frame starts at the size of the screen it is shown on.
    FrameBuf::Change(FrameBuf::GetWidthOfDispOut(FrameBuf::kDefaultDisplayOutput),
                     FrameBuf::GetHeightOfDispOut(FrameBuf::kDefaultDisplayOutput), 12, false, false, 0);

    AnnounceRecord record;
    FillAnnounceRecord(record);
    int exitCode = 0;
    {
        ScreenReceiver receiver;
        if (options.consoleLog) receiver.SetLog(&consoleLog);
        int32_t result = receiver.Init(&record);
        if (auto server = receiver.GetSocketServer()) {
            std::string hint = PortHint::Format(server->GetFailedPorts(), ProgramPath(argv[0]));
            if (!hint.empty()) std::fputs(hint.c_str(), stderr);
        }
        if (result != 0) {
            std::fprintf(stderr, "Initial Fail: %s %d %s\n", "ErrorCode:", receiver.GetErrorCode(),
                         receiver.GetErrorMessage().c_str());
            exitCode = 1;
        } else {
            FrameBuf::Main();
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
    FrameBuf::Uninit();
    AudioReceiver::InstallFactory({});
    FrameBuf::Install(nullptr);
    return exitCode;
}
