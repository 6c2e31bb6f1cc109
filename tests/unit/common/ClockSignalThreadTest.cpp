/*
 * Unit tests for the injectable clock, the bounded-wait signal, worker threads and the per-thread
 * message pump. ManualClock moves only through Advance, SleepMs and Set, and Install swaps the
 * process clock, with nullptr falling back to a SystemClock. Each signal wait returns false after
 * about thirty milliseconds, so waiters loop and notifiers repeat until a flag shows the wake-up
 * landed. The pump hook belongs to the thread that registered it, so calls from other threads, or
 * after it is cleared, reach nothing.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/Clock.h"
#include "common/MessagePump.h"
#include "common/Signal.h"
#include "common/WorkerThread.h"

namespace {

using Steady = std::chrono::steady_clock;

// Real steady-clock milliseconds since the given point, used to bound how long a wait or sleep
// really took.
long ElapsedMs(Steady::time_point since) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - since).count());
}

TEST(Clock, ManualClockMovesOnlyByHand) {
    ManualClock clock(500);
    EXPECT_EQ(clock.NowMs(), 500u);
    clock.Advance(30);
    EXPECT_EQ(clock.NowMs(), 530u);
    const auto t0 = Steady::now();
    // SleepMs on the manual clock must return at once yet move the clock by the full amount: 530 +
    // 30000 gives 30530 while real time stays under a second.
    clock.SleepMs(30000);
    EXPECT_LT(ElapsedMs(t0), 1000);
    EXPECT_EQ(clock.NowMs(), 30530u);
    clock.Set(7);
    EXPECT_EQ(clock.NowMs(), 7u);
}

TEST(Clock, DifferencesSurviveTheWrap) {
    // Starts 16 ms before the 32-bit counter wraps: advancing by 0x20 lands on 0x10, and unsigned
    // subtraction still gives the true difference 0x20.
    ManualClock clock(0xFFFFFFF0u);
    const uint32_t start = clock.NowMs();
    clock.Advance(0x20);
    EXPECT_EQ(clock.NowMs(), 0x10u);
    EXPECT_EQ(static_cast<uint32_t>(clock.NowMs() - start), 0x20u);
}

TEST(Clock, InstallReplacesTheProcessClock) {
    ManualClock manual(42);
    Clock::Install(&manual);
    EXPECT_EQ(&Clock::Get(), &manual);
    EXPECT_EQ(Clock::Get().NowMs(), 42u);
    Clock::Install(nullptr);
    EXPECT_NE(&Clock::Get(), &manual);
    EXPECT_NE(dynamic_cast<SystemClock*>(&Clock::Get()), nullptr);
}

TEST(Clock, SystemClockFollowsRealTime) {
    SystemClock clock;
    const uint32_t a = clock.NowMs();
    clock.SleepMs(20);
    // The unsigned difference would hold across a wrap; the 2000 ms ceiling allows for a slow
    // scheduler.
    const uint32_t d = clock.NowMs() - a;
    EXPECT_GE(d, 20u);
    EXPECT_LT(d, 2000u);
}

TEST(Signal, WaitEndsAfterAboutThirtyMsWithoutNotification) {
    Signal s;
    const auto t0 = Steady::now();
    // With no notifier the bounded wait expires and reports false; 29 leaves room for rounding of
    // the 30 ms wait.
    EXPECT_FALSE(s.TimedWait());
    const long ms = ElapsedMs(t0);
    EXPECT_GE(ms, 29);
    EXPECT_LT(ms, 1000);
}

TEST(Signal, NotificationWakesTheWaiter) {
    Signal s;
    std::atomic<bool> ready{false};
    std::atomic<int> woken{0};
    std::thread waiter([&] {
        ready = true;
        // Loop the way real waiters do: recheck after every bounded wait.
        for (int i = 0; i < 100 && woken.load() == 0; ++i) {
            if (s.TimedWait()) woken = 1;
        }
    });
    while (!ready.load()) std::this_thread::yield();
    // A notify sent while the waiter is between waits is lost, so it is repeated every 5 ms for up
    // to about a second.
    for (int i = 0; i < 200 && woken.load() == 0; ++i) {
        s.NotifyAll();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    waiter.join();
    EXPECT_EQ(woken.load(), 1);
}

TEST(Signal, FreeTimedWaitReportsTimeoutAndNotification) {
    std::recursive_mutex lock;
    std::condition_variable_any cond;
    const auto t0 = Steady::now();
    // The free-function form waits on a caller-supplied recursive mutex and condition_variable_any
    // and times out the same way.
    EXPECT_FALSE(TimedWait(lock, cond));
    EXPECT_GE(ElapsedMs(t0), 29);

    std::atomic<bool> got{false};
    std::thread waiter([&] {
        for (int i = 0; i < 100 && !got.load(); ++i) {
            if (TimedWait(lock, cond)) got = true;
        }
    });
    for (int i = 0; i < 300 && !got.load(); ++i) {
        cond.notify_all();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    waiter.join();
    EXPECT_TRUE(got.load());
}

struct Counter {
    std::atomic<int> runs{0};
    void Run() { runs.fetch_add(1); }
};

TEST(WorkerThread, RunsTheBoundMemberAndJoins) {
    Counter c;
    auto t = WorkerThread::Start(&c, &Counter::Run);
    t->Join();
    EXPECT_EQ(c.runs.load(), 1);
    EXPECT_FALSE(t->Joinable());
}

TEST(WorkerThread, GroupJoinsEveryThreadIncludingLateOnes) {
    Counter c;
    ThreadGroup group;
    for (int i = 0; i < 4; ++i) group.CreateThread(&c, &Counter::Run);
    // A thread that starts another one of the group while the group is joined.
    group.CreateThread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        group.CreateThread(&c, &Counter::Run);
    });
    group.JoinAll();
    EXPECT_EQ(c.runs.load(), 5);
    EXPECT_EQ(group.Size(), 0u);
}

TEST(WorkerThread, AThreadMayFreeItsOwnObject) {
    std::unique_ptr<WorkerThread> self;
    std::mutex m;
    std::atomic<bool> done{false};
    {
        // Holding m while constructing keeps the body from taking self before make_unique has
        // stored the pointer.
        std::lock_guard<std::mutex> g(m);
        self = std::make_unique<WorkerThread>([&] {
            std::unique_ptr<WorkerThread> mine;
            {
                std::lock_guard<std::mutex> g2(m);
                mine = std::move(self);
            }
            mine.reset();  // must not terminate the process
            done = true;
        });
    }
    // Polls for up to about a second instead of joining, since the thread object is already gone.
    for (int i = 0; i < 500 && !done.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_TRUE(done.load());
}

TEST(MessagePump, OnlyTheRegisteringThreadPumps) {
    std::vector<bool> calls;
    // The hook gets true for paint-and-timer-only pumping and false for a full pump.
    SetThreadPumpHook([&](bool paintOnly) { calls.push_back(paintOnly); });
    PumpMessages();
    PumpPaintAndTimer();
    EXPECT_EQ(calls, (std::vector<bool>{false, true}));

    std::thread other([] {
        PumpMessages();
        PumpPaintAndTimer();
    });
    other.join();
    EXPECT_EQ(calls.size(), 2u);

    SetThreadPumpHook(nullptr);
    PumpMessages();
    PumpPaintAndTimer();
    EXPECT_EQ(calls.size(), 2u);
}

}  // namespace
