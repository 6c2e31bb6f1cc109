#pragma once
// The audio render object when there is no audio output: nothing can be played,
// so a stream is refused.
#include <atomic>

#include "common/ZVErrorHandler.h"
#include "receiver/render/AudioReceiver.h"

class NullAudioReceiver : public AudioReceiver, public ZVErrorHandler {
public:
    void SetLog(LogContext* log) override { ZVErrorHandler::SetLog(log); }
    bool usable() override { return false; }
    void SetStartTime(uint32_t ms) override { m_startTime = ms; }
    void SetAudioBiasFreq(int32_t value) override { m_bias = value; }
    int32_t Start(int sock) override;
    void Stop() override {}

    uint32_t StartTime() const { return m_startTime; }
    int32_t BiasFreq() const { return m_bias; }

private:
    std::atomic<uint32_t> m_startTime{0};
    std::atomic<int32_t> m_bias{0};
};
