#include "sender/ProgressLine.h"

namespace {
constexpr uint32_t kTtyIntervalMs = 250;
constexpr uint32_t kLogIntervalMs = 5000;
}  // namespace

std::string ProgressLine::Format(uint64_t frames, uint64_t bytes, uint32_t elapsedMs, uint64_t recentFrames,
                                 uint64_t recentBytes, uint32_t recentMs) {
    const double secs = recentMs > 0 ? recentMs / 1000.0 : 1.0;
    const double fps = recentFrames / secs;
    const double bps = recentBytes / secs;
    char t[160];
    if (bps >= 1e6)
        std::snprintf(t, sizeof t, "frames %llu  %.1f fps  %.2f MB/s  %.1f s", static_cast<unsigned long long>(frames),
                      fps, bps / 1e6, elapsedMs / 1000.0);
    else
        std::snprintf(t, sizeof t, "frames %llu  %.1f fps  %.1f kB/s  %.1f s", static_cast<unsigned long long>(frames),
                      fps, bps / 1e3, elapsedMs / 1000.0);
    return t;
}

void ProgressLine::Start(uint32_t nowMs) {
    m_startMs = m_lastMs = nowMs;
    m_lastFrames = m_lastBytes = 0;
}

void ProgressLine::Update(uint32_t nowMs, uint64_t frames, uint64_t bytes) {
    const uint32_t since = nowMs - m_lastMs;
    if (since < (m_tty ? kTtyIntervalMs : kLogIntervalMs)) return;
    std::string line = Format(frames, bytes, nowMs - m_startMs, frames - m_lastFrames, bytes - m_lastBytes, since);
    if (m_tty)
        std::fprintf(m_out, "\r%s\033[K", line.c_str());
    else
        std::fprintf(m_out, "%s\n", line.c_str());
    std::fflush(m_out);
    m_lastMs = nowMs;
    m_lastFrames = frames;
    m_lastBytes = bytes;
}

void ProgressLine::Finish(uint32_t nowMs, uint64_t frames, uint64_t bytes) {
    const uint32_t elapsed = nowMs - m_startMs;
    std::string line = Format(frames, bytes, elapsed, frames, bytes, elapsed);
    if (m_tty)
        std::fprintf(m_out, "\r%s\033[K\n", line.c_str());
    else
        std::fprintf(m_out, "%s\n", line.c_str());
    std::fflush(m_out);
}
