#pragma once
// The receiver core: owns the TCP socket server, the discovery responder, the
// decoder buffers, the audio render object and every receiver-wide setting,
// and tells the application through virtual callbacks what the senders do.
// The application derives from it and overrides callbacks.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/ZVErrorHandler.h"
#include "receiver/AnnounceRecord.h"

class AudioReceiver;
class MySocketServer;
class ReplyDiscovery;

// Split codes: the whole screen, or one of the four quarter positions 1 to 4.
constexpr uint8_t kSplitFullScreen = 0x80;
// Every value other than 1 to 4 stands for the whole screen.
constexpr uint8_t NormalizeSplit(uint8_t split) { return (split >= 1 && split <= 4) ? split : kSplitFullScreen; }

// One logged-in sender.
struct SenderInfo {
    int32_t nPrimaryKey = 0;
    uint32_t ip = 0;  // IPv4, network byte order
    std::string user;
    int32_t status = 0;  // play state: Idle 0, PlayingImage 1, PlayingMedia 3, MediaPaused 4
    uint8_t split = kSplitFullScreen;
};

// Answer of OnLogin and OnBeforePlayImage. `if (t)` holds only for yes,
// `if (!t)` only for no; undecided passes neither test.
class Tristate {
public:
    enum Value : int32_t { no = 0, yes = 1, undecided = 2 };
    constexpr Tristate(Value v = undecided) : m_v(v) {}
    constexpr Value value() const { return m_v; }
    explicit constexpr operator bool() const { return m_v == yes; }
    constexpr bool operator!() const { return m_v == no; }
    constexpr bool operator==(const Tristate& o) const { return m_v == o.m_v; }
    constexpr bool operator==(Value v) const { return m_v == v; }

private:
    Value m_v;
};

class ScreenReceiver : public ZVErrorHandler {
public:
    enum State : int32_t { Uninitialised = 0, ProtoInit = 1, Initialised = 2 };

    static constexpr int32_t kDefaultColorFormat = 16;
    static constexpr int32_t kDefaultDispOutput = 20;
    static constexpr uint32_t kDefaultRecvBufSize = 3145728;
    static constexpr int32_t kDefaultAliveTimeout = 30;
    static constexpr int32_t kMinAliveTimeout = 5;
    static constexpr uint32_t kConfCtrlActiveMs = 30000;

    // Receive buffer for a receive buffer size S: four slices of RecvSliceBytes(S).
    static constexpr size_t RecvSliceBytes(uint32_t s) { return size_t(s / 4) + size_t(s / 4) / 16 + 195; }
    static constexpr size_t RecvBufBytes(uint32_t s) { return RecvSliceBytes(s) * 4; }

    // fallbackCode: the configured fallback login code (empty when none).
    // A subclass that overrides callbacks calls Uninit in its own destructor,
    // so no server thread calls into it while it is being destroyed.
    explicit ScreenReceiver(const std::string& fallbackCode = std::string());
    ~ScreenReceiver() override;

    // Attaches the context, writes the log header and passes the context on
    // to the socket server and the audio render object.
    void SetLog(LogContext* log) override;

    // Settings. None takes a lock of the receiver; none can fail.
    virtual void SetFrameBuf(int32_t colorFormat, int32_t dispOutput);
    virtual void SetRecvBuf(uint32_t size);
    // code / fallbackCode: nullptr stands for an absent code.
    virtual void SetLoginCode(int32_t type, const char* code, const char* fallbackCode);
    virtual void SetCustomPort(const std::vector<uint16_t>& ports);
    virtual void SetChangeResolution(bool flag);
    virtual void SetRhidEnable(bool flag);
    virtual void SetAudioBiasFreq(int32_t value);
    virtual void SetAudioEnable(bool flag);
    virtual void SetAliveTimeout(int32_t seconds);

    // Lifecycle. The record must outlive the receiver (or the next Uninit).
    virtual int32_t ProtocolInit(AnnounceRecord* record);
    virtual int32_t Init(AnnounceRecord* record);

