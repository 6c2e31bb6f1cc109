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

    const std::string& ErrorText() const { return m_error; }
    // The --help text (program name first).
    static std::string HelpText(const std::string& program);

private:
    std::string m_error;
};
