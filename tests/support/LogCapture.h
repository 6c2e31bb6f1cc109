#pragma once
// A log context for tests: its writer keeps every formatted line in memory
// (thread-safe) so tests can look for the lines a component wrote.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/LogContext.h"

class LogCapture : public LogContext {
public:
    struct Line {
        int level;
        std::string text;  // the formatted message, without time stamp and level
    };

    // Writes every level up to maxLevel (DEBUG by default).
    explicit LogCapture(int maxLevel = LOG_DEBUG);

    std::vector<Line> Lines() const;
    std::vector<std::string> Texts() const;
    void Clear();
    size_t Size() const;

    // Lines whose text contains needle (at the given level, if level >= 0).
    size_t Count(const std::string& needle, int level = -1) const;
    bool Contains(const std::string& needle, int level = -1) const { return Count(needle, level) > 0; }
    // First line containing needle.
    std::optional<Line> Find(const std::string& needle) const;
    // Index of the first line at or after `from` containing needle, or -1.
    int IndexOf(const std::string& needle, size_t from = 0) const;
    // Waits (real time) until a line contains needle; true when one did.
    bool WaitFor(const std::string& needle, uint32_t timeoutMs = 5000) const;
    // Every line, one per row, for failure messages.
    std::string Dump() const;

private:
    static void Writer(LogContext* ctx, int level, const char* format, va_list args);

    mutable std::mutex m_mutex;
    std::vector<Line> m_lines;
};