    // Sender table.
    virtual void GetSenderList(std::vector<SenderInfo>& out);
    virtual bool GetSenderInfo(int32_t pk, SenderInfo& out);

    // Projection.
    virtual void SetPlayImageOverride(bool flag);
    virtual int32_t StartPlayImage(int32_t pk, uint8_t split);
    virtual int32_t StopPlayImage(int32_t pk);
    virtual std::shared_ptr<uint8_t[]> GetFreeDecBuf();
    virtual void RefreshStandbyScreen();
    virtual void RefreshConfCtrlTimer();
    virtual void QuitConfCtrl();

    // Per-sender operations.
    virtual int32_t NoticeUartDevice(int32_t pk, const std::string& data);
    virtual int32_t NoticeUartFrontend(int32_t pk, const std::string& data);
    virtual int32_t SendStringInput(int32_t pk, uint16_t code, uint16_t length, const char* text);
    virtual int32_t ForwardMessage(int32_t pk, int32_t messageId, int32_t size, const uint8_t* data,
                                   std::string& reply);
    virtual void IgnoreAliveTimeout(int32_t pk);
    virtual void ForceSenderLogout(int32_t pk);

    virtual int32_t UninitDecoder();
    virtual int32_t GetState() const { return m_nState.load(); }
    virtual void Uninit();

    // Remote input.
    virtual int32_t SendRhidEvent(const std::string& eventBytes);
    virtual int32_t SendCursorPos(int32_t x, int32_t y);
    // Fills 32 bytes: the first block descriptor of the projecting sender, or zeros.
    virtual void GetFirstIBInfo(uint8_t* out32);

    // Callbacks. Each default writes one INFO line.
    virtual void OnStandbyScreen(const std::string& loginCode);
    virtual void OnPreBufferingScreen();
    virtual void OnAudioScreen();
    virtual Tristate OnLogin(int32_t pk);
    virtual void OnBeforeLogout(int32_t pk);
    virtual void OnAfterLogout(int32_t pk);
    virtual void OnPlayImageStatus(int32_t pk);
    virtual Tristate OnBeforePlayImage(int32_t pk);
    virtual void OnStopStatus(int32_t pk);
    virtual void OnUartDevice(const std::string& data);
    virtual void OnUartFrontend(const std::string& data);
    virtual void OnForwardMessage(int32_t messageId, const std::string& data, std::string& reply);
    virtual void OnForwardMessage(int32_t pk, int32_t messageId, int32_t size, const uint8_t* data,
                                  std::string& reply);
    virtual bool OnSupervisorLogin(int32_t pk, const std::string& password);
    virtual void OnCustomConnect(int socket, uint16_t port);

    // The core calls the callbacks that need the callback lock through these,
    // so callbacks never run at the same time as each other.
    void CallOnStandbyScreen(const std::string& loginCode);
    Tristate CallOnLogin(int32_t pk);
    void CallOnBeforeLogout(int32_t pk);
    void CallOnAfterLogout(int32_t pk);
    void CallOnPlayImageStatus(int32_t pk);
    Tristate CallOnBeforePlayImage(int32_t pk);
    void CallOnStopStatus(int32_t pk);
    void CallOnUartDevice(const std::string& data);
    void CallOnUartFrontend(const std::string& data);
    void CallOnForwardMessage(int32_t pk, int32_t messageId, int32_t size, const uint8_t* data, std::string& reply);
    bool CallOnSupervisorLogin(int32_t pk, const std::string& password);

