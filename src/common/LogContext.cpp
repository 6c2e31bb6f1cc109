/*
 * Turns log calls into lines for a context's writer. LogAtV appends " [file:line]" to the caller's
 * format, with '%' doubled in the file name so the name prints literally, and hands the format and
 * arguments on; LogPlainV hands them on unchanged. Both re-check writer and level because they can
 * be called without the macros' Wants() test. ResetToConsole switches a context to the
 * standard-error writer, which stamps each line with local time and level.
 */
#include "common/LogContext.h"

#include <sys/time.h>

#include <cstring>
#include <ctime>
#include <memory>

LogContext::~LogContext() {
    writer = nullptr;
    if (file != nullptr) {
        fclose(file);
        file = nullptr;
    }
}

const char* LogLevelName(int level) {
    switch (level) {
        case LOG_FATAL: return "FATAL ";
        case LOG_ALERT: return "ALERT ";
        case LOG_CRIT: return "CRIT  ";
        case LOG_ERROR: return "ERROR ";
        case LOG_WARN: return "WARN  ";
        case LOG_NOTICE: return "NOTICE";
        case LOG_INFO: return "INFO  ";
        case LOG_DEBUG: return "DEBUG ";
        default: return "UNKNOWN";
    }
}

const char* LogBaseName(const char* path) {
    if (path == nullptr) return "";
    const char* base = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '/' || *p == '\\') base = p + 1;
    }
    return base;
}

namespace {

// Appends src to out at pos, doubling '%' when asked so the text stays literal
// inside a printf format. Returns the new position (never past cap - 1).
size_t AppendText(char* out, size_t pos, size_t cap, const char* src, bool escapePercent) {
    for (; *src != '\0' && pos + 1 < cap; ++src) {
        if (escapePercent && *src == '%') {
            // An escape needs two characters plus the terminator. Stopping here avoids leaving a
            // lone '%' that would start a conversion.
            if (pos + 2 >= cap) break;
            out[pos++] = '%';
        }
        out[pos++] = *src;
    }
    out[pos] = '\0';
    return pos;
}

}  // namespace

void LogAtV(LogContext* ctx, const char* file, int line, int level, const char* format, ...) {
    if (ctx == nullptr || format == nullptr) return;
    LogWriter w = ctx->writer.load();
    if (w == nullptr || level > ctx->maxLevel.load()) return;

    const char* base = LogBaseName(file);
    char lineText[16];
    snprintf(lineText, sizeof(lineText), "%d", line);
    // "<format> [<file>:<line>]": room for both texts (the file name possibly
    // with doubled '%') plus 16 characters.
    size_t cap = strlen(format) + 2 * strlen(base) + strlen(lineText) + 16;
    char stackBuf[512];
    std::unique_ptr<char[]> heapBuf;
    char* buf = stackBuf;
    if (cap > sizeof(stackBuf)) {
        heapBuf.reset(new (std::nothrow) char[cap]);
        // When no heap buffer can be had, the line is dropped rather than cut.
        if (!heapBuf) return;
        buf = heapBuf.get();
    }
    size_t pos = AppendText(buf, 0, cap, format, false);
    pos = AppendText(buf, pos, cap, " [", false);
    pos = AppendText(buf, pos, cap, base, true);
    pos = AppendText(buf, pos, cap, ":", false);
    pos = AppendText(buf, pos, cap, lineText, false);
    AppendText(buf, pos, cap, "]", false);

    va_list args;
    va_start(args, format);
    w(ctx, level, buf, args);
    va_end(args);
}

void LogPlainV(LogContext* ctx, int level, const char* format, ...) {
    if (ctx == nullptr || format == nullptr) return;
    LogWriter w = ctx->writer.load();
    if (w == nullptr || level > ctx->maxLevel.load()) return;
    va_list args;
    va_start(args, format);
    w(ctx, level, format, args);
    va_end(args);
}

void ResetToConsole(LogContext* ctx) {
    if (ctx == nullptr) return;
    // The writer is cleared first so calls that load it from here on skip. It is installed last,
    // after maxLevel, so the new writer starts at the DEBUG level.
    ctx->writer = nullptr;
    if (ctx->file != nullptr) {
        fclose(ctx->file);
        ctx->file = nullptr;
    }
    ctx->maxLevel = LOG_DEBUG;
    ctx->writer = &StderrLogWriter;
}

int FormatLogPrefix(char* out, size_t size, int hour, int minute, int second, int millisecond, int level) {
    return snprintf(out, size, "%02d:%02d:%02d.%03d %s| ", hour, minute, second, millisecond, LogLevelName(level));
}

void StderrLogWriter(LogContext* ctx, int level, const char* format, va_list args) {
    // The context lock keeps the prefix, message and newline of one line together against other
    // writers holding the same lock.
    std::lock_guard<std::recursive_mutex> g(ctx->lock);
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm lt;
    time_t secs = tv.tv_sec;
    localtime_r(&secs, &lt);
    char prefix[48];
    // tv_usec / 1000 gives 0 to 999 milliseconds, and the 48-byte prefix fits the longest level
    // name.
    FormatLogPrefix(prefix, sizeof(prefix), lt.tm_hour, lt.tm_min, lt.tm_sec, int(tv.tv_usec / 1000), level);
    fputs(prefix, stderr);
    vfprintf(stderr, format, args);
    fputc('\n', stderr);
    fflush(stderr);
}
