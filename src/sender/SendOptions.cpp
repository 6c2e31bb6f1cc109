/*
 * Turns argv into SendOptions fields. Parse picks the command from the first argument and hands
 * the rest to ParseDiscover or ParseProject. Both walk the arguments once, accept "--name value"
 * as well as "--name=value" through SplitArg, and check each value with the small parsers at the
 * top. The first bad argument stops parsing and leaves its message in m_error through Fail;
 * nothing is printed. After its loop, ParseProject checks how the options combine and takes the
 * login code and the user name from the environment when they were not given.
 */
#include "sender/SendOptions.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Succeeds only when strtoll reads the whole string without overflow and the value lies in [lo,
// hi]; out is written only on success. The base defaults to 10, so "0x10" stops at the 'x' and
// fails.
bool ParseInt(const std::string& text, long long lo, long long hi, long long& out, int base = 10) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, base);
    if (errno != 0 || end == text.c_str() || *end != '\0' || v < lo || v > hi) return false;
    // strtoll accepts leading blanks and signs; a value must be plain digits.
    if (text[0] == ' ' || text[0] == '+' || (text[0] == '-' && lo >= 0)) return false;
    out = v;
    return true;
}

// Same pattern as ParseInt for a decimal: the whole string must be read and the value must lie
// within [lo, hi]. out is left untouched on failure.
bool ParseSeconds(const std::string& text, double lo, double hi, double& out) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    // Written as a negated range test so that NaN, which strtod reads from "nan", fails both
    // comparisons and is rejected. "inf" fails the upper bound.
    if (errno != 0 || end == text.c_str() || *end != '\0' || !(v >= lo && v <= hi)) return false;
    out = v;
    return true;
}

// The whole screen has four spellings: "0x80", "0X80", "128" and "full". The quarters are the
// single digits 1 to 4, stored as 1 to 4, so "5" and "01" fail.
bool ParseSplit(const std::string& text, uint8_t& out) {
    if (text == "0x80" || text == "0X80" || text == "128" || text == "full") {
        out = SendOptions::kWholeScreen;
        return true;
    }
    if (text.size() == 1 && text[0] >= '1' && text[0] <= '4') {
        out = static_cast<uint8_t>(text[0] - '0');
        return true;
    }
    return false;
}

// Takes text by value so it can drop one leading '#': "#2060C0" becomes "2060C0" and then
// 0x2060C0. Six hex digits always fit in 32 bits, and the digit check leaves strtoul nothing to
// reject.
bool ParseColor(std::string text, uint32_t& out) {
    if (!text.empty() && text[0] == '#') text.erase(0, 1);
    if (text.size() != 6) return false;
    for (char c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    out = static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 16));
    return true;
}

// Splits at the first 'x' or 'X': "1920x1080" gives 1920 and 1080, each checked for 16 to 8192.
// "1920x" fails on the empty height. w and h change only when both parts are good.
bool ParseSize(const std::string& text, int& w, int& h) {
    size_t x = text.find_first_of("xX");
    if (x == std::string::npos) return false;
    long long a, b;
    if (!ParseInt(text.substr(0, x), 16, 8192, a) || !ParseInt(text.substr(x + 1), 16, 8192, b)) return false;
    w = static_cast<int>(a);
    h = static_cast<int>(b);
    return true;
}

// Splits "--name=value" into name and value; other arguments stay whole.
void SplitArg(const std::string& arg, std::string& name, std::string& value, bool& hasValue) {
    // Only an argument that starts with "--" is split, at its first '=': "--user=a=b" gives name
    // "--user" and value "a=b". When nothing is split, value keeps what it held, so callers read
    // it only when hasValue is set.
    hasValue = false;
    name = arg;
    if (arg.rfind("--", 0) == 0) {
        size_t eq = arg.find('=');
        if (eq != std::string::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
            hasValue = true;
        }
    }
}

}  // namespace

// Returns false so each parse step can end with return Fail(...); the message of the last call is
// the one kept.
bool SendOptions::Fail(const std::string& message) {
    m_error = message;
    return false;
}

std::string SendOptions::Usage() {
    return "Usage: kestrova-send COMMAND [OPTIONS]\n"
           "The reference sender of Kestrova Receiver.\n"
           "\n"
           "Commands:\n"
           "  discover          find receivers on the local networks\n"
           "  project HOST      project a picture source onto the receiver at HOST\n"
           "\n"
           "  kestrova-send COMMAND --help   shows the options of a command\n"
           "  --help, -h        this text\n"
           "  --version         the program version\n"
           "\n"
           "Exit status: 0 success, 1 error, 2 bad command line, 3 refused by the receiver\n"
           "(login or projection), 4 no receiver answered (discover).\n";
}