    // Read access for the rest of the core.
    int32_t GetColorFormat() const { return m_nColorFormat.load(); }
    int32_t GetDispOutput() const { return m_nDispOutput.load(); }
    uint32_t GetRecvBufSize() const { return m_nRecvBufSize.load(); }
    int32_t GetLoginCodeType() const { return m_nLoginCodeType.load(); }
    std::string GetLoginCode() const;
    std::string GetFallbackCode() const;
    std::vector<uint16_t> GetCustomPorts() const;
    bool GetChangeResolution() const { return m_bChangeResolution.load(); }
    bool GetRhidEnable() const { return m_bRhidEnable.load(); }
    bool GetAudioEnable() const { return m_bAudioEnable.load(); }
    bool GetPlayImageOverride() const { return m_bPlayImageOverride.load(); }
    int32_t GetAliveTimeout() const { return m_nAliveTimeout.load(); }
    uint32_t GetConfCtrlTick() const { return m_nConfCtrlTick.load(); }
    // Conference control is active while fewer than 30000 ms passed since the tick (0 = inactive).
    bool IsConfCtrlActive() const;
    uint16_t GetOutputWidth() const { return m_usOutWidth.load(); }
    uint16_t GetOutputHeight() const { return m_usOutHeight.load(); }
    AnnounceRecord* GetAnnounceRecord() const { return m_pAnnounce.load(); }
    std::shared_ptr<MySocketServer> GetSocketServer() const;
    std::shared_ptr<ReplyDiscovery> GetReplyDiscovery() const;
    std::shared_ptr<uint8_t[]> GetRecvBuf() const;
    AudioReceiver* GetAudioReceiver() const { return m_pAudio.get(); }
    // The TCP ports ProtocolInit listens on, from the current settings.
    std::vector<uint16_t> BuildPortList() const;
    // Draws a new random login code (login code type 1).
    void DrawLoginCode();

    std::recursive_mutex& GetCallbackLock() { return m_callbackLock; }
    std::recursive_mutex& GetDecoderLock() { return m_decoderLock; }

protected:
    // Creation points, so tests can make creation fail.
    virtual std::shared_ptr<MySocketServer> CreateSocketServer();
    virtual std::shared_ptr<ReplyDiscovery> CreateReplyDiscovery();
    // Heap memory for a decoder buffer; nullptr when there is none.
    virtual std::shared_ptr<uint8_t[]> AllocHeap(size_t bytes);

private:
    // Stops and drops the socket server and the discovery responder (also
    // those a failed ProtocolInit left running, which Uninit in state 0 keeps).
    void StopLeftovers();

    std::atomic<int32_t> m_nState{Uninitialised};
    std::atomic<int32_t> m_nColorFormat{kDefaultColorFormat};
    std::atomic<int32_t> m_nDispOutput{kDefaultDispOutput};
    std::atomic<uint32_t> m_nRecvBufSize{kDefaultRecvBufSize};
    std::atomic<int32_t> m_nLoginCodeType{0};
    std::atomic<bool> m_bChangeResolution{true};
    std::atomic<bool> m_bRhidEnable{true};
    std::atomic<bool> m_bAudioEnable{true};
    std::atomic<bool> m_bPlayImageOverride{true};
    std::atomic<int32_t> m_nAliveTimeout{kDefaultAliveTimeout};
    std::atomic<uint32_t> m_nConfCtrlTick{0};
    std::atomic<uint16_t> m_usOutWidth{0};
    std::atomic<uint16_t> m_usOutHeight{0};
    std::atomic<AnnounceRecord*> m_pAnnounce{nullptr};

    // Guards the texts, the port list, the buffers and the owned components.
    mutable std::mutex m_settingsLock;
    std::string m_strLoginCode;
    std::string m_strFallbackCode;
    std::vector<uint16_t> m_vCustomPorts;
    std::shared_ptr<uint8_t[]> pRecvBuf;
    size_t m_nRecvBufBytes = 0;
    std::shared_ptr<uint8_t[]> m_FreeDecBuf;
    size_t m_nFreeDecBufBytes = 0;
    // The socket server's log context while the receiver logs through it, so
    // dropping the server never leaves the receiver with a dangling context.
    std::shared_ptr<LogContext> m_pKeptLog;
    std::shared_ptr<MySocketServer> m_pSockSvr;
    std::shared_ptr<ReplyDiscovery> m_pReplyDiscovery;

    std::unique_ptr<AudioReceiver> m_pAudio;
    std::recursive_mutex m_callbackLock;
    std::recursive_mutex m_decoderLock;
};
