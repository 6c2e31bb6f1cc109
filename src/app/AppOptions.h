#pragma once
// The program's command line: what it asked for, or why it cannot run.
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

    const std::string& ErrorText() const { return m_error; }
    // The --help text (program name first).
    static std::string HelpText(const std::string& program);

private:
    std::string m_error;
};
