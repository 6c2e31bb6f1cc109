#include "common/Signal.h"

#include <chrono>

bool Signal::TimedWait() {
    std::unique_lock<std::recursive_mutex> lk(m_lock);
    const unsigned long seen = m_generation.load();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    // Spurious wake-ups are waited out; a notification between the caller's check
    // and this wait is still seen through the generation.
    m_cond.wait_until(lk, deadline, [&] { return m_generation.load() != seen; });
    return m_generation.load() != seen;
}

void Signal::NotifyAll() {
    m_generation.fetch_add(1);
    m_cond.notify_all();
}

bool TimedWait(std::recursive_mutex& lock, std::condition_variable_any& signal) {
    std::unique_lock<std::recursive_mutex> lk(lock);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Signal::kWaitMs);
    return signal.wait_until(lk, deadline) == std::cv_status::no_timeout;
}
