/*
 * Turns the command line into the public option fields of AppOptions, or into one error text kept
 * for ErrorText. Parse walks the arguments from left to right and sets flags directly. Options
 * that take a value go to TakeValue, which checks ranges with ParseNumber and reads the fallback
 * code file through ReadFallbackCode. The first failure stops parsing and returns Error with
 * m_error set. --help and --version return at once, so options after them are never checked.
 * HelpText is fixed text apart from the program name.
 */
#include "app/AppOptions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// True only for a non-empty string of ASCII digits 0-9; signs, blanks and the empty string are
// refused, so callers need no separate empty check.
bool AllDigits(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Whole decimal number within [low, high].
bool ParseNumber(const std::string& s, long long low, long long high, long long& out) {
    // The 12-digit cap keeps strtoll far below the long long limit, so the range check sees the
    // real value. A leading zero is allowed: "08080" is read as 8080.
    if (!AllDigits(s) || s.size() > 12) return false;
    out = std::strtoll(s.c_str(), nullptr, 10);
    // out is written even when the range check fails, so callers may use it only after a true
    // result.
    return out >= low && out <= high;
}

}  // namespace

// A later repeat of an option overwrites an earlier one, except --custom-port, which appends. For
// example, "--name A --name B" leaves name as "B", while "--custom-port 9000 --custom-port 9001"
// keeps both ports.
AppOptions::Action AppOptions::Parse(int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Returned as soon as it is seen, before anything after it is parsed: "--help --bogus"
        // yields Help, while "--bogus --help" yields Error.
        if (arg == "--help" || arg == "-h") return Action::Help;
        if (arg == "--version") return Action::Version;
        // --headless and --window are not checked against each other here; Parse only records each
        // flag.
        if (arg == "--headless") {
            headless = true;
        } else if (arg == "--window") {
            normalWindow = true;
        } else if (arg == "--no-audio") {
            audio = false;
        } else if (arg == "--no-change-resolution") {
            changeResolution = false;
        } else if (arg == "--no-rhid") {
            rhid = false;
        } else if (arg == "--no-override") {
            override = false;
        } else if (arg == "--login-code" || arg == "--fallback-code-file" || arg == "--recv-buf" ||
                   arg == "--custom-port") {
            // The value is the next argument as it stands, so "--name --log" takes "--log" as the
            // name; only a missing or empty next argument is refused.
            if (i + 1 >= argc || argv[i + 1][0] == '\0') {
                m_error = arg + " needs a value";
                return Action::Error;
            }
            // The pre-increment consumes the value so the loop does not read it as an option;
            // TakeValue sets m_error itself when it fails.
            if (!TakeValue(arg, argv[++i])) return Action::Error;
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
                // end must reach the string's end: "30" passes, but "30s" stops at 's' and is
                // refused. strtol skips leading blanks and reads a sign, so " 30" passes while
                // "-5" fails the range test.
                long s = std::strtol(value.c_str(), &end, 10);
                if (*end != '\0' || s < 1 || s > 86400) {
                    m_error = "--alive-timeout needs seconds from 1 to 86400: " + value;
                    return Action::Error;
                }
                // The range 1..86400 fits int32_t, so the cast keeps the value.
                aliveTimeoutS = int32_t(s);
            }
        } else if (arg == "--log") {
            consoleLog = true;
        } else if (arg == "--snapshot" || arg.rfind("--snapshot=", 0) == 0) {
            std::string value;
            if (arg == "--snapshot") {
                // Only a missing argument is caught here; an empty one, like an empty
                // "--snapshot=", falls through to the empty check below.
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

// Applies one valued option. arg is always one of the four names Parse routes here, so anything
// not matched first is handled as --custom-port. On failure it returns false through Fail, with
// m_error set.
bool AppOptions::TakeValue(const std::string& arg, const std::string& value) {
    long long n = 0;
    // "none" gives type 0 and "random" gives type 1. Exactly four digits, such as "0420", give
    // type 2, with loginCode kept as text so leading zeros survive. "123" and "12345" fail.
    if (arg == "--login-code") {
        if (value == "none") {
            loginCodeType = 0;
            loginCode.clear();
        } else if (value == "random") {
            loginCodeType = 1;
            loginCode.clear();
        } else if (value.size() == 4 && AllDigits(value)) {
            loginCodeType = 2;
            loginCode = value;
        } else {
            return Fail("--login-code needs none, random or four digits");
        }
        return true;
    }
    if (arg == "--fallback-code-file") return ReadFallbackCode(value);
    if (arg == "--recv-buf") {
        // The bounds run from 65536 up to 256 << 20 = 268435456, which fits uint32_t for the cast
        // below.
        if (!ParseNumber(value, kMinRecvBuf, kMaxRecvBuf, n))
            return Fail("--recv-buf needs bytes from " + std::to_string(kMinRecvBuf) + " to " +
                        std::to_string(kMaxRecvBuf) + ": " + value);
        recvBufBytes = uint32_t(n);
        return true;
    }
    // --custom-port
    if (!ParseNumber(value, 1, 65535, n)) return Fail("--custom-port needs a port from 1 to 65535: " + value);
    // Duplicates are kept: "--custom-port 80 --custom-port 80" stores 80 twice.
    customPorts.push_back(uint16_t(n));
    return true;
}

// The fallback code is a credential, so a file that others may read is refused
// rather than trusted. The code is the file's first line.
bool AppOptions::ReadFallbackCode(const std::string& path) {
    // The type and mode checks use fstat on this descriptor, so they describe the very file that
    // is then read.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail("--fallback-code-file: cannot open " + path + ": " + std::strerror(errno));
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return Fail("--fallback-code-file: not a regular file: " + path);
    }
    // Only the group and other read bits decide: modes 0600 and 0400 pass, while 0640 and 0604 are
    // refused.
    if (st.st_mode & (S_IRGRP | S_IROTH)) {
        ::close(fd);
        return Fail("--fallback-code-file: " + path + " is readable by others; chmod 600 it");
    }
    char buf[256];
    // A single read of at most 256 bytes; only the first line of what it returns is used.
    ssize_t len = ::read(fd, buf, sizeof(buf));
    ::close(fd);
    if (len < 0) return Fail("--fallback-code-file: cannot read " + path + ": " + std::strerror(errno));
    std::string code(buf, size_t(len));
    // find_first_of returns npos when there is no line break, and substr(0, npos) keeps the whole
    // text. For example, "4711\r\nrest" gives "4711".
    code = code.substr(0, code.find_first_of("\r\n"));
    while (!code.empty() && (code.back() == ' ' || code.back() == '\t')) code.pop_back();
    if (!AllDigits(code)) return Fail("--fallback-code-file: the first line of " + path + " must be digits");
    fallbackCode = code;
    return true;
}

std::string AppOptions::HelpText(const std::string& program) {
    return "Usage: " + program +
           " [--headless | --window] [--log] [--snapshot FILE] [--name TEXT]\n"
           "       [--background FILE] [--alive-timeout S] [--no-audio] [--no-change-resolution]\n"
           "       [--login-code none|random|NNNN] [--fallback-code-file FILE] [--recv-buf BYTES]\n"
           "       [--custom-port N]... [--no-rhid] [--no-override]\n"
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
           "  --login-code none|random|NNNN  senders log in without a code (default), with a\n"
           "                   four-digit code drawn at start, or with the given one; the\n"
           "                   standby screen shows the code\n"
           "  --fallback-code-file FILE  a code that is always accepted besides the login\n"
           "                   code (first line of FILE; refused when others can read FILE)\n"
           "  --recv-buf BYTES size of the image receive buffer (65536 to 268435456)\n"
           "  --custom-port N  also listen on TCP port N for the application (repeatable)\n"
           "  --no-rhid        do not send the local mouse and keyboard to the sender\n"
           "  --no-override    refuse a sender while its screen area is in use, instead of\n"
           "                   stopping whoever shows there\n"
           "  --version        print the version and exit\n"
           "  --help           print this text and exit\n"
           "\n"
           "Ports 443, 389, 445 and 515 need root or the capability CAP_NET_BIND_SERVICE;\n"
           "without them the receiver listens on the other ports and says which it could not\n"
           "open. To allow them: sudo setcap cap_net_bind_service=+ep <path of the program>\n";
}
