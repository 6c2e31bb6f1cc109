#pragma once
// The image-block stream with playback: decides whether a block is shown at
// all, decodes it through the video render library, waits for its
// presentation time when the sender asked for pre-buffered playback, and
// renders it. Codec-2 blocks the library cannot draw are drawn here.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "receiver/IBInfo.h"
#include "receiver/IBReceiver.h"

class IBPlayer : public IBReceiver {
public:
    // Dispatcher passes that TempNoPreBuf lasts once set.
    static constexpr uint32_t kTempNoPreBufPasses = 334;
    static constexpr int8_t kCodecLzo = 2;
    static constexpr int8_t kCodecH264 = 7;

    IBPlayer();
    ~IBPlayer() override;

    // Bytes of block FIFO a player with a pixel buffer of size bytes uses.
    static uint32_t FifoSizeFor(uint32_t size) { return size + size / 16 + 195; }

    // Starts a stream on sock. pixelBuf (size bytes) receives codec-2 pixels;
    // null makes the player allocate and own one. The FIFO uses
    // FifoSizeFor(size) bytes at fifoBase. Neither slice is owned.
    virtual int32_t Init(uint8_t* pixelBuf, uint32_t size, int sock, uint8_t* fifoBase);
    // Starts a stream with the FIFO over size bytes at base, keeping the pixel buffer.
    int32_t Init(int sock, uint8_t* base, uint32_t size) override;
    // Restarts the presentation clock; time 0 of the clock is due at playTime
    // (process clock ms), 0 plays every block at once.
    virtual void SetPlayTime(uint32_t playTime);
    // Shows blocks at once for a while even with a play time.
    virtual void SetTempNoPreBuf(uint8_t on);
    // While set, TempNoPreBuf does not run out by itself.
    virtual void SetTempNoPreBufHold(uint8_t on);

    // Screen area the player draws into (0x80 whole screen, 1 to 4 a quarter).
    void SetSplit(uint8_t split) { m_ucSplit = split; }
    uint8_t GetSplit() const { return m_ucSplit.load(); }
    // IPv4 address (network order) of the sender the stream was admitted for.
    void SetSenderAddr(uint32_t addr) { m_nSenderAddr = addr; }
    uint32_t GetSenderAddr() const { return m_nSenderAddr.load(); }
    // Audio start time given to the audio library when the stream was admitted.
    void SetAudioStartTime(uint32_t t) { m_nAudioStartTime = t; }
    uint32_t GetAudioStartTime() const { return m_nAudioStartTime.load(); }

    uint8_t GetTempNoPreBuf() const { return m_bTempNoPreBuf.load(); }
    uint8_t GetTempNoPreBufHold() const { return m_bHold.load(); }
    // Presentation clock in ms relative to the play time; -1 until the next block.
    int32_t GetPresentationClock() const { return m_nPts.load(); }
    // Copy of the first block's descriptor since Init or ClearFirstIBInfo; all zero until then.
    IBInfo GetFirstIBInfo();
    void ClearFirstIBInfo();

    // Whether a running stream may touch [begin, begin + len): its FIFO or pixel
    // buffer overlaps it. Close() returns only when the stream's threads have
    // ended, after which the player touches neither.
    bool UsesMemory(const void* begin, size_t len);

    void OnIBArrive(IBInfo d) override;
    void OnDispatchTick() override;

protected:
    // Draws a codec-2 block the render library refused: LZO1X into the pixel
    // buffer, then row by row into the frame, clipped to both.
    void DrawLzo(const IBInfo& d);
    // Whether d may be skipped because the next queued block covers it in time.
    bool ShouldDrop(const IBInfo& d, int32_t pts, uint32_t now);

private:
    // Written by Init while no stream runs; read by UsesMemory from any thread.
    std::atomic<uint8_t*> m_pPixelBuf{nullptr};
    std::atomic<uint32_t> m_nPixelSize{0};
    std::unique_ptr<uint8_t[]> m_ownedPixelBuf;
    std::atomic<int32_t> m_nPts{-1};
    std::atomic<uint8_t> m_bTempNoPreBuf{0};
    std::atomic<uint32_t> m_nCountdown{0};
    std::atomic<uint8_t> m_bHold{0};
    std::atomic<uint8_t> m_ucSplit{0x80};
    std::atomic<uint32_t> m_nSenderAddr{0};
    std::atomic<uint32_t> m_nAudioStartTime{0};
    std::mutex m_firstLock;
    IBInfo m_firstInfo;
};