std::string SendOptions::DiscoverHelp() {
    return "Usage: kestrova-send discover [--timeout S] [--to ADDR]...\n"
           "Sends the discovery request \"WPPS\" to UDP ports 1047, 1048 and 1049 on every\n"
           "IPv4 broadcast address of this host and on each --to address, and lists every\n"
           "receiver that answers: address, name, model, ports, and whether it needs a\n"
           "login code.\n"
           "\n"
           "  --timeout S       seconds to wait for answers (0.1 to 60, default 2)\n"
           "  --to ADDR         also ask this IPv4 address (repeatable), e.g. 127.0.0.1\n"
           "  --verbose         diagnostic log on standard error\n"
           "  --help            this text\n"
           "\n"
           "Exit status: 0 when at least one receiver answered, 4 when none did, 1 on error.\n";
}

std::string SendOptions::ProjectHelp() {
    return "Usage: kestrova-send project HOST SOURCE [OPTIONS]\n"
           "Logs in to the receiver at HOST (an IPv4 address), asks to project and streams\n"
           "the source as JPEG image blocks until --frames or --duration is reached, the\n"
           "receiver asks to stop, or Ctrl+C (the request to stop is then sent to the\n"
           "receiver). A progress line on standard error shows frames sent, frames per\n"
           "second and bytes per second.\n"
           "\n"
           "Source (exactly one):\n"
           "  --test-pattern    a moving pattern with a frame counter\n"
           "  --images DIR      the JPEG and PNG files of DIR in name order, looping\n"
           "                    (loaded once at start; JPEGs of the frame size are sent as they are)\n"
           "  --x11             the local X screen ($DISPLAY) through XShm; only changed\n"
           "                    areas are sent, each rectangle one JPEG block\n"
           "\n"
           "Options:\n"
           "  --split S         0x80 whole screen (default), or quarter 1, 2, 3 or 4\n"
           "  --prebuf MS       pre-buffer time in milliseconds (0 to 65535, default 0:\n"
           "                    blocks are shown as soon as they arrive)\n"
           "  --ack             ask for one acknowledgement per block and keep at most\n"
           "                    --ack-window blocks unacknowledged; at the end, wait up to\n"
           "                    2 s until the receiver has taken every block\n"
           "  --ack-window N    blocks in flight with --ack (1 to 256, default 4)\n"
           "  --login-code CODE the receiver's login code (at most 8 characters; default\n"
           "                    $KESTROVA_LOGIN_CODE, else none)\n"
           "  --user NAME       user name shown by the receiver (default $USER)\n"
           "  --fps N           frames per second (0 to 240, default 30; 0 sends as fast\n"
           "                    as the connection takes them)\n"
           "  --quality Q       JPEG quality 1 to 100 (default 80)\n"
           "  --size WxH        frame size (default: the receiver's screen for\n"
           "                    --test-pattern, the first image for --images, the screen\n"
           "                    for --x11, which cannot be scaled)\n"
           "  --color RRGGBB    background colour of --test-pattern (default 2060C0)\n"
           "  --frames N        stop after N frames\n"
           "  --duration S      stop after S seconds\n"
           "  --show-input      print the remote mouse and keyboard events the receiver sends\n"
           "  --inject-input    replay those events into the local X session (XTest)\n"
           "  --command-port N  connect to this command port instead of 443, 3268, 389\n"
           "  --image-port N    connect to this image port instead of 445, 515, 8080\n"
           "  --quiet           no progress line and no start or end line\n"
           "  --verbose         diagnostic log on standard error\n"
           "  --help            this text\n"
           "\n"
           "Exit status: 0 after a normal end (limit reached, stopped by the receiver or by\n"
           "Ctrl+C), 1 on an error, 2 on a bad command line, 3 when the receiver refused\n"
           "the login or the projection.\n";
}

// Help, Version and None all get the program usage.
std::string SendOptions::HelpText() const {
    if (command == Command::Discover) return DiscoverHelp();
    if (command == Command::Project) return ProjectHelp();
    return Usage();
}

bool SendOptions::Parse(int argc, const char* const* argv) {
    // Only the error is cleared; fields set by an earlier Parse keep their values.
    m_error.clear();
    std::vector<std::string> args;
    // A null argv entry becomes an empty string. As the first argument, it ends with the
    // unknown-command message.
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
    if (args.empty()) return Fail("no command given (discover or project); see --help");
    const std::string& first = args[0];
    std::vector<std::string> rest(args.begin() + 1, args.end());
    // Help and version count only as the first argument, and whatever follows them is not looked
    // at.
    if (first == "--help" || first == "-h" || first == "help") {
        command = Command::Help;
        return true;
    }
    if (first == "--version") {
        command = Command::Version;
        return true;
    }
    if (first == "discover") {
        command = Command::Discover;
        return ParseDiscover(rest);
    }
    if (first == "project") {
        command = Command::Project;
        return ParseProject(rest);
    }
    // An option in the command's place gets its own message, for example "--timeout 3" given
    // alone.
    if (first.rfind("-", 0) == 0) return Fail("unknown option '" + first + "' (a command comes first; see --help)");
    return Fail("unknown command '" + first + "' (discover or project; see --help)");
}

