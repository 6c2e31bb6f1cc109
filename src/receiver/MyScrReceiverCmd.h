#pragma once
// The receiver's command connection bound to the receiver core: every sender
// that connects to a command port is one of these in the socket server's
// sender table. Objects are pooled: a closed one is reused for the next
// command connection and then gets a new primary key.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "receiver/ScrReceiverCmd.h"

class MySocketServer;
class ScreenReceiver;
struct SenderInfo;

class MyScrReceiverCmd : public ScrReceiverCmd {
public:
    explicit MyScrReceiverCmd(MySocketServer* owner);
    ~MyScrReceiverCmd() override;

    // Resets the per-connection fields, takes the next primary key and starts
    // the engine on the socket.
    int32_t InitSocket(int handle, bool noDispatcher) override;

    // Ends the connection and joins every engine thread. The owner calls it
    // before dropping its last reference, so no engine thread still runs a
    // virtual operation while the object is being destroyed.
    void Shutdown() { ShutdownEngine(); }

    // Receiver-core view of the connection.
    MySocketServer* GetOwner() const { return m_pOwner; }
    ScreenReceiver* GetReceiver() const;
    int32_t GetPk() const { return m_nPk.load(); }
    bool IsLogin() const { return m_bLogin.load() != 0; }
    // The last Login of this connection was accepted.
    bool IsLoginAccepted() const { return m_bLoginAccepted.load() != 0; }
    std::string GetUser() const;
    uint8_t GetSplit() const { return m_ucSplit.load(); }
    uint16_t GetPreBufTime() const { return m_usPreBufTime.load(); }
    uint8_t GetPreBufFlag() const { return m_ucPreBufFlag.load(); }
    uint8_t GetAckMode() const { return m_bAckMode.load(); }
    // IPv4 address (network byte order) of the peer, taken when the connection
    // was adopted; 0 when unknown. Kept after the connection ends.
    uint32_t GetPeerAddr() const { return m_nPeerAddr.load(); }
    void SetAudioStarted(bool on) { m_bAudioStarted = on ? 1 : 0; }
    bool IsAudioStarted() const { return m_bAudioStarted.load() != 0; }
    // The connection is no longer closed for missing keep-alives.
    void IgnoreAliveTimeout();
    bool IsIgnoringAlive() const { return m_bIgnoreAlive.load() != 0; }

    // The next primary key the process will hand out (for tests and logs).
    static int32_t PeekNextPk();
    // Whether audio can be offered: decided once per process at the first
    // GetCapability (receiver flag, audio object, then a probe of the own
    // audio port over loopback). ResetAudioTest forgets the answer (tests).
    bool AudioTest();
    static void ResetAudioTest();
    // The two status bytes (low byte first) describe this set: bit 0 someone
    // projects or plays media, bits 1-4 quarters 1-4 projected, bit 14 the
    // whole screen projected, bit 15 media playing or paused.
    static uint16_t StatusFlags(const std::vector<SenderInfo>& list);

    // Handlers of the media, serial, forwarding, test-port and keyboard-LED commands.
    // A media start blocks the next grant this long, or until it completed.
    static constexpr uint32_t kMediaGrantWindowMs = 15000;
    // How long TestPort tries to reach the sender.
    static constexpr int kTestPortTimeoutS = 3;
    void OnUartDevice(const Bytes& data) override;
    void OnUartFrontend(const Bytes& data) override;
    void OnForwardMessage(uint32_t id, uint32_t size, const Bytes& data, Bytes& reply) override;
    int32_t OnTestPort(uint16_t port) override;
    int32_t OnPlayVideo(uint8_t a, uint8_t b, const std::string& address) override;
    int32_t OnPlayAudio(uint32_t param, const std::string& address, bool flag) override;
    int32_t OnStopVideo(uint8_t param, const std::string& name, const uint8_t stopParam[4]) override;
    int32_t OnPauseVideo(uint8_t param, const std::string& name) override;
    int32_t OnSeekVideo(uint8_t param, int32_t position, const std::string& name) override;
    int32_t OnSetVideoVol(uint8_t volume) override;
    int32_t OnVideoPosition() override;
    int32_t OnVideoDuration() override;
    void OnKeyboardLed(int8_t key, bool on) override;

