#pragma once
// An audio render object for tests: records every call with its argument and
// answers usable() and Start() as the test sets. A started socket is owned and
// closed by Stop() or destruction, as the real object would.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "receiver/render/AudioReceiver.h"

class RecordingAudioReceiver : public AudioReceiver {
public:
    struct Call {
        std::string name;  // "SetLog", "usable", "SetStartTime", "SetAudioBiasFreq", "Start", "Stop"
        int64_t arg = 0;   // the argument (log pointer as 0/1)
    };

    ~RecordingAudioReceiver() override;

    void SetUsable(bool on);
    void SetStartResult(int32_t result);
    std::vector<Call> Calls();
    size_t Count(const std::string& name);
    // Last value given to SetStartTime / SetAudioBiasFreq.
    uint32_t StartTime();
    int32_t BiasFreq();
    // The socket of the stream being played, -1 when none.
    int Socket();

    void SetLog(LogContext* log) override;
    bool usable() override;
    void SetStartTime(uint32_t ms) override;
    void SetAudioBiasFreq(int32_t value) override;
    int32_t Start(int sock) override;
    void Stop() override;

private:
    std::mutex m_lock;
    std::vector<Call> m_calls;
    bool m_usable = true;
    int32_t m_startResult = 0;
    uint32_t m_startTime = 0;
    int32_t m_bias = 0;
    int m_sock = -1;
};
