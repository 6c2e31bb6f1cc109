#pragma once
// Diagnostic log: a context decides by level whether a line is written and
// hands it to its writer. Silent after construction.
#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <mutex>

enum LogLevel : int {
    LOG_FATAL = 0,
    LOG_ALERT = 100,
    LOG_CRIT = 200,
    LOG_ERROR = 300,
    LOG_WARN = 400,
    LOG_NOTICE = 500,
    LOG_INFO = 600,
    LOG_DEBUG = 700,
};

class LogContext;

// Writes one line: called with the context, the level, a printf format and its arguments.
using LogWriter = void (*)(LogContext* ctx, int level, const char* format, va_list args);

class LogContext {
public:
    LogContext() = default;
    ~LogContext();
    LogContext(const LogContext&) = delete;
    LogContext& operator=(const LogContext&) = delete;

    // Held by the writer for the whole of one line.
    std::recursive_mutex lock;
    // Optional file of the context; closed by ResetToConsole and destruction.
    FILE* file = nullptr;
    // A line is written only when its level is <= maxLevel. Atomic because
    // threads test it while the log port resets the context.
    std::atomic<int> maxLevel{0};
    // Nothing is written while there is none.
    std::atomic<LogWriter> writer{nullptr};

    // The single test every log call makes before doing any work.
    bool Wants(int level) const {
        return writer.load(std::memory_order_relaxed) != nullptr && level <= maxLevel.load(std::memory_order_relaxed);
    }
};

// Name written for a level: six characters for the known levels, "UNKNOWN" otherwise.
const char* LogLevelName(int level);

// Base name of a source path: the text after the last '/' or '\\'.
const char* LogBaseName(const char* path);

// Writes "<format> [<file>:<line>]" through the context's writer.
void LogAtV(LogContext* ctx, const char* file, int line, int level, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
// Writes the format unchanged through the context's writer.
void LogPlainV(LogContext* ctx, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

// Clears the writer, closes the file, sets maxLevel to DEBUG and installs the
// standard-error writer.
void ResetToConsole(LogContext* ctx);

// The standard-error writer: "HH:MM:SS.mmm LEVEL | message\n", flushed, under the context lock.
void StderrLogWriter(LogContext* ctx, int level, const char* format, va_list args);

// Formats the time stamp and level part of a line ("HH:MM:SS.mmm LEVEL | ") for the
// given local time; used by the writer and by tests.
int FormatLogPrefix(char* out, size_t size, int hour, int minute, int second, int millisecond, int level);

// The calls used everywhere. A discarded line costs the Wants() test only: the
// arguments are not even evaluated.
#define LogAt(ctx, level, ...)                                                  \
    do {                                                                        \
        LogContext* kvLogCtx_ = (ctx);                                          \
        if (kvLogCtx_ != nullptr && kvLogCtx_->Wants(level))                    \
            LogAtV(kvLogCtx_, __FILE__, __LINE__, (level), __VA_ARGS__);        \
    } while (0)

#define LogPlain(ctx, level, ...)                                               \
    do {                                                                        \
        LogContext* kvLogCtx_ = (ctx);                                          \
        if (kvLogCtx_ != nullptr && kvLogCtx_->Wants(level))                    \
            LogPlainV(kvLogCtx_, (level), __VA_ARGS__);                         \
    } while (0)
