/*
 * Plays one network PCM stream at a time through an SDL audio device in queue mode. Start checks
 * the socket and the cached usable() probe, stops any earlier stream and hands the socket to a
 * worker thread running Run. Run reads the header, opens the device, sends the answer and then
 * queues each packet, adding silence before it or dropping it so it sounds at the start time plus
 * its timestamp offset. Stop sets the stop flag, shuts the socket down to wake a waiting read and
 * joins the thread, while End closes the socket under m_sockLock.
 */
#include "render/SdlAudioReceiver.h"

#include <SDL.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/Clock.h"
#include "common/ConnSocket.h"
#include "common/Wire.h"

namespace {

// Returns 0 for any bit depth other than 8, 16 or 32, which makes Run treat the header as not
// sane.
SDL_AudioFormat FormatOf(uint32_t bits, bool littleEndian) {
    switch (bits) {
        case 8: return AUDIO_U8;
        case 16: return littleEndian ? AUDIO_S16LSB : AUDIO_S16MSB;
        case 32: return littleEndian ? AUDIO_S32LSB : AUDIO_S32MSB;
        default: return 0;
    }
}

}  // namespace

SdlAudioReceiver::SdlAudioReceiver() = default;

// SDL audio is quit only when usable() had initialised it.
SdlAudioReceiver::~SdlAudioReceiver() {
    Stop();
    if (m_sdlAudio) SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

void SdlAudioReceiver::SetLog(LogContext* log) { ZVErrorHandler::SetLog(log); }

bool SdlAudioReceiver::usable() {
    // Cached probe result: -1 not yet probed, 0 no output, 1 usable; the second check under the
    // lock keeps two first callers from probing twice.
    int u = m_usable.load();
    if (u >= 0) return u == 1;
    std::lock_guard<std::mutex> g(m_usableLock);
    if (m_usable.load() >= 0) return m_usable.load() == 1;
    bool ok = false;
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) == 0) {
        m_sdlAudio = true;
        SDL_AudioSpec want{};
        want.freq = 44100;
        want.format = AUDIO_S16LSB;
        want.channels = 2;
        want.samples = 1024;
        // The device is opened only to prove an output exists and is closed at once; Run opens its
        // own device with the stream's format.
        SDL_AudioDeviceID dev = SDL_OpenAudioDevice(nullptr, 0, &want, nullptr, 0);
        if (dev != 0) {
            SDL_CloseAudioDevice(dev);
            ok = true;
        }
    }
    if (!ok) LogAt(m_pLog, LOG_NOTICE, "AudioReceiver no audio output: %s", SDL_GetError());
    m_usable.store(ok ? 1 : 0);
    return ok;
}

// Zero means no start time: Run then plays packets as they arrive, with a capped queue. A changed
// nonzero value makes Run re-anchor the timestamps.
void SdlAudioReceiver::SetStartTime(uint32_t ms) {
    LogAt(m_pLog, LOG_DEBUG, "AudioReceiver SetStartTime %u", ms);
    m_startTime.store(ms);
}

void SdlAudioReceiver::SetAudioBiasFreq(int32_t value) {
    LogAt(m_pLog, LOG_DEBUG, "AudioReceiver SetAudioBiasFreq %d", value);
    m_bias.store(value);
}

int32_t SdlAudioReceiver::Start(int sock) {
    LogAt(m_pLog, LOG_INFO, "AudioReceiver Start sock:%d", sock);
    if (sock < 0) return SetError(-EBADF, "audio socket");
    if (!usable()) return SetError(-ENODEV, "audio output");
    // Ends any running stream first, so at most one worker thread and socket are live.
    Stop();
    std::lock_guard<std::mutex> g(m_lock);
    m_stop.store(false);
    m_running.store(true);
    m_sock.store(sock);
    m_thread = std::make_unique<WorkerThread>([this, sock] { Run(sock); });
    return 0;
}