    // Handlers of the login and status commands.
    void OnGetAnnounce(uint8_t* record) override;
    void OnGetCapability(CapabilityRecord& record) override;
    void OnGetStatus(uint8_t out[2]) override;
    int32_t OnLogin(const std::string& user, const std::string& password) override;
    int32_t OnCheckNCC() override;
    int32_t OnSetPreBufTime(uint16_t ms, bool flag) override;
    int32_t OnSupervisorLogin(const Bytes& payload) override;
    void GetKey(int32_t& key) override;

    // ---- projection ----
    // A grant blocks every other grant this long, or until its image connection came.
    static constexpr uint32_t kGrantWindowMs = 15000;

    // The receiver's start and stop notices.
    int32_t StartPlayImage(uint8_t split) override;
    int32_t StopPlayImage(uint8_t split) override;
    // The sender's projection requests.
    int32_t OnStartPlayImage(const Bytes& payload) override;
    int32_t OnStartPlayAckImage(const Bytes& payload) override;
    int32_t OnStopPlayImage(const Bytes& payload) override;
    int32_t OnSetFrameBuffer(uint16_t& width, uint16_t& height, int32_t& colorFormat, bool scale,
                             uint8_t cd) override;
    int32_t OnClearScreen(const Bytes& payload) override;
    // The arbitration every start passes: true when this connection was made
    // the presenter in split (the senders covering it have been asked to stop).
    virtual bool OnBeforePlayImage(uint8_t split);
    // Closes this sender's image players, gives up the presenter role and
    // brings the standby screen back when nothing else is shown.
    virtual void OnAfterStopImage();

    // ---- keep-alive and connection end ----
    // Tick of the last alive check of the network thread.
    uint32_t GetLastAliveCheck() const { return m_dwLastCheckTick.load(); }
    // Ends the connection, then cleans up after it: projection, media, and a
    // new random login code when the last logged-in sender has gone.
    void CloseConnect() override;

protected:
    bool IsPeerAlive() override;
    // The connection ended from the network side: the logout callbacks around CloseConnect.
    void OnConnectClose() override;
    // The media start of PlayVideo and PlayAudio; runDefault is the base
    // handling that sets the play state once playback started.
    int32_t StartMedia(const char* name, bool audioOnly, const std::string& address,
                       const std::function<int32_t()>& runDefault);

    MySocketServer* const m_pOwner;

    std::atomic<int32_t> m_nPk{0};
    // Its own lock: the sender table reads it with the sender list lock held.
    mutable std::mutex m_userLock;
    std::string m_strUser;
    std::atomic<uint8_t> m_bLogin{0};
    std::atomic<uint8_t> m_bLoginAccepted{0};
    std::atomic<uint8_t> m_ucSplit{0x80};
    std::atomic<uint16_t> m_usPreBufTime{0};
    std::atomic<uint8_t> m_ucPreBufFlag{0};
    std::atomic<uint8_t> m_bPreBufSet{0};
    std::atomic<uint8_t> m_bAckMode{1};
    std::atomic<uint8_t> m_bArbitrating{0};
    std::atomic<uint8_t> m_bIgnoreAlive{0};
    std::atomic<uint8_t> m_bAudioStarted{0};
    std::atomic<uint32_t> m_nPeerAddr{0};

private:
    // Both start requests; ack selects per-block acknowledgements.
    int32_t StartRequest(const Bytes& payload, bool ack);
    // The connection whose end was last cleaned up, so that runs once per connection.
    std::atomic<int32_t> m_nCleanedPk{0};
};
