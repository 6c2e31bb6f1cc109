#pragma once
// A media player bound to the receiver: its events tell the receiver's
// callbacks, the render library and the sender that currently presents.
#include <cstdint>
#include <memory>

#include "receiver/MediaPlayerBase.h"

class MyScrReceiverCmd;

class MediaPlayer : public MediaPlayerBase {
public:
    // The reason byte 0 reaches the sender as this value.
    static constexpr uint8_t kDefaultStopReason = 16;
    // Event sent to the presenter when playback has started.
    static constexpr uint8_t kEventPlayStarted = 0xB6;

    explicit MediaPlayer(MySocketServer* owner = nullptr);

    void OnPreBuffering() override;
    void OnPlayStarted() override;
    void OnPlayStopped(uint8_t reason) override;

protected:
    // The current presenter's connection, kept alive for the caller; null when none.
    std::shared_ptr<MyScrReceiverCmd> Presenter();
};