void SdlAudioReceiver::Stop() {
    std::lock_guard<std::mutex> g(m_lock);
    if (!m_thread) return;
    LogAt(m_pLog, LOG_DEBUG, "AudioReceiver Stop");
    m_stop.store(true);
    {
        std::lock_guard<std::mutex> sg(m_sockLock);
        int s = m_sock.load();
        // Done under m_sockLock so End cannot close the descriptor between the load and the
        // shutdown.
        if (s >= 0) ::shutdown(s, SHUT_RDWR);  // wakes a waiting read at once
    }
    // Resetting the worker joins it while m_lock is held, so a concurrent Start waits until the
    // old stream has ended.
    m_thread.reset();                       // joins
}

bool SdlAudioReceiver::ReadExact(int sock, uint8_t* dst, size_t n, uint32_t limitMs, bool waitForever) {
    size_t got = 0;
    uint32_t begin = Clock::Get().NowMs();
    while (got < n) {
        if (m_stop.load()) return false;
        // With waitForever, no limit applies until the first byte arrives; after that, the whole
        // read must finish within limitMs.
        if (!(waitForever && got == 0) && Clock::Get().NowMs() - begin >= limitMs) return false;
        // Short waits keep the stop flag checked often while no data comes.
        int ready = WaitReadable(sock, 30);
        if (ready < 0) return false;
        if (ready == 0) continue;
        ssize_t r = ::recv(sock, dst + got, n - got, MSG_DONTWAIT);
        // Zero bytes from recv means the peer closed the connection.
        if (r == 0) return false;
        if (r < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            return false;
        }
        // The time limit restarts at the first byte, so it measures the transfer itself and not
        // the wait before it.
        if (got == 0) begin = Clock::Get().NowMs();
        got += size_t(r);
    }
    return true;
}

void SdlAudioReceiver::End(int sock, const char* why) {
    LogAt(m_pLog, LOG_NOTICE, "AudioReceiver stream ended: %s sock:%d", why, sock);
    {
        std::lock_guard<std::mutex> g(m_sockLock);
        // Setting m_sock to -1 under the lock before closing keeps Stop from shutting down a
        // closed or reused descriptor.
        m_sock.store(-1);
        ::close(sock);
    }
    m_running.store(false);
}

