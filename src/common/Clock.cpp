#include "common/Clock.h"

#include <time.h>

#include <chrono>
#include <thread>

namespace {
std::atomic<Clock*> g_installed{nullptr};
}

Clock& Clock::Get() {
    static SystemClock systemClock;
    Clock* c = g_installed.load(std::memory_order_acquire);
    return c != nullptr ? *c : systemClock;
}

void Clock::Install(Clock* clock) { g_installed.store(clock, std::memory_order_release); }

uint32_t SystemClock::NowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Wraps at 2^32 like the tick count it replaces.
    return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

void SystemClock::SleepMs(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void ManualClock::SleepMs(uint32_t ms) {
    Advance(ms);
    // Lets the thread a polling loop waits for run.
    std::this_thread::yield();
}
