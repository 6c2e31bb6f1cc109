#pragma once
// The sender's command connection: the requests of a projection (announce,
// capability, login, key, pre-buffer time, start and stop, frame buffer), the
// keep-alive ping, and the receiver's own requests (stop or start projecting,
// events, remote input), each answered the way the receiver expects.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "WPPClient/ProtocolBase.h"
#include "common/WorkerThread.h"
#include "sender/DiscoveryReply.h"
#include "sender/InputSink.h"

class SenderSession : public ProtocolBase {
public:
    static constexpr uint16_t kCommandPorts[3] = {443, 3268, 389};
    static constexpr uint16_t kImagePorts[3] = {445, 515, 8080};
    static constexpr int kRequestTimeoutS = 10;
    static constexpr uint32_t kAlivePeriodMs = 5000;
    static constexpr uint32_t kAliveTimeoutMs = 30000;
    static constexpr uint32_t kMaxForwardSize = 16u * 1024u * 1024u;
    // Payload after the code byte: 0xF2 carries the 4-byte mouse report and
    // 3 zero bytes, 0xF1 the 16-byte input event and 3 zero bytes.
    static constexpr size_t kMouseCodePayload = 7;
    static constexpr size_t kKeyboardCodePayload = 19;

    struct Capability {
        uint16_t width = 0;   // the receiver's frame
        uint16_t height = 0;
        uint8_t depth = 0;
        uint8_t fps = 0;
        std::vector<uint8_t> codecs;
    };
    struct FrameBufferAnswer {
        uint16_t width = 0;
        uint16_t height = 0;
        uint8_t depth = 0;
        uint8_t selector = 0;
        uint8_t result = 0;
    };

    SenderSession();
    ~SenderSession() override;

    int32_t Connect(const std::string& host, const std::vector<uint16_t>& ports, int timeoutSeconds);
    int32_t GetAnnounce(DiscoveryReply& out);
    int32_t GetCapability(Capability& out);
    // result: 1 accepted, 0 refused. The password is never logged.
    int32_t Login(const std::string& user, const std::string& password, uint8_t& result);
    int32_t GetKey(int32_t& pk);
    int32_t SetPreBufTime(uint16_t ms, bool hold, uint8_t& result);
    // granted: the split code the receiver gave, 0 when it refused. With ack
    // the image connection acknowledges every block.
    int32_t StartPlay(uint8_t split, bool ack, uint8_t& granted);
    int32_t SetFrameBuffer(uint16_t width, uint16_t height, uint8_t depth, FrameBufferAnswer& out);
    int32_t StopPlay(uint8_t split, uint8_t& result);

    // Sends "wppaliveROCK" every periodMs until Close.
    void StartKeepAlive(uint32_t periodMs = kAlivePeriodMs);
    // Silence from the receiver for longer than this ends the connection.
    void SetAliveTimeoutMs(uint32_t ms) { m_nAliveTimeoutMs = ms; }
    void Close();

    // Sinks get every remote input event, in order. Not owned; set before Connect.
    void AddInputSink(InputSink* sink) { m_sinks.push_back(sink); }

    bool StopRequested() const { return m_bStopRequested.load(); }
    bool ConnectionLost() const { return m_bLost.load(); }
    uint32_t PongCount() const { return m_nPongs.load(); }

protected:
    // The receiver asks this sender to stop projecting (its answer is 1).
    virtual void OnStopRequested(uint8_t split);
    // The receiver asks this sender to start; the answer is the split code given.
    virtual uint8_t OnStartRequested(uint8_t split) { return split; }

    void HandleRetVal(uint8_t code, int32_t result) override;
    int OnCustCommand() override;
    void RefreshAlive() override;
    bool IsPeerAlive() override;
    void OnConnectClose() override;

private:
    int32_t Request(uint8_t request, uint8_t answer, const char* name, const Bytes& payload, size_t expect,
                    Bytes& out);
    void KeepAliveThread();

    // Readers of the answers this sender waits for.
    int ReadAnswer(Bytes& p, size_t n);
    int Recv1Answer(Bytes& p) { return ReadAnswer(p, 1); }
    int Recv2Answer(Bytes& p) { return ReadAnswer(p, 2); }
    int Recv4Answer(Bytes& p) { return ReadAnswer(p, 4); }
    int Recv21Answer(Bytes& p) { return ReadAnswer(p, 21); }
    int Recv128Answer(Bytes& p) { return ReadAnswer(p, 128); }
    int RecvCapabilityAnswer(Bytes& p);

    // Readers of the receiver's requests.
    int ReadFixed(Bytes& p, size_t n);
    int Recv1(Bytes& p) { return ReadFixed(p, 1); }
    int Recv64(Bytes& p) { return ReadFixed(p, 64); }
    int Recv263(Bytes& p) { return ReadFixed(p, 263); }
    int RecvMouseCode(Bytes& p) { return ReadFixed(p, kMouseCodePayload); }
    int RecvKeyboardCode(Bytes& p) { return ReadFixed(p, kKeyboardCodePayload); }
    int RecvUartDevice(Bytes& p);
    int RecvStringInput(Bytes& p);
    int RecvForwardMessage(Bytes& p);
    // Reads n more bytes onto the end of p.
    int ReadMore(Bytes& p, size_t n);

    int32_t CmdStartPlayImage(const Bytes& p);
    int32_t CmdStopPlayImage(const Bytes& p);
    int32_t CmdAnswerOne(const Bytes& p);
    int32_t CmdIgnore(const Bytes& p);
    int32_t CmdForwardMessage(const Bytes& p);
    int32_t CmdMouseCode(const Bytes& p);
    int32_t CmdKeyboardCode(const Bytes& p);

    std::mutex m_answerLock;
    Bytes m_answer;
    std::vector<InputSink*> m_sinks;
    std::atomic<bool> m_bStopRequested{false};
    std::atomic<bool> m_bLost{false};
    std::atomic<uint32_t> m_nLastRecv{0};
    std::atomic<uint32_t> m_nAliveTimeoutMs{kAliveTimeoutMs};
    std::atomic<uint32_t> m_nPongs{0};

    std::mutex m_aliveLock;
    std::condition_variable m_aliveCond;
    bool m_bAliveStop = false;
    uint32_t m_nAlivePeriodMs = kAlivePeriodMs;
    std::unique_ptr<WorkerThread> m_pAliveThread;
};
