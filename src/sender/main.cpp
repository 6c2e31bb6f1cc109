// kestrova-send: the reference sender of Kestrova Receiver.
#include <signal.h>

#include <cstdio>

#include "common/LogContext.h"
#include "common/Version.h"
#include "sender/DiscoverCommand.h"
#include "sender/ProjectCommand.h"
#include "sender/SendOptions.h"

namespace {

// Runs in signal context and only forwards the stop request to ProjectCommand; the orderly
// shutdown is left to the running projection.
void OnStopSignal(int) { ProjectCommand::RequestStop(); }

void InstallStopSignals() {
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    // A second Ctrl+C ends the program at once, should the orderly stop hang.
    sa.sa_flags = SA_RESETHAND;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // Ignoring SIGPIPE makes a write to a connection that the peer closed fail with EPIPE instead
    // of ending the process.
    signal(SIGPIPE, SIG_IGN);
}

}  // namespace

int main(int argc, char** argv) {
    SendOptions options;
    if (!options.Parse(argc, argv)) {
        std::fprintf(stderr, "kestrova-send: %s\n", options.Error().c_str());
        return 2;
    }
    if (options.command == SendOptions::Command::Help || options.help) {
        std::fputs(options.HelpText().c_str(), stdout);
        return 0;
    }
    if (options.command == SendOptions::Command::Version) {
        std::printf("kestrova-send %s\n", KESTROVA_VERSION);
        return 0;
    }
    LogContext log;
    // logp stays null unless verbose was given, so commands run without a log context by default.
    LogContext* logp = nullptr;
    if (options.verbose) {
        ResetToConsole(&log);
        logp = &log;
    }
    if (options.command == SendOptions::Command::Discover) return DiscoverCommand::Run(options, stdout, stderr, logp);
    // The handlers go in only for a projection; discover has already returned above, so Ctrl+C
    // keeps its default action there.
    InstallStopSignals();
    ProjectCommand project(options, stdout, stderr, logp);
    return project.Run();
}
