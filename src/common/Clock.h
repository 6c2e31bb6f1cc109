#pragma once
// The one millisecond clock: monotonic, as a wrapping 32-bit tick. It serves
// both as tick count and as multimedia timer. Components hold a Clock& so tests
// can move time without sleeping.
#include <atomic>
#include <cstdint>

class Clock {
public:
    virtual ~Clock() = default;
    // Milliseconds, wrapping at 2^32. Differences are taken as uint32_t.
    virtual uint32_t NowMs() = 0;
    // Sleeps (or, for a manual clock, moves time) for ms milliseconds.
    virtual void SleepMs(uint32_t ms) = 0;

    // The process-wide clock (CLOCK_MONOTONIC) unless a test installed another.
    static Clock& Get();
    // Installs a clock for the whole process (nullptr restores the system clock).
    static void Install(Clock* clock);
};

// CLOCK_MONOTONIC in milliseconds.
class SystemClock : public Clock {
public:
    uint32_t NowMs() override;
    void SleepMs(uint32_t ms) override;
};

// A clock that tests move by hand. SleepMs moves time by ms and yields so that
// waiting threads make progress.
class ManualClock : public Clock {
public:
    explicit ManualClock(uint32_t start = 1000) : m_now(start) {}
    uint32_t NowMs() override { return m_now.load(); }
    void SleepMs(uint32_t ms) override;
    void Advance(uint32_t ms) { m_now.fetch_add(ms); }
    void Set(uint32_t ms) { m_now.store(ms); }

private:
    std::atomic<uint32_t> m_now;
};
