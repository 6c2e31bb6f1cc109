#pragma once
// One image-block connection: greets the sender, optionally checks that the
// stream belongs to the logged-in sender, parses the byte stream into blocks
// on NetThread (payloads land straight in the block FIFO) and hands them one
// by one to OnIBArrive on DispatchThread. Blocks are acknowledged on the same
// connection.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "common/ConnSocket.h"
#include "common/Signal.h"
#include "common/WorkerThread.h"
#include "common/ZVErrorHandler.h"
#include "receiver/IBFifo.h"
#include "receiver/IBInfo.h"

class IBReceiver : public ZVErrorHandler {
public:
    static constexpr size_t kAckSize = 12;
    static constexpr size_t kSenderIdSize = 32;
    static constexpr size_t kHeaderSize = 46;
    static constexpr size_t kTrailerSize = 42;
    static constexpr uint32_t kTrailerVersion = 20070626;
    static constexpr uint32_t kInitTimeoutMs = 5000;
    static constexpr uint32_t kStreamTimeoutMs = 30000;

    IBReceiver();
    ~IBReceiver() override;

    virtual void SetAckMode(uint8_t on);
    virtual void SetPrimaryKey(int32_t pk);
    virtual int32_t GetPrimaryKey();
    // Starts a new stream on sock (the object takes it over, also on failure)
    // with the block FIFO over size bytes at base (memory not owned).
    virtual int32_t Init(int sock, uint8_t* base, uint32_t size);
    // Ends the stream: joins both threads, closes the socket, empties the IB
    // queue. Must not be called from OnIBArrive or OnInvalidIB.
    virtual void Close();
    virtual bool IsConnected();
    virtual void OnIBArrive(IBInfo info);
    virtual void OnInvalidIB();
    // Runs on a short-lived detached thread after the stream ended by itself,
    // with the Init/Close lock held (so a newer stream cannot be started
    // meanwhile): it must not take a lock that is held around Close or Init.
    virtual void OnConnectClose();
    // Once per dispatcher pass, with the queue lock held.
    virtual void OnDispatchTick();

    uint32_t GetPlayTime() const { return m_nPlayTime.load(); }
    uint8_t GetAckMode() const { return m_bAckMode.load(); }
    int GetSocket() const { return m_nSock.load(); }
    // True from a successful Init until Close has joined the stream's threads:
    // while it holds, the FIFO memory and anything the hooks use may be touched.
    bool IsActive() const { return m_bActive.load(); }

protected:
    // Stops everything that could still call into this object: Close, then
    // waits for a detached OnConnectClose still in flight. Destructors of
    // subclasses that override hooks call it first.
    void Shutdown();
    // Sends one acknowledgement carrying value; a short send is recorded.
    void SendAck(uint32_t value);
    // Sleeps up to ms on the process clock in short steps, ending early once
    // the stream is closed.
    void SleepWhileRunning(uint32_t ms);
    bool IsRunning() const { return m_bRunning.load(); }

    std::recursive_mutex m_queueLock;  // guards m_ibQueue
    std::deque<IBInfo> m_ibQueue;
    std::atomic<bool> m_bRunning{false};
    std::atomic<uint32_t> m_nPlayTime{0};
    IBFifo m_fifo;

private:
    void NetThread();
    void DispatchThread();
    // Applies the socket options of a stream; failures are only logged.
    void SetSocketOptions(int fd, uint32_t timeoutMs, bool fresh);
    int32_t FailInit(const char* detail);
    // Records why the stream ended (err is an errno, 0 for an orderly close).
    void StreamFailed(int err);
    void SmoothDelays();
    // The next 7 bytes, left in the kernel, when all are there already and the
    // connection's peek buffer is empty; otherwise -1 or what recv returned.
    int PeekPrefixNow(uint8_t* out);
    // Peeks the next 7 bytes like the connection's peek, with the same results.
    int PeekPrefix(uint8_t* out);
    // Receives len payload bytes (result as RecvAll) and, when tailLen is not 0,
    // up to tailLen trailer bytes behind them (count in *tailGot).
    int RecvBody(uint8_t* payload, uint32_t len, uint8_t* tail, size_t tailLen, int* tailGot);
    void StartCloser();

    ConnSocket m_sock;
    std::atomic<int> m_nSock{-1};
    std::atomic<bool> m_bActive{false};
    std::unique_ptr<ThreadGroup> m_pThreadGroup;
    Signal m_sigQueued;  // NetThread -> DispatchThread
    Signal m_sigFreed;   // DispatchThread -> NetThread
    std::recursive_mutex m_initLock;
    std::atomic<uint8_t> m_bAckMode{1};
    std::atomic<int32_t> m_nPk{0};
    // Counts Init calls, so a late closer of an older stream leaves a newer one alone.
    std::atomic<uint64_t> m_nGeneration{0};

    // Detached OnConnectClose threads still running; the destructor waits for 0.
    std::mutex m_closerLock;
    std::condition_variable m_closerDone;
    int m_nClosers = 0;
};
