#pragma once
// The audio render library as the receiver calls it: one object per receiver
// that plays the sound stream of the audio port.
//
// Stream on the audio port (all numbers big-endian): a 44-byte header (sample
// rate, channels, bits per sample as 32-bit numbers, one flag byte, 31 zero
// bytes), answered with 34 bytes; then packets of a 32-bit length, a 32-bit
// timestamp in ms and that many PCM bytes.
//
// Create() makes the object the program chose with InstallFactory; without one
// it is an object that cannot play anything (usable() false).
#include <cstdint>
#include <functional>
#include <memory>

class LogContext;

class AudioReceiver {
public:
    virtual ~AudioReceiver() = default;

    // Operations in this order: log context, usable, start time, bias, start, stop.
    virtual void SetLog(LogContext* log) = 0;
    // True when sound can be played (an audio output opens).
    virtual bool usable() = 0;
    // When the stream's first packet is due, in ms on Clock::Get(); 0 = play at once.
    virtual void SetStartTime(uint32_t ms) = 0;
    virtual void SetAudioBiasFreq(int32_t value) = 0;
    // Takes a connected socket and plays its stream. Negative on failure (the caller
    // still owns and closes the socket); otherwise the object owns the socket.
    virtual int32_t Start(int sock) = 0;
    // Ends the stream being played, if any, and closes its socket.
    virtual void Stop() = 0;

    using Factory = std::function<std::unique_ptr<AudioReceiver>()>;
    static std::unique_ptr<AudioReceiver> Create();
    // The factory Create() uses from now on; an empty one restores the default.
    static void InstallFactory(Factory factory);
};
