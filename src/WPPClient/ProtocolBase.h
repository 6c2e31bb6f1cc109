#pragma once
// One WPP command connection: owns the socket (connected by OpenConnect or
// adopted by InitSocket), a network thread that finds and classifies messages,
// a dispatcher thread that runs the per-code handlers, and the calls that send
// requests, answers and raw data.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/ConnSocket.h"
#include "common/Signal.h"
#include "common/WorkerThread.h"
#include "common/ZVErrorHandler.h"

class ProtocolBase : public ZVErrorHandler {
public:
    using Bytes = std::vector<uint8_t>;
    // Reads exactly the payload of one code into the string; returns the count
    // read (> 0 on success), 0 when the peer closed, -1 on a socket error. A
    // reader that has recorded its own error returns that (more negative) code.
    using Reader = int (ProtocolBase::*)(Bytes& payload);
    // Handles one event on the dispatcher thread; the result goes to HandleRetVal.
    using Handler = int32_t (ProtocolBase::*)(const Bytes& payload);

    static constexpr uint32_t kTransferLimitMs = 5000;     // one prefix, code or payload read
    static constexpr int kPollMs = 30;                      // every wait of the engine
    static constexpr uint32_t kDefaultSndRcvTimeoutS = 30;

    ProtocolBase();
    ~ProtocolBase() override;

    virtual void SetCmdPrefix(const uint8_t* bytes, int length);
    // Takes exactly as many bytes as the command prefix has (zeros after the
    // end of a shorter text). Call after SetCmdPrefix.
    virtual void SetCustCmdPrefix(const char* text);
    // Seconds; applied as SO_SNDTIMEO and SO_RCVTIMEO at the next socket set-up.
    virtual void SetSndRcvTimeout(int seconds);
    // Client side: connects to the first port that becomes writable and whose
    // handshake is accepted. Returns 0 or an error code.
    virtual int32_t OpenConnect(const std::string& address, const std::vector<uint16_t>& ports, bool noDispatcher,
                                int timeoutSeconds);
    // Receiver side: adopts an accepted socket (ending any earlier connection).
    // On failure the handle is not adopted and stays the caller's.
    virtual int32_t InitSocket(int handle, bool noDispatcher);
    // Sends a request and waits up to timeoutSeconds for the answer code (0: no
    // answer expected). Returns 0 or an error code.
    virtual int32_t RequestCommand(uint8_t request, uint8_t answer, const char* name, const Bytes& payload,
                                   bool pumpAll, int timeoutSeconds);
    // Sends an answer; returns the number of bytes sent.
    virtual int AckCommand(uint8_t code, const char* name, const Bytes& payload);
    // Sends the prefix followed by bytes that start with their own code.
    virtual int SendCommandData(const uint8_t* bytes, int length, int flags, bool log);
    // Ends the connection. Never call it on the network thread.
    virtual void CloseConnect();
    virtual bool IsWaiting() const { return m_bWaiting.load(); }
    virtual bool IsConnected() const { return m_sock.Handle() != -1; }
    virtual int GetSocket() const { return m_sock.Handle(); }

protected:
    // Hooks.
    virtual void OnConnectClose();
    virtual void HandleRetVal(uint8_t code, int32_t result) {}
    virtual int OnCustCommand() { return 1; }
    virtual void RefreshAlive() {}
    virtual int OnConnectHandshake(int handle) { return 0; }
    virtual bool IsPeerAlive() { return true; }
    virtual void NetworkThread();

    // Default entries of the two tables.
    int DefaultReader(Bytes& payload);
    int32_t OnUnknownCommand(const Bytes& payload);

    template <class T>
    void SetReader(uint8_t code, int (T::*reader)(Bytes&)) {
        m_readers[code] = static_cast<Reader>(reader);
    }
    template <class T>
    void SetHandler(uint8_t code, int32_t (T::*handler)(const Bytes&)) {
        m_handlers[code] = static_cast<Handler>(handler);
    }

    // The timed full receive with the 5000 ms limit, for readers.
    int RecvPayload(void* dest, size_t count) {
        return m_sock.RecvAll(dest, count, 0, nullptr, kTransferLimitMs);
    }
    // A whole message sent without the request lock (the socket's send lock keeps it whole).
    int SendRaw(const void* data, size_t length) { return m_sock.SendAll(data, length, 0); }
    // Ends the wait of a pending request for this answer code as if it had been
    // answered (a crossing request of the peer). Returns whether it was pending.
    bool ClearAwaitedAnswer(uint8_t code);
    uint8_t AwaitedAnswer() const { return m_ucAwaitedAnswer.load(); }
    bool IsRunning() const { return m_bRunning.load(); }
    // Records the failure of a socket call whose result was n (0 or -1),
    // err being errno right after it.
    int32_t RecordSocketFailure(int n, int err);
    // Base CloseConnect, then joins the dispatcher and closer threads. Derived
    // classes whose hooks use their own members call it from their destructor.
    void ShutdownEngine();

    std::recursive_mutex m_RequestLock;

private:
    struct Event {
        uint8_t code;
        Bytes payload;
    };

    int32_t StartThreads(bool noDispatcher);
    void ApplySocketOptions(int fd);
    void DispatcherThread();
    void CloserThread();
    void NetworkThreadEnd();

    Reader m_readers[256];
    Handler m_handlers[256];

    std::recursive_mutex m_EventLock;
    std::recursive_mutex m_ConnLock;
    std::recursive_mutex m_PrefixLock;
    std::unique_ptr<ThreadGroup> m_pThreadGroup;
    Signal m_EventSignal;
    Signal m_ResponseSignal;
    std::unique_ptr<WorkerThread> m_pDispatcherThread;
    std::unique_ptr<WorkerThread> m_pCloserThread;
    ConnSocket m_sock;
    std::atomic<bool> m_bRunning{false};
    std::deque<Event> m_EventQueue;
    std::atomic<uint8_t> m_ucAwaitedAnswer{0};
    // A request with an answer code is on the wire and its caller still waits.
    bool m_bRequestPending = false;
    Bytes m_CmdPrefix;
    Bytes m_CustPrefix;
    Bytes m_SendBuf;
    std::atomic<bool> m_bWaiting{false};
    std::atomic<int> m_nSndRcvTimeout{static_cast<int>(kDefaultSndRcvTimeoutS)};
    std::atomic<bool> m_bCancel{false};
};
