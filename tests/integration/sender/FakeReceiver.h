/*
 * Declares the fake receiver used by the sender's tests. The atomic fields on FakeCmd let a test
 * change the login result, the start-play grant and the key while the command thread reads them.
 * Both recorders expose snapshot getters plus waits on a condition variable, so tests can block
 * until a call or block arrives. FakeReceiver owns both listeners and their accept threads.
 */
#pragma once
// A receiver for the sender's tests made of the receiver's real parts: the
// command catalogue (ScrReceiverCmd with recording operations) on one
// listening port and an image-block stream (IBReceiver) on another, both on
// ephemeral loopback ports.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "receiver/IBReceiver.h"
#include "receiver/ScrReceiverCmd.h"
#include "support/TestSockets.h"

class FakeCmd : public ScrReceiverCmd {
public:
    FakeCmd();
    ~FakeCmd() override { ShutdownEngine(); }

    // Returned by OnLogin; the default is 1.
    std::atomic<int32_t> loginResult{1};
    // When false, the start-play handlers return 0 without calling the base class.
    std::atomic<bool> grant{true};
    // Returned by GetKey and also set as the primary key for each image connection.
    std::atomic<int32_t> key{7};
    // Written by the start-play handlers on the command thread and read by the image accept
    // thread.
    std::atomic<bool> ackMode{false};
    // Copied into the announce record, truncated to 39 bytes.
    std::string name = "Fake Receiver";

    std::vector<std::string> Calls();
    bool WaitCall(const std::string& prefix, int ms = 5000);

    void OnGetAnnounce(uint8_t* record) override;
    void OnGetCapability(CapabilityRecord& r) override;
    int32_t OnLogin(const std::string& user, const std::string& password) override;
    int32_t OnSetPreBufTime(uint16_t ms, bool flag) override;
    int32_t OnStartPlayImage(const Bytes& p) override;
    int32_t OnStartPlayAckImage(const Bytes& p) override;
    int32_t OnStopPlayImage(const Bytes& p) override;
    int32_t OnSetFrameBuffer(uint16_t& w, uint16_t& h, int32_t& cf, bool scale, uint8_t cd) override;
    void GetKey(int32_t& k) override { k = key; }

private:
    void Record(const std::string& s);
    std::mutex m_mu;
    std::condition_variable m_cv;
    std::vector<std::string> m_calls;
};

class RecordingIB : public IBReceiver {
public:
    // Pairs the block's info with a copy of its payload.
    struct Got {
        IBInfo info;
        std::string payload;
    };
    ~RecordingIB() override { Shutdown(); }
    void OnIBArrive(IBInfo d) override;
    std::vector<Got> Blocks();
    bool WaitBlocks(size_t n, int ms = 5000);

private:
    std::mutex m_mu;
    std::condition_variable m_cv;
    std::vector<Got> m_got;
};

class FakeReceiver {
public:
    FakeReceiver();
    ~FakeReceiver();

    uint16_t CommandPort() const { return m_cmdListen.port; }
    uint16_t ImagePort() const { return m_imgListen.port; }
    // Result of the image stream's Init (1 until a connection came).
    int32_t ImageInitResult() const { return m_imgInit.load(); }

    FakeCmd cmd;
    RecordingIB ib;

private:
    testsock::Listener m_cmdListen, m_imgListen;
    std::atomic<bool> m_stop{false};
    // Stays 1 until an image connection has been initialised.
    std::atomic<int32_t> m_imgInit{1};
    // The 4 MiB buffer handed to ib.Init for every image connection.
    std::vector<uint8_t> m_fifo;
    std::thread m_cmdThread, m_imgThread;
};