bool SendOptions::ParseDiscover(const std::vector<std::string>& args) {
    for (size_t i = 0; i < args.size(); ++i) {
        std::string name, value;
        bool hasValue;
        SplitArg(args[i], name, value, hasValue);
        // need takes the value from "--name=value", or else consumes the next argument by
        // advancing i, so "--timeout 3" uses two entries. A following option is taken as the
        // value, so "--to --verbose" fails the address check.
        auto need = [&](std::string& out) {
            if (hasValue) {
                out = value;
                return true;
            }
            if (i + 1 >= args.size()) return false;
            out = args[++i];
            return true;
        };
        std::string v;
        if (name == "--help" || name == "-h") {
            help = true;
        } else if (name == "--verbose") {
            verbose = true;
        } else if (name == "--timeout") {
            if (!need(v)) return Fail("--timeout needs a number of seconds");
            if (!ParseSeconds(v, 0.1, 60, timeoutSeconds)) return Fail("--timeout: '" + v + "' is not 0.1 to 60 seconds");
        } else if (name == "--to") {
            if (!need(v)) return Fail("--to needs an IPv4 address");
            unsigned a, b, c, d;
            char extra;
            if (std::sscanf(v.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &extra) != 4 || a > 255 || b > 255 ||
                c > 255 || d > 255)
                return Fail("--to: '" + v + "' is not an IPv4 address");
            // Stored as the given text, in order, duplicates included.
            to.push_back(v);
        } else if (name.rfind("-", 0) == 0) {
            return Fail("discover: unknown option '" + name + "'");
        } else {
            return Fail("discover: unexpected argument '" + name + "'");
        }
    }
    return true;
}

