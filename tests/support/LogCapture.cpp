/*
 * Implements the capturing log context. The constructor points the base writer at a static
 * function that formats each message and appends it with its level under a mutex. Every query
 * takes the same mutex and works on the stored lines, so component threads may write while a test
 * reads. Lookups match by substring, and WaitFor polls Contains in real time instead of waiting on
 * a signal.
 */
#include "LogCapture.h"

#include <chrono>
#include <cstdio>
#include <thread>

LogCapture::LogCapture(int maxLevel_) {
    maxLevel = maxLevel_;
    // The writer is handed this object as ctx, which Writer casts back to LogCapture to reach the
    // line list.
    writer = &LogCapture::Writer;
}

void LogCapture::Writer(LogContext* ctx, int level, const char* format, va_list args) {
    auto* self = static_cast<LogCapture*>(ctx);
    va_list copy;
    // vsnprintf consumes the va_list it is given, so the measuring pass uses a copy and leaves
    // args intact for the real formatting.
    va_copy(copy, args);
    int n = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    // n excludes the terminator; writing with size()+1 lets vsnprintf put its NUL into the byte
    // std::string keeps past its data. For example, "ab 7" gives n=4 and a buffer of 5. A negative
    // n from a bad format stores an empty line.
    std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) vsnprintf(text.data(), text.size() + 1, format, args);
    std::lock_guard<std::mutex> g(self->m_mutex);
    self->m_lines.push_back(Line{level, std::move(text)});
}

std::vector<LogCapture::Line> LogCapture::Lines() const {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_lines;
}

std::vector<std::string> LogCapture::Texts() const {
    std::lock_guard<std::mutex> g(m_mutex);
    std::vector<std::string> out;
    for (const Line& l : m_lines) out.push_back(l.text);
    return out;
}

void LogCapture::Clear() {
    std::lock_guard<std::mutex> g(m_mutex);
    m_lines.clear();
}

size_t LogCapture::Size() const {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_lines.size();
}

size_t LogCapture::Count(const std::string& needle, int level) const {
    std::lock_guard<std::mutex> g(m_mutex);
    size_t n = 0;
    for (const Line& l : m_lines) {
        if ((level < 0 || l.level == level) && l.text.find(needle) != std::string::npos) ++n;
    }
    return n;
}

std::optional<LogCapture::Line> LogCapture::Find(const std::string& needle) const {
    std::lock_guard<std::mutex> g(m_mutex);
    for (const Line& l : m_lines) {
        if (l.text.find(needle) != std::string::npos) return l;
    }
    return std::nullopt;
}

int LogCapture::IndexOf(const std::string& needle, size_t from) const {
    std::lock_guard<std::mutex> g(m_mutex);
    for (size_t i = from; i < m_lines.size(); ++i) {
        if (m_lines[i].text.find(needle) != std::string::npos) return static_cast<int>(i);
    }
    return -1;
}

// Contains is checked before the deadline, so a line already present at the deadline still counts;
// between tries it sleeps 2 ms, so a match is seen up to that much late.
bool LogCapture::WaitFor(const std::string& needle, uint32_t timeoutMs) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (Contains(needle)) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

std::string LogCapture::Dump() const {
    std::lock_guard<std::mutex> g(m_mutex);
    std::string out;
    for (const Line& l : m_lines) {
        out += LogLevelName(l.level);
        out += "| ";
        out += l.text;
        out += '\n';
    }
    return out;
}
