#pragma once
// The command line of kestrova-send: which command, its options and their
// checked values. Parsing never prints; a bad option leaves one line in Error().
#include <cstdint>
#include <string>
#include <vector>

class SendOptions {
public:
    enum class Command { None, Help, Version, Discover, Project };
    enum class Source { None, TestPattern, Images, X11 };

    static constexpr uint8_t kWholeScreen = 0x80;
    static constexpr size_t kMaxUserBytes = 51;       // the 52-byte field keeps its terminating zero
    static constexpr size_t kMaxLoginCodeBytes = 8;   // the password field of the login request
    static constexpr const char* kLoginCodeEnv = "KESTROVA_LOGIN_CODE";

    // Parses argv (argv[0] is the program). Returns false with Error() set on
    // the first bad argument. The user name defaults to $USER and the login
    // code to $KESTROVA_LOGIN_CODE (which keeps it out of the process list).
    bool Parse(int argc, const char* const* argv);
    const std::string& Error() const { return m_error; }

    // Help texts: the program's, and each command's.
    static std::string Usage();
    static std::string DiscoverHelp();
    static std::string ProjectHelp();
    // The help text that fits the parsed command.
    std::string HelpText() const;

    Command command = Command::None;
    bool help = false;  // --help given after a command

    // discover
    double timeoutSeconds = 2.0;
    std::vector<std::string> to;

    // project
    std::string host;
    uint8_t split = kWholeScreen;
    uint16_t prebufMs = 0;
    bool ack = false;
    std::string loginCode;
    std::string user;
    int fps = 30;                // 0: as fast as the connection takes them
    int quality = 80;
    Source source = Source::None;
    std::string imageDir;
    uint32_t color = 0x2060C0;   // test pattern background, 0xRRGGBB
    int width = 0;               // 0: the receiver's or the source's own size
    int height = 0;
    uint64_t frames = 0;         // 0: no limit
    double durationSeconds = 0;  // 0: no limit
    bool showInput = false;
    bool injectInput = false;
    uint16_t commandPort = 0;    // 0: the receiver's command ports
    uint16_t imagePort = 0;      // 0: the receiver's image ports
    int ackWindow = 4;           // blocks in flight with --ack
    bool verbose = false;
    bool quiet = false;

private:
    bool Fail(const std::string& message);
    bool ParseDiscover(const std::vector<std::string>& args);
    bool ParseProject(const std::vector<std::string>& args);

    std::string m_error;
};
