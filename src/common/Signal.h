#pragma once
// A condition with short timed waits: every wait ends after at most 30 ms, so
// a notification that races a waiter's check costs at most 30 ms.
#include <atomic>
#include <condition_variable>
#include <mutex>

class Signal {
public:
    static constexpr int kWaitMs = 30;

    // Takes the signal's lock, waits until notified or 30 ms passed, releases
    // the lock. Returns true when notified.
    bool TimedWait();
    // Wakes all waiters without taking the lock.
    void NotifyAll();

private:
    std::recursive_mutex m_lock;
    std::condition_variable_any m_cond;
    // Counts notifications; atomic because NotifyAll does not take the lock.
    std::atomic<unsigned long> m_generation{0};
};

// Timed wait on (lock, signal): takes the lock, waits on the signal until now
// plus 30 ms, releases the lock; returns whether the signal came.
bool TimedWait(std::recursive_mutex& lock, std::condition_variable_any& signal);
