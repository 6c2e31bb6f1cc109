#pragma once
// The program's command line: what it asked for, or why it cannot run.
#include <cstdint>
#include <string>
#include <vector>

class AppOptions {
public:
    enum class Action { Run, Help, Version, Error };

    // Parses argv[1..argc-1]. On Error, ErrorText() says what was wrong.
    Action Parse(int argc, const char* const* argv);

    bool headless = false;
    // A normal window instead of the borderless full-screen one.
    bool normalWindow = false;
    bool consoleLog = false;
    std::string snapshotFile;
    // Empty: the product name.
    std::string name;
    // Empty: the standby screen's default picture.
    std::string background;
    bool audio = true;
    bool changeResolution = true;
    // 0: the receiver's default.
    int32_t aliveTimeoutS = 0;
    // Login code: type 0 none, 1 drawn at start, 2 the fixed loginCode.
    int32_t loginCodeType = 0;
    std::string loginCode;
    // Read from --fallback-code-file (a credential: never logged or shown).
    std::string fallbackCode;
    // 0: the receiver's default.
    uint32_t recvBufBytes = 0;
    std::vector<uint16_t> customPorts;
    bool rhid = true;
    bool override = true;

    const std::string& ErrorText() const { return m_error; }
    // The --help text (program name first).
    static std::string HelpText(const std::string& program);

    static constexpr uint32_t kMinRecvBuf = 65536;
    static constexpr uint32_t kMaxRecvBuf = 256u << 20;

private:
    bool Fail(const std::string& text) {
        m_error = text;
        return false;
    }
    bool TakeValue(const std::string& arg, const std::string& value);
    bool ReadFallbackCode(const std::string& path);

    std::string m_error;
};
