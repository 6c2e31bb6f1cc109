#pragma once
// `kestrova-send project`: the whole road of one projection. Connects and logs
// in, sets the pre-buffer time, asks to project, sets the frame buffer, opens
// the image connection and streams the source until it is told to stop.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "sender/SendOptions.h"

class LogContext;
class FrameSource;

class ProjectCommand {
public:
    enum ExitCode { kOk = 0, kError = 1, kUsage = 2, kRefused = 3 };

    ProjectCommand(const SendOptions& options, FILE* out, FILE* err, LogContext* log)
        : m_opt(options), m_out(out), m_err(err), m_log(log) {}

    // Returns the exit status.
    int Run();

    // Ends a running projection at the next frame (Ctrl+C); safe in a signal handler.
    static void RequestStop() { s_stop.store(true); }
    static void ResetStop() { s_stop.store(false); }

    // The source the options name (not yet opened).
    static std::unique_ptr<FrameSource> MakeSource(const SendOptions& options);

private:
    int Fail(const char* what, int32_t code, const std::string& d1, const std::string& d2, int exitCode = kError);

    static std::atomic<bool> s_stop;

    const SendOptions m_opt;  // a copy: the command may outlive the caller's options
    FILE* m_out;
    FILE* m_err;
    LogContext* m_log;
};
