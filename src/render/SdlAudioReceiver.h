#pragma once
// The audio render object: plays the sound stream of the audio port through
// SDL audio (queue mode), each packet at the start time plus its timestamp.
//
// Stream (big-endian numbers): a 44-byte header (sample rate, channels, bits
// per sample as 32-bit numbers; one flag byte, bit 0 set = little-endian
// samples, else big-endian; 31 zero bytes), answered with 34 bytes (32-bit
// status 0 = playing or 1 = refused, the sample rate, channels and bits taken,
// the output latency in ms, 14 zero bytes); then packets of a 32-bit length, a
// 32-bit timestamp in ms and that many PCM bytes (8-bit unsigned, 16- or 32-bit
// signed samples, channels interleaved). Timestamps count from the first packet.
// One stream at a time: a new Start ends the previous stream.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/WorkerThread.h"
#include "common/ZVErrorHandler.h"
#include "receiver/render/AudioReceiver.h"

class SdlAudioReceiver : public AudioReceiver, public ZVErrorHandler {
public:
    static constexpr size_t kHeaderSize = 44;
    static constexpr size_t kAnswerSize = 34;
    // A packet longer than this is taken as nonsense.
    static constexpr uint32_t kMaxPacket = 1u << 20;
    // A packet due this long ago is dropped instead of played.
    static constexpr int32_t kLateMs = 200;
    // Without a start time, no more than this much sound waits in the queue.
    static constexpr uint32_t kMaxQueueMs = 1000;
    // The longest silence put before one packet.
    static constexpr uint32_t kMaxGapMs = 10000;

    SdlAudioReceiver();
    ~SdlAudioReceiver() override;

    void SetLog(LogContext* log) override;
    bool usable() override;
    void SetStartTime(uint32_t ms) override;
    void SetAudioBiasFreq(int32_t value) override;
    int32_t Start(int sock) override;
    void Stop() override;

    int32_t BiasFreq() const { return m_bias.load(); }
    uint32_t StartTime() const { return m_startTime.load(); }
    // True while a stream is being played.
    bool Running() const { return m_running.load(); }
    // PCM bytes handed to the audio output (sound and alignment silence) so far.
    uint64_t BytesQueued() const { return m_bytesQueued.load(); }
    // Packets dropped because they came too late.
    uint64_t PacketsDropped() const { return m_dropped.load(); }

private:
    void Run(int sock);
    // Reads exactly n bytes; false when the peer closed, an error occurred, Stop
    // was called, or (once the first byte is there) limitMs passed.
    bool ReadExact(int sock, uint8_t* dst, size_t n, uint32_t limitMs, bool waitForever);
    void End(int sock, const char* why);

    std::mutex m_lock;  // Start/Stop
    std::unique_ptr<WorkerThread> m_thread;
    std::atomic<int> m_sock{-1};
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_running{false};
    std::atomic<uint32_t> m_startTime{0};
    std::atomic<int32_t> m_bias{0};
    std::atomic<uint64_t> m_bytesQueued{0};
    std::atomic<uint64_t> m_dropped{0};
    std::atomic<int> m_usable{-1};
    bool m_sdlAudio = false;
    std::mutex m_usableLock;
    std::mutex m_sockLock;  // the socket is shut down and closed under it
};
