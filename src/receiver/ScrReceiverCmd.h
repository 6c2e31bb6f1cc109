#pragma once
// The receiver's side of one command connection: which codes it understands,
// how each payload is read, which operation handles it, how the result goes
// back (HandleRetVal), and the receiver's own requests to the sender (notices).
// MyScrReceiverCmd binds the operations to the receiver core.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "WPPClient/ProtocolBase.h"

class ScrReceiverCmd : public ProtocolBase {
public:
    enum PlayState : int32_t { Idle = 0, PlayingImage = 1, PlayingMedia = 3, MediaPaused = 4 };

    // Largest data a ForwardMessage request or its 0xC1 answer may announce: a
    // larger size ends the connection instead of being allocated.
    static constexpr uint32_t kMaxForwardMessageSize = 16u * 1024u * 1024u;

    // What OnGetCapability fills; the GetCapability adapter serialises it.
    struct CapabilityRecord {
        uint16_t cw = 0;
        uint16_t ch = 0;
        uint32_t cf = 0;
        uint16_t icw = 0;
        uint16_t ich = 0;
        uint32_t icf = 0;
        uint16_t fps = 0;
        uint8_t featureA = 0;
        uint8_t featureB = 0;
        uint8_t featureC = 0;
        uint32_t rateClass = 0;
        uint8_t audioAvailable = 0;
        uint8_t featureD = 0;
        uint32_t recvBufSize = 0;
        uint8_t featureE = 0;
        uint8_t value50 = 0;
        uint8_t mediaByte = 0;
        std::vector<uint8_t> codecTypes;
    };

    ScrReceiverCmd();
    ~ScrReceiverCmd() override;

    // Play state Idle and the alive clock restarted, then the engine's InitSocket.
    int32_t InitSocket(int handle, bool noDispatcher) override;

    // Notices: requests the receiver sends to the sender.
    virtual int32_t StartPlayImage(uint8_t split);
    virtual int32_t StopPlayImage(uint8_t split);
    virtual int32_t NoticeMediaStop(const uint8_t stopParam[4]);
    virtual int32_t NoticeUartDevice(const Bytes& data);
    virtual int32_t NoticeUartFrontend(const Bytes& data);
    virtual int32_t SendStringInput(uint16_t code, uint16_t length, const uint8_t* text);
    virtual int32_t NoticeEvent(uint8_t eventCode);
    // Fills reply with the sender's 0xC1 answer.
    virtual int32_t ForwardMessage(uint32_t id, uint32_t size, const uint8_t* data, Bytes& reply);
    virtual int32_t GetPlayState() const { return m_nPlayState.load(); }
    virtual void SetAliveTimeout(int seconds) { m_nAliveTimeout = seconds; }

    // Operations the command handlers call (MyScrReceiverCmd replaces them).
    // record: the 100 bytes of an announce record, pre-filled with its defaults.
    virtual void OnGetAnnounce(uint8_t* record) = 0;
    virtual void OnGetCapability(CapabilityRecord& record) = 0;
    virtual void OnGetStatus(uint8_t out[2]);
    virtual int32_t OnLogin(const std::string& user, const std::string& password);
    virtual int32_t OnCheckNCC();
    virtual int32_t OnSetPreBufTime(uint16_t ms, bool flag);
    virtual int32_t OnStartPlayImage(const Bytes& payload);
    virtual int32_t OnStartPlayAckImage(const Bytes& payload);
    virtual int32_t OnStopPlayImage(const Bytes& payload);
    // width, height and colorFormat are in-out: the answer carries them as left.
    virtual int32_t OnSetFrameBuffer(uint16_t& width, uint16_t& height, int32_t& colorFormat, bool scale, uint8_t cd);
    virtual int32_t OnClearScreen(const Bytes& payload);
    virtual void GetKey(int32_t& key);
    virtual void OnUartDevice(const Bytes& data);
    virtual void OnUartFrontend(const Bytes& data);
    virtual void OnForwardMessage(uint32_t id, uint32_t size, const Bytes& data, Bytes& reply);
    virtual int32_t OnVideoPosition();
    virtual int32_t OnVideoDuration();
    // payload: the 20 bytes of the request (the password up to its first zero).
    virtual int32_t OnSupervisorLogin(const Bytes& payload);
    virtual void OnKeyboardLed(int8_t key, bool on);
    virtual int32_t OnTestPort(uint16_t port);
    virtual int32_t OnPlayVideo(uint8_t a, uint8_t b, const std::string& address);
    virtual int32_t OnPlayAudio(uint32_t param, const std::string& address, bool flag);
    virtual int32_t OnStopVideo(uint8_t param, const std::string& name, const uint8_t stopParam[4]);
    virtual int32_t OnPauseVideo(uint8_t param, const std::string& name);
    virtual int32_t OnSetVideoVol(uint8_t volume);
    virtual int32_t OnSeekVideo(uint8_t param, int32_t position, const std::string& name);
    virtual int32_t OnReserved1() { return 1; }
    virtual int32_t OnReserved2() { return 1; }

