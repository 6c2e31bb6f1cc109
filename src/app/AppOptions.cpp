#include "app/AppOptions.h"

#include <cstdlib>
#include <cstring>

AppOptions::Action AppOptions::Parse(int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") return Action::Help;
        if (arg == "--version") return Action::Version;
        if (arg == "--headless") {
            headless = true;
        } else if (arg == "--window") {
            normalWindow = true;
        } else if (arg == "--no-audio") {
            audio = false;
        } else if (arg == "--no-change-resolution") {
            changeResolution = false;
        } else if (arg == "--name" || arg == "--background" || arg == "--alive-timeout") {
            if (i + 1 >= argc || argv[i + 1][0] == '\0') {
                m_error = arg + " needs a value";
                return Action::Error;
            }
            const std::string value = argv[++i];
            if (arg == "--name") {
                name = value;
            } else if (arg == "--background") {
                background = value;
            } else {
                char* end = nullptr;
                long s = std::strtol(value.c_str(), &end, 10);
                if (*end != '\0' || s < 1 || s > 86400) {
                    m_error = "--alive-timeout needs seconds from 1 to 86400: " + value;
                    return Action::Error;
                }
                aliveTimeoutS = int32_t(s);
            }
        } else if (arg == "--log") {
            consoleLog = true;
        } else if (arg == "--snapshot" || arg.rfind("--snapshot=", 0) == 0) {
            std::string value;
            if (arg == "--snapshot") {
                if (i + 1 >= argc) {
                    m_error = "--snapshot needs a file name";
                    return Action::Error;
                }
                value = argv[++i];
            } else {
                value = arg.substr(std::strlen("--snapshot="));
            }
            if (value.empty()) {
                m_error = "--snapshot needs a file name";
                return Action::Error;
            }
            snapshotFile = value;
        } else {
            m_error = "unknown option: " + arg;
            return Action::Error;
        }
    }
    return Action::Run;
}

std::string AppOptions::HelpText(const std::string& program) {
    return "Usage: " + program +
           " [--headless | --window] [--log] [--snapshot FILE] [--name TEXT]\n"
           "       [--background FILE] [--alive-timeout S] [--no-audio] [--no-change-resolution]\n"
           "Kestrova Receiver: shows the screens of senders on the local network.\n"
           "It answers discovery on UDP ports 1047-1049 and listens for senders on TCP ports\n"
           "443, 3268, 389, 445, 515, 8080, 1688 (audio) and 1689 (log switch), showing the\n"
           "picture in a borderless full-screen window, until the window is closed (Alt+F4)\n"
           "or it gets SIGINT or SIGTERM. F1 shows the version. Escape does nothing.\n"
           "One receiver runs per user: a second start brings the first one's window forward\n"
           "and exits.\n"
           "\n"
           "  --headless       run without a window (also when there is no display:\n"
           "                   DISPLAY and WAYLAND_DISPLAY unset)\n"
           "  --window         a normal 1024x768 window instead of full screen\n"
           "  --log            write the diagnostic log to standard error from the start\n"
           "                   (otherwise it starts when something connects to TCP port 1689)\n"
           "  --snapshot FILE  write the current picture as PNG to FILE each time the\n"
           "                   program gets SIGUSR1\n"
           "  --name TEXT      the name senders see (default: Kestrova Receiver)\n"
           "  --background FILE  picture behind the standby screen's texts\n"
           "  --alive-timeout S  seconds without a keep-alive before a sender is dropped\n"
           "  --no-audio       play no sender sound\n"
           "  --no-change-resolution  never change the display resolution for a sender\n"
           "  --version        print the version and exit\n"
           "  --help           print this text and exit\n"
           "\n"
           "Ports 443, 389, 445 and 515 need root or the capability CAP_NET_BIND_SERVICE;\n"
           "without them the receiver listens on the other ports and says which it could not\n"
           "open. To allow them: sudo setcap cap_net_bind_service=+ep <path of the program>\n";
}
