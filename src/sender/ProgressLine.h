#pragma once
// The progress line on standard error: frames sent, frames per second and
// bytes per second. On a terminal it is redrawn in place a few times a
// second; otherwise a new line is written every few seconds.
#include <cstdint>
#include <cstdio>
#include <string>

class ProgressLine {
public:
    // out: where to write (stderr in the program); tty: redraw in place.
    ProgressLine(FILE* out, bool tty) : m_out(out), m_tty(tty) {}

    void Start(uint32_t nowMs);
    // Writes when its interval passed since the last write.
    void Update(uint32_t nowMs, uint64_t frames, uint64_t bytes);
    // The closing line, always written, ending with a newline.
    void Finish(uint32_t nowMs, uint64_t frames, uint64_t bytes);

    // "frames 120  29.8 fps  1.23 MB/s" for the given counts over elapsedMs.
    static std::string Format(uint64_t frames, uint64_t bytes, uint32_t elapsedMs, uint64_t recentFrames,
                              uint64_t recentBytes, uint32_t recentMs);

private:
    FILE* m_out;
    bool m_tty;
    uint32_t m_startMs = 0;
    uint32_t m_lastMs = 0;
    uint64_t m_lastFrames = 0;
    uint64_t m_lastBytes = 0;
};