    // The stream address of PlayVideo/PlayAudio with the sender's address put in:
    // characters 0-6, the dotted peer address, then the text from character 22.
    static std::string SubstituteSenderAddress(const std::string& address, const std::string& senderIp);

protected:
    void HandleRetVal(uint8_t code, int32_t result) override;
    int OnCustCommand() override;
    void RefreshAlive() override;
    bool IsPeerAlive() override;

    // Dotted IPv4 address of the peer ("" when unknown).
    std::string PeerAddress() const;

    // Fixed-size readers.
    int Recv1ByteData(Bytes& p);
    int Recv3ByteData(Bytes& p);
    int Recv18ByteData(Bytes& p);
    int Recv20ByteData(Bytes& p);
    int Recv21ByteData(Bytes& p);
    int Recv32ByteData(Bytes& p);
    int Recv60ByteData(Bytes& p);
    int RecvPlayVideoData(Bytes& p);
    int RecvPlayAudioData(Bytes& p);
    int RecvVideoPositionData(Bytes& p);
    int RecvVideoDurationData(Bytes& p);
    // Variable-size readers.
    int RecvUartDeviceData(Bytes& p);
    int RecvStopVideoData(Bytes& p);
    int RecvPauseVideoData(Bytes& p);
    int RecvSeekVideoData(Bytes& p);
    int RecvForwardMessageData(Bytes& p);
    // Readers of awaited answers (into m_pAnswerParam).
    int Recv1ByteParam(Bytes& p);
    int RecvForwardMessageReplyParam(Bytes& p);

    // Command handlers (adapters from payload to operation).
    int32_t CmdUartDevice(const Bytes& p);
    int32_t CmdGetCapability(const Bytes& p);
    int32_t CmdGetStatus(const Bytes& p);
    int32_t CmdLogin(const Bytes& p);
    int32_t CmdStartPlayImage(const Bytes& p);
    int32_t CmdStopPlayImage(const Bytes& p);
    int32_t CmdCheckNCC(const Bytes& p);
    int32_t CmdStartPlayAckImage(const Bytes& p);
    int32_t CmdSetPreBufTime(const Bytes& p);
    int32_t CmdGetAnnounce(const Bytes& p);
    int32_t CmdUartFrontend(const Bytes& p);
    int32_t CmdTestPort(const Bytes& p);
    int32_t CmdPlayVideo(const Bytes& p);
    int32_t CmdStopVideo(const Bytes& p);
    int32_t CmdPauseVideo(const Bytes& p);
    int32_t CmdSetVideoVol(const Bytes& p);
    int32_t CmdSeekVideo(const Bytes& p);
    int32_t CmdVideoPosition(const Bytes& p);
    int32_t CmdPlayAudio(const Bytes& p);
    int32_t CmdSupervisorLogin(const Bytes& p);
    int32_t CmdGetKey(const Bytes& p);
    int32_t CmdClearScreen(const Bytes& p);
    int32_t CmdVideoDuration(const Bytes& p);
    int32_t CmdSetFrameBuffer(const Bytes& p);
    int32_t CmdForwardMessage(const Bytes& p);
    int32_t CmdKeyboardLed(const Bytes& p);

    // The shared steps of the notices that wait for a one-byte answer.
    // initialAnswer is returned when a crossing request ended the wait.
    int32_t NoticeWithByteAnswer(uint8_t request, uint8_t answer, const char* name, const Bytes& payload,
                                 int timeoutSeconds, uint8_t initialAnswer);

    // Where the awaited answer's payload goes: a uint8_t for the one-byte
    // answers, a Bytes for 0xC1. Set only by the notice in flight.
    void* m_pAnswerParam = nullptr;
    std::recursive_mutex m_StateLock;
    uint8_t m_ReplyBuf[10];
    std::atomic<int32_t> m_nPlayState{Idle};
    std::atomic<uint32_t> m_dwLastRecvTick{0};
    std::atomic<uint32_t> m_dwLastCheckTick{0};
    std::atomic<int32_t> m_nAliveTimeout{30};

private:
    int RecvFixed(Bytes& p, size_t n, const char* line);
    // One notice with an answer at a time: the answer pointer belongs to it.
    std::mutex m_NoticeLock;
};
