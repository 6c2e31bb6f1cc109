#pragma once
// The media player the media commands and the projection arbitration drive.
// Every operation does nothing by default and answers 0 (or false): a player
// that is not available. Implementations raise the three events.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "common/ZVErrorHandler.h"

class MySocketServer;

class MediaPlayerBase : public ZVErrorHandler {
public:
    // owner: the socket server the player belongs to (may be null in tests).
    explicit MediaPlayerBase(MySocketServer* owner = nullptr);
    ~MediaPlayerBase() override;

    virtual bool IsAvailable();
    // Negative: failure.
    virtual int32_t Init();
    virtual void Uninit();
    virtual int32_t SetVolume(uint8_t volume);
    // The media byte of the capability answer.
    virtual uint8_t GetCapabilityByte();
    virtual int32_t SetMute(bool on);
    // Negative: failure.
    virtual int32_t Play(const std::string& address);
    virtual int32_t Pause();
    virtual int32_t Stop();
    virtual int32_t GetPosition();
    virtual int32_t GetDuration();
    virtual int32_t Seek(int32_t position);

    // Events of a player implementation.
    virtual void OnPreBuffering();
    virtual void OnPlayStarted();
    virtual void OnPlayStopped(uint8_t reason);

    // Set by PlayVideo (false) and PlayAudio (true).
    void SetAudioOnly(bool on) { m_bAudioOnly = on; }
    bool IsAudioOnly() const { return m_bAudioOnly.load(); }
    MySocketServer* GetOwner() const { return m_pOwner; }

protected:
    MySocketServer* const m_pOwner;
    std::atomic<bool> m_bAudioOnly{false};
    // Serialises the end-of-playback event.
    std::recursive_mutex m_PlayerLock;
};