void SdlAudioReceiver::Run(int sock) {
    uint8_t head[kHeaderSize];
    // The header gets the normal transfer limit; packet headers later may wait without limit for
    // the first byte.
    if (!ReadExact(sock, head, sizeof head, ConnSocket::kTransferLimitMs, false)) return End(sock, "no header");
    const uint32_t rate = wire::GetBE32(head), channels = wire::GetBE32(head + 4), bits = wire::GetBE32(head + 8);
    const bool littleEndian = (head[12] & 1) != 0;
    const SDL_AudioFormat format = FormatOf(bits, littleEndian);
    const bool sane = rate >= 8000 && rate <= 192000 && channels >= 1 && channels <= 8 && format != 0;

    SDL_AudioDeviceID dev = 0;
    if (sane) {
        SDL_AudioSpec want{};
        want.freq = int(rate);
        want.format = format;
        want.channels = uint8_t(channels);
        want.samples = 1024;
        dev = SDL_OpenAudioDevice(nullptr, 0, &want, nullptr, 0);
    }
    // Bytes per frame, one sample per channel: 2 channels of 16 bits give 4; at 44100 Hz that is
    // 176.4 bytes per ms.
    const uint32_t frameBytes = channels * (bits / 8);
    const double bytesPerMs = double(rate) * frameBytes / 1000.0;
    // One 1024-sample buffer in ms: 1024000 / 44100 gives 23 at 44100 Hz.
    const uint32_t latencyMs = sane ? uint32_t(1024 * 1000 / rate) : 0;

    uint8_t answer[kAnswerSize] = {};
    // The answer is sent even for a bad header or a failed open, with status 1, so the sender
    // learns of the refusal before the socket closes.
    wire::PutBE32(answer, dev != 0 ? 0 : 1);
    wire::PutBE32(answer + 4, rate);
    wire::PutBE32(answer + 8, channels);
    wire::PutBE32(answer + 12, bits);
    wire::PutBE32(answer + 16, latencyMs);
    bool answered = ::send(sock, answer, sizeof answer, MSG_NOSIGNAL) == ssize_t(sizeof answer);
    if (!sane) return End(sock, "bad header");
    if (dev == 0) {
        LogAt(m_pLog, LOG_WARN, "AudioReceiver cannot open output: %s", SDL_GetError());
        return End(sock, "no audio output");
    }
    if (!answered) {
        SDL_CloseAudioDevice(dev);
        return End(sock, "answer not sent");
    }
    LogAt(m_pLog, LOG_INFO, "AudioReceiver stream %u Hz %u ch %u bit sock:%d", rate, channels, bits, sock);
    SDL_PauseAudioDevice(dev, 0);

    std::vector<uint8_t> pcm;
    std::vector<uint8_t> silence;
    uint32_t anchorStart = 0, anchorTs = 0;
    bool anchored = false;
    const char* why = "closed";
    for (;;) {
        uint8_t ph[8];
        if (!ReadExact(sock, ph, sizeof ph, ConnSocket::kTransferLimitMs, true)) {
            why = m_stop.load() ? "stopped" : "closed";
            break;
        }
        const uint32_t len = wire::GetBE32(ph), ts = wire::GetBE32(ph + 4);
        // A length over kMaxPacket ends the stream instead of reading that much.
        if (len > kMaxPacket) {
            why = "packet too long";
            break;
        }
        pcm.resize(len);
        if (len > 0 && !ReadExact(sock, pcm.data(), len, ConnSocket::kTransferLimitMs, false)) {
            why = m_stop.load() ? "stopped" : "packet cut off";
            break;
        }
        // A trailing partial frame is dropped; a packet shorter than one frame queues nothing.
        uint32_t whole = len - len % frameBytes;
        if (whole == 0) continue;

        const uint32_t start = m_startTime.load();
        const uint32_t now = Clock::Get().NowMs();
        const uint32_t queued = SDL_GetQueuedAudioSize(dev);
        const uint32_t queuedMs = uint32_t(queued / bytesPerMs);
        if (start == 0) {
            anchored = false;
            // Without a start time, packets arriving while more than kMaxQueueMs is already queued
            // are dropped to bound latency.
            if (queuedMs > kMaxQueueMs) {
                m_dropped.fetch_add(1);
                continue;
            }
        } else {
            // The first packet after a new start time pins the timestamp origin: with start 5000
            // and first ts 120, a packet with ts 220 is due at 5100.
            if (!anchored || anchorStart != start) {
                anchored = true;
                anchorStart = start;
                anchorTs = ts;
            }
            const uint32_t due = start + (ts - anchorTs);
            // Compares when the packet is due with when the queue will run dry: due 5100, now 5000
            // and 40 ms queued leave a 60 ms gap.
            int32_t ahead = int32_t(due - (now + queuedMs));  // >0: a gap before this packet
            // The signed difference keeps the test right across wraparound of the millisecond
            // clock.
            if (int32_t(due - now) < -kLateMs) {
                m_dropped.fetch_add(1);
                continue;
            }
            if (ahead > 0) {
                if (ahead > int32_t(kMaxGapMs)) ahead = int32_t(kMaxGapMs);
                uint32_t gap = uint32_t(ahead * bytesPerMs);
                // The gap is cut to whole frames: 60 ms at 176.4 bytes per ms gives 10584 bytes,
                // already a multiple of 4.
                gap -= gap % frameBytes;
                // Unsigned 8-bit samples are silent at their midpoint 0x80; signed formats at 0.
                silence.assign(gap, format == AUDIO_U8 ? 0x80 : 0);
                if (gap > 0 && SDL_QueueAudio(dev, silence.data(), gap) == 0) m_bytesQueued.fetch_add(gap);
            }
        }
        if (SDL_QueueAudio(dev, pcm.data(), whole) != 0) {
            why = "audio output failed";
            break;
        }
        m_bytesQueued.fetch_add(whole);
    }
    SDL_CloseAudioDevice(dev);
    End(sock, why);
}
