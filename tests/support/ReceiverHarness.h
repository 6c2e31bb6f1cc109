#pragma once
// A whole receiver on loopback for protocol tests: render fakes, a manual
// clock, a captured log, and scripted senders that log in, project and open
// their image connections.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "common/Clock.h"
#include "receiver/AnnounceRecord.h"
#include "receiver/MySocketServer.h"
#include "LogCapture.h"
#include "RecordingReceiver.h"
#include "RenderFakes.h"
#include "ScriptedSender.h"
#include "TestSockets.h"

// Polls pred (real time) until it holds or ms passed.
template <class Pred>
bool WaitUntil(Pred pred, int ms = 5000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return pred();
}

// Whether the peer ended the connection within ms (what arrives before is dropped).
bool ClosedByPeer(int fd, int ms = 3000);
// Whether nothing at all (not even the end of the connection) arrives within ms.
bool Silent(int fd, int ms = 150);

// Time that moves only when the test moves it. Unlike ManualClock, sleeping
// takes real time and leaves the time alone: the polling loops of a whole
// receiver (accept, discovery, partial transfers) sleep all the time.
class SteppedClock : public Clock {
public:
    explicit SteppedClock(uint32_t start) : m_now(start) {}
    uint32_t NowMs() override { return m_now.load(); }
    void SleepMs(uint32_t ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
    void Advance(uint32_t ms) { m_now.fetch_add(ms); }

private:
    std::atomic<uint32_t> m_now;
};

inline std::string Byte(uint8_t b) { return std::string(1, char(b)); }

// One scripted sender with its primary key.
struct Peer {
    std::unique_ptr<ScriptedSender> cmd;
    int32_t pk = 0;
    ScriptedSender* operator->() { return cmd.get(); }
};

class ReceiverHarness : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Init with the settings made so far; the events of Init are dropped.
    void StartReceiver();
    MySocketServer& Server() { return *receiver.GetSocketServer(); }

    // Connects a sender, logs it in (when asked) and learns its key.
    Peer Join(bool login = true, const std::string& password = "");
    // Opens the granted sender's image connection and waits until it is admitted.
    testsock::Fd OpenImage(const Peer& p);
    // A granted start with its image connection, so the grant window is closed.
    testsock::Fd Project(Peer& p, uint8_t split);
    // Reads the receiver's stop request carrying split and answers it.
    void ExpectStopRequest(Peer& p, uint8_t split);
    static std::string Ev(const char* name, int32_t pk) { return std::string(name) + ":" + std::to_string(pk); }

    SteppedClock clock{100000};
    RenderFakes fakes;
    LogCapture log;
    AnnounceRecord record;
    RecordingReceiver receiver;
};