bool SendOptions::ParseProject(const std::vector<std::string>& args) {
    // sources counts every source option, repeats too, so "--x11 --x11" is rejected after the
    // loop. loginGiven lets an explicit --login-code, even an empty one from "--login-code=", win
    // over the environment.
    int sources = 0;
    bool loginGiven = false;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string name, value;
        bool hasValue;
        SplitArg(args[i], name, value, hasValue);
        auto need = [&](std::string& out) {
            if (hasValue) {
                out = value;
                return true;
            }
            if (i + 1 >= args.size()) return false;
            out = args[++i];
            return true;
        };
        // noValue only rejects a "=value" part; a separate next argument is left for the loop to
        // handle.
        auto noValue = [&]() { return !hasValue; };
        std::string v;
        long long n = 0;
        if (name == "--help" || name == "-h") {
            help = true;
        } else if (name == "--test-pattern" || name == "--x11") {
            if (!noValue()) return Fail(name + " takes no value");
            source = name == "--x11" ? Source::X11 : Source::TestPattern;
            ++sources;
        } else if (name == "--images") {
            // An empty directory, as from "--images=", is refused as missing.
            if (!need(v) || v.empty()) return Fail("--images needs a directory");
            imageDir = v;
            source = Source::Images;
            ++sources;
        } else if (name == "--split") {
            if (!need(v)) return Fail("--split needs 0x80 or 1 to 4");
            if (!ParseSplit(v, split)) return Fail("--split: '" + v + "' is not 0x80 or 1 to 4");
        } else if (name == "--prebuf") {
            if (!need(v)) return Fail("--prebuf needs milliseconds");
            if (!ParseInt(v, 0, 65535, n)) return Fail("--prebuf: '" + v + "' is not 0 to 65535 milliseconds");
            prebufMs = static_cast<uint16_t>(n);
        } else if (name == "--ack") {
            if (!noValue()) return Fail("--ack takes no value");
            ack = true;
        } else if (name == "--ack-window") {
            if (!need(v)) return Fail("--ack-window needs a number of blocks");
            if (!ParseInt(v, 1, 256, n)) return Fail("--ack-window: '" + v + "' is not 1 to 256");
            ackWindow = static_cast<int>(n);
        } else if (name == "--login-code") {
            if (!need(v)) return Fail("--login-code needs the code");
            // The limit counts bytes, not characters.
            if (v.size() > kMaxLoginCodeBytes || v.find('\0') != std::string::npos)
                return Fail("--login-code: at most 8 characters");
            loginCode = v;
            loginGiven = true;
        } else if (name == "--user") {
            if (!need(v) || v.empty()) return Fail("--user needs a name");
            // A longer name fails here, while a name from $USER is cut to this length below.
            if (v.size() > kMaxUserBytes) return Fail("--user: at most 51 bytes");
            user = v;
        } else if (name == "--fps") {
            if (!need(v)) return Fail("--fps needs a number");
            if (!ParseInt(v, 0, 240, n)) return Fail("--fps: '" + v + "' is not 0 to 240");
            fps = static_cast<int>(n);
        } else if (name == "--quality") {
            if (!need(v)) return Fail("--quality needs a number");
            if (!ParseInt(v, 1, 100, n)) return Fail("--quality: '" + v + "' is not 1 to 100");
            quality = static_cast<int>(n);
        } else if (name == "--size") {
            if (!need(v)) return Fail("--size needs WIDTHxHEIGHT");
            if (!ParseSize(v, width, height)) return Fail("--size: '" + v + "' is not WIDTHxHEIGHT (16 to 8192 each)");
        } else if (name == "--color") {
            if (!need(v)) return Fail("--color needs RRGGBB");
            if (!ParseColor(v, color)) return Fail("--color: '" + v + "' is not six hex digits RRGGBB");
        } else if (name == "--frames") {
            if (!need(v)) return Fail("--frames needs a number");
            // There is no 0 here: leaving --frames out is how no limit is expressed.
            if (!ParseInt(v, 1, 1000000000000LL, n)) return Fail("--frames: '" + v + "' is not a positive number");
            frames = static_cast<uint64_t>(n);
        } else if (name == "--duration") {
            if (!need(v)) return Fail("--duration needs seconds");
            // The upper bound is 365 days in seconds. The smallest limit, 0.001 s, becomes 1 ms in
            // Run.
            if (!ParseSeconds(v, 0.001, 31536000, durationSeconds)) return Fail("--duration: '" + v + "' is not a positive number of seconds");
        } else if (name == "--show-input") {
            if (!noValue()) return Fail("--show-input takes no value");
            showInput = true;
        } else if (name == "--inject-input") {
            if (!noValue()) return Fail("--inject-input takes no value");
            injectInput = true;
        } else if (name == "--command-port" || name == "--image-port") {
            if (!need(v)) return Fail(name + " needs a port number");
            if (!ParseInt(v, 1, 65535, n)) return Fail(name + ": '" + v + "' is not 1 to 65535");
            (name == "--command-port" ? commandPort : imagePort) = static_cast<uint16_t>(n);
        } else if (name == "--quiet") {
            quiet = true;
        } else if (name == "--verbose") {
            verbose = true;
        } else if (name.rfind("-", 0) == 0 && name.size() > 1) {
            return Fail("project: unknown option '" + name + "'");
        } else if (host.empty()) {
            unsigned a, b, c, d;
            char extra;
            if (std::sscanf(name.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &extra) != 4 || a > 255 || b > 255 ||
                c > 255 || d > 255)
                return Fail("project: HOST '" + name + "' is not an IPv4 address");
            host = name;
        } else {
            return Fail("project: unexpected argument '" + name + "'");
        }
    }
    // With --help the combination checks are skipped, so "project --help" succeeds with no HOST
    // and no source.
    if (help) return true;
    if (host.empty()) return Fail("project: HOST is missing");
    if (sources == 0) return Fail("project: a source is missing (--test-pattern, --images DIR or --x11)");
    if (sources > 1) return Fail("project: give only one source (--test-pattern, --images DIR or --x11)");
    // width is nonzero only after a good --size, since ParseSize never stores 0.
    if (source == Source::X11 && width != 0) return Fail("project: --size cannot be used with --x11");
    // Read after the loop, so a --login-code anywhere on the line wins. A variable that is too
    // long is an error rather than being cut, unlike $USER.
    if (!loginGiven) {
        const char* env = std::getenv(kLoginCodeEnv);
        if (env != nullptr) {
            std::string code(env);
            if (code.size() > kMaxLoginCodeBytes) return Fail(std::string(kLoginCodeEnv) + ": at most 8 characters");
            loginCode = code;
        }
    }
    if (user.empty()) {
        const char* env = std::getenv("USER");
        // An unset or empty $USER falls back to the program name. Any name is then cut to
        // kMaxUserBytes, so 60 bytes become 51.
        user = (env != nullptr && *env != '\0') ? std::string(env) : std::string("kestrova-send");
        if (user.size() > kMaxUserBytes) user.resize(kMaxUserBytes);
    }
    return true;
}
