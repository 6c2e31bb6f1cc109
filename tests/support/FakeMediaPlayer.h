#pragma once
// A media player for tests that reports itself available and records every
// call; its answers are set by the test. The events are the receiver's real
// ones (MediaPlayer), raised when the test asks for them.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "receiver/MediaPlayer.h"

class FakeMediaPlayer : public MediaPlayer {
public:
    explicit FakeMediaPlayer(MySocketServer* owner) : MediaPlayer(owner) {}

    std::atomic<bool> available{true};
    std::atomic<int32_t> initResult{0}, playResult{0};
    std::atomic<int32_t> position{0}, duration{0};
    // Play raises OnPlayStarted before it returns, as a real player does.
    std::atomic<bool> raiseStarted{false};
    std::atomic<uint8_t> capabilityByte{0};

    // One text per call: "Init", "Play:<address>", "Pause", "Stop", "Uninit",
    // "Seek:<pos>", "SetVolume:<v>", "SetMute:<0|1>", "GetPosition", "GetDuration".
    std::vector<std::string> Calls();
    size_t Count(const std::string& call);
    void ClearCalls();

    bool IsAvailable() override { return available.load(); }
    uint8_t GetCapabilityByte() override { return capabilityByte.load(); }
    int32_t Init() override;
    void Uninit() override;
    int32_t SetVolume(uint8_t volume) override;
    int32_t SetMute(bool on) override;
    int32_t Play(const std::string& address) override;
    int32_t Pause() override;
    int32_t Stop() override;
    int32_t GetPosition() override;
    int32_t GetDuration() override;
    int32_t Seek(int32_t position) override;

private:
    void Record(const std::string& call);
    std::mutex m_mu;
    std::vector<std::string> m_calls;
};
