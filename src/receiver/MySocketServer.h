#pragma once
// The receiver's socket server: bound to the receiver, keeps the sender table
// and the image players, the current presenter, and the log context that the
// log port switches on.
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "common/LogContext.h"
#include "receiver/SocketServer.h"

class IBPlayer;
class MediaPlayerBase;
class MyRHID;
class MyScrReceiverCmd;
class ScreenReceiver;
struct SenderInfo;

class MySocketServer : public SocketServer {
public:
    // Port classes.
    static constexpr uint16_t kCommandPorts[3] = {443, 3268, 389};
    static constexpr uint16_t kImagePorts[3] = {445, 515, 8080};
    static constexpr uint16_t kAudioPort = 1688;
    static constexpr uint16_t kLogPort = 1689;
    enum class PortClass { Command, Image, Audio, Log, Custom };
    static PortClass ClassifyPort(uint16_t port);

    explicit MySocketServer(ScreenReceiver* receiver);
    ~MySocketServer() override;

    // Attaches the context to the server (and its remote-input object).
    void SetLog(LogContext* log) override;
    int32_t Start(const std::vector<uint16_t>& ports) override;
    // Admits one accepted connection; owns the socket from then on.
    void OnConnect(int socket, uint16_t port) override;
    void Stop() override;

    // What a connection on the log port does: the server's own context writes
    // everything to standard error from now on and the receiver logs through it.
    void EnableConsoleLog();

    ScreenReceiver* GetReceiver() const { return m_pReceiver; }
    // The server's own log context; shared so the receiver can keep it alive.
    std::shared_ptr<LogContext> GetOwnLogContext() const { return m_pLogContext; }

    // Decoder buffers given by the receiver's Init (all null after UninitDecoder):
    // the receive buffer R, the free decode buffer D and the receive buffer size
    // S they were made for. Image players get their slices from these.
    void SetDecoderBuffers(std::shared_ptr<uint8_t[]> recvBuf, std::shared_ptr<uint8_t[]> freeDecBuf, uint32_t size);
    std::shared_ptr<uint8_t[]> GetRecvBuf() const;
    std::shared_ptr<uint8_t[]> GetFreeDecBuf() const;
    uint32_t GetDecoderBufSize() const;
    // Closes every image player that may still touch [begin, begin + len) and
    // returns once none does.
    void ClosePlayersUsing(const void* begin, size_t len);

    // The media player's availability (this system's player reports none).
    bool IsMediaPlayerAvailable() const;
    // The media player (never null); SetMediaPlayer replaces it (null restores
    // this system's player). Replace it only while no command connection runs.
    std::shared_ptr<MediaPlayerBase> GetMediaPlayer() const;
    void SetMediaPlayer(std::shared_ptr<MediaPlayerBase> player);
    // The remote-input object (never null).
    MyRHID* GetRHID() const { return m_pRHID.get(); }

    // Sets the alive timeout on every command connection of the sender table.
    void SetAliveTimeout(int32_t seconds);

    // ---- projection arbitration ----
    // Whether a sender with an open connection covers split: it plays media
    // (which covers every split), or projects on that quarter or on the whole
    // screen, or split is the whole screen and it projects anywhere.
    static bool Covers(const MyScrReceiverCmd& sender, uint8_t split);
    bool IsSplitOccupied(uint8_t split);
    // Asks every sender covering split, in table order, to stop its media or
    // its projection. Never call it with the projection lock held: it waits
    // for the senders' answers.
    void StopForSplitScreen(uint8_t split);
    // Stops the sender's projection, then asks it to start in split.
    int32_t StartPlayImage(int32_t pk, uint8_t split);
    int32_t StopPlayImage(int32_t pk);
    void StopAllPlayImage();
    // Shows the standby screen when nobody is presenter, no sender projects or
    // plays media and no image player has an open connection.
    void ShowStandbyIfIdle();
    // Projection data; the caller holds the projection lock. A pending start
    // tick of 0 means no grant is waiting for its image connection.
    void SetPresenter(MyScrReceiverCmd* presenter) { m_pPresenter = presenter; }
    void SetPendingStartTick(uint32_t tick) { m_nPendingStartTick = tick; }
    // Image players of the sender pk whose image connection is open, in list
    // order; the caller holds the projection lock.
    std::vector<std::shared_ptr<IBPlayer>> OpenPlayersOf(int32_t pk);

    // Sender table.
    // The first object of the table with this key, connected or not; null when none.
    std::shared_ptr<MyScrReceiverCmd> FindSender(int32_t pk);
    // Logged-in senders with an open connection, in table order.
    void GetSenderList(std::vector<SenderInfo>& out);
    // The connected sender with this key, logged in or not.
    bool GetSenderInfo(int32_t pk, SenderInfo& out);
    // Asks the sender to stop its projection, then ends its connection.
    void ForceSenderLogout(int32_t pk);

    // The current presenter (null when none). Take the projection lock to keep
    // the answer valid while using it.
    MyScrReceiverCmd* GetPresenter();
    uint32_t GetPendingStartTick();
    // The first image player of the sender with an open connection; call with
    // the projection lock held when the player is used afterwards.
    std::shared_ptr<IBPlayer> FindConnectedPlayer(int32_t pk);

    std::recursive_mutex& GetSenderListLock() { return m_senderListLock; }
    std::recursive_mutex& GetProjectionLock() { return m_projectionLock; }
    size_t GetSenderCount();
    size_t GetPlayerCount();

protected:
    // Creation points, so tests can make creation fail.
    virtual std::shared_ptr<MyScrReceiverCmd> CreateSenderObject();
    virtual std::shared_ptr<IBPlayer> CreatePlayer();

    void AdmitCommand(int socket, uint16_t port);
    void AdmitImage(int socket, uint16_t port);
    void AdmitAudio(int socket);

    // Sender table (guarded by the sender list lock).
    std::vector<std::shared_ptr<MyScrReceiverCmd>> m_vSenders;
    std::recursive_mutex m_senderListLock;
    // Image players, current presenter and pending start tick (guarded by the projection lock).
    std::vector<std::shared_ptr<IBPlayer>> m_vPlayers;
    MyScrReceiverCmd* m_pPresenter = nullptr;
    uint32_t m_nPendingStartTick = 0;
    std::recursive_mutex m_projectionLock;

private:
    // The sender table as it is now, so senders can be called without the lock.
    std::vector<std::shared_ptr<MyScrReceiverCmd>> SnapshotSenders();

    ScreenReceiver* m_pReceiver;
    std::shared_ptr<LogContext> m_pLogContext;
    mutable std::mutex m_bufLock;
    std::shared_ptr<uint8_t[]> m_pRecvBuf;
    std::shared_ptr<uint8_t[]> m_pFreeDecBuf;
    uint32_t m_nDecBufSize = 0;
    mutable std::mutex m_mediaLock;
    std::shared_ptr<MediaPlayerBase> m_pMediaPlayer;
    std::unique_ptr<MyRHID> m_pRHID;
};
