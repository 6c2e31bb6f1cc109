/*
 * Plays one image-block stream on top of the receiver. The dispatcher hands each queued descriptor
 * to OnIBArrive, which stamps it on a presentation clock kept in atomics and may skip it through
 * ShouldDrop. Otherwise it decodes, waits and renders the block through FrameBuf, and falls back
 * to DrawLzo for codec-2 blocks the library refused. Each Init closes any running stream first;
 * the four-argument one settles the pixel buffer and derives the FIFO size, then calls the
 * three-argument one, which resets the clock and the first-block record before the receiver
 * connects. OnDispatchTick runs once per dispatcher pass and lets TempNoPreBuf run out unless it
 * is held.
 */
#include "receiver/IBPlayer.h"

#include <lzo/lzo1x.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "common/Clock.h"
#include "common/ErrorCodes.h"
#include "common/LogContext.h"
#include "receiver/render/FrameBuf.h"

namespace {
// Whether the half-open ranges [a, a+aLen) and [b, b+bLen) share a byte; a null pointer or a zero
// length never overlaps. With a=100, aLen=10 and b=109 it is true, with b=110 false.
bool Overlap(const uint8_t* a, size_t aLen, const uint8_t* b, size_t bLen) {
    return a != nullptr && b != nullptr && aLen > 0 && bLen > 0 && a < b + bLen && b < a + aLen;
}
}  // namespace

IBPlayer::IBPlayer() = default;

// The stream's threads use the pixel buffer and the hooks of this class: stop
// them before any of it goes away.
IBPlayer::~IBPlayer() { Shutdown(); }

// The owned buffer is kept only when it is the one in use and has the same size; anything else
// gets a fresh zero-filled one. On allocation failure the socket is closed here because the
// receiver never got to adopt it.
int32_t IBPlayer::Init(uint8_t* pixelBuf, uint32_t size, int sock, uint8_t* fifoBase) {
    // The previous stream must be over before its buffers are replaced.
    Close();
    if (pixelBuf == nullptr) {
        if (!m_ownedPixelBuf || m_nPixelSize.load() != size || m_pPixelBuf.load() != m_ownedPixelBuf.get()) {
            m_ownedPixelBuf.reset(new (std::nothrow) uint8_t[size]());
            if (!m_ownedPixelBuf) {
                m_pPixelBuf = nullptr;
                m_nPixelSize = 0;
                if (sock >= 0) ::close(sock);
                return SetError(zverr::kOutOfMemory, std::to_string(size));
            }
        }
        m_pPixelBuf = m_ownedPixelBuf.get();
    } else {
        // A caller's buffer replaces any owned one, which is freed here.
        m_ownedPixelBuf.reset();
        m_pPixelBuf = pixelBuf;
    }
    m_nPixelSize = size;
    return Init(sock, fifoBase, FifoSizeFor(size));
}

// A clock of -1 makes the stream's first block time 0, and the first-block record starts empty
// again.
int32_t IBPlayer::Init(int sock, uint8_t* base, uint32_t size) {
    m_bTempNoPreBuf = 0;
    m_nPts = -1;
    ClearFirstIBInfo();
    return IBReceiver::Init(sock, base, size);
}

void IBPlayer::SetPlayTime(uint32_t playTime) {
    LogAt(GetLog(), LOG_INFO, "SetPlayTime %d", int(playTime));
    // -1 makes the next block restart the clock at 0, so that block is due at playTime.
    m_nPts = -1;
    m_nPlayTime = playTime;
}

void IBPlayer::SetTempNoPreBuf(uint8_t on) {
    LogAt(GetLog(), LOG_DEBUG, "SetTempNoPreBuf %d sock:%d", int(on), GetSocket());
    // Setting it restarts the pass count that OnDispatchTick uses to clear it.
    if (on) m_nCountdown = 0;
    m_bTempNoPreBuf = on;
}

void IBPlayer::SetTempNoPreBufHold(uint8_t on) {
    LogAt(GetLog(), LOG_DEBUG, "SetTempNoPreBufHold %d sock:%d", int(on), GetSocket());
    m_bHold = on;
}

IBInfo IBPlayer::GetFirstIBInfo() {
    std::lock_guard<std::mutex> g(m_firstLock);
    return m_firstInfo;
}

void IBPlayer::ClearFirstIBInfo() {
    std::lock_guard<std::mutex> g(m_firstLock);
    m_firstInfo = IBInfo{};
}

bool IBPlayer::UsesMemory(const void* begin, size_t len) {
    // A stopped stream reports no overlap, whatever its buffers.
    if (!IsActive()) return false;
    auto* b = static_cast<const uint8_t*>(begin);
    return Overlap(m_fifo.Base(), m_fifo.Size(), b, len) || Overlap(m_pPixelBuf.load(), m_nPixelSize.load(), b, len);
}

// Counts dispatcher passes up to kTempNoPreBufPasses and clears TempNoPreBuf on every pass after
// that: set with a count of 0, it survives 334 passes and goes on the 335th. Hold freezes the
// count.
void IBPlayer::OnDispatchTick() {
    if (m_bHold.load()) return;
    if (m_nCountdown.load() > kTempNoPreBufPasses - 1)
        m_bTempNoPreBuf = 0;
    else
        ++m_nCountdown;
}

bool IBPlayer::ShouldDrop(const IBInfo& d, int32_t pts, uint32_t now) {
    // Only the queue's front, the block dispatched after d, is examined. It is copied under the
    // lock and the lock is dropped, so the queue may change before the delays are summed.
    IBInfo n;
    size_t count;
    {
        std::lock_guard<std::recursive_mutex> g(m_queueLock);
        if (m_ibQueue.empty()) return false;
        n = m_ibQueue.front();
        count = m_ibQueue.size();
    }
    // The next block must be the last fragment of its frame, and its rectangle, compared as
    // unsigned 16-bit values, must contain d's.
    if (n.fsn != n.ftot) return false;
    if (!(uint16_t(n.left) <= uint16_t(d.left) && uint16_t(n.right) >= uint16_t(d.right) &&
          uint16_t(n.top) <= uint16_t(d.top) && uint16_t(n.bottom) >= uint16_t(d.bottom)))
        return false;
    uint8_t tnb = m_bTempNoPreBuf.load();
    if (tnb) {
        LogAt(GetLog(), LOG_DEBUG, "OnIBArrive TempNoPreBuf dp IB sn:%d now:%d pts:%d cnt:%d tnb:%d", int(d.sn),
              int(now), pts, int(count), int(tnb));
        return true;
    }
    // Only when the next block is late already, and the queue still reaches
    // beyond now, is skipping this one a way to catch up.
    if (uint32_t(pts) + n.delay < now) {
        uint32_t sum = 0;
        {
            std::lock_guard<std::recursive_mutex> g(m_queueLock);
            for (const IBInfo& q : m_ibQueue) sum += q.delay;
            count = m_ibQueue.size();
        }
        // Example: pts 1000, next delay 40, now 1100, so the next block was due at 1040. With
        // queued delays 40, 50 and 60 the queue reaches 1150, past now, and d is dropped; with a
        // sum of 90 it reaches only 1090 and d is kept.
        if (now < uint32_t(pts) + sum) {
            LogAt(GetLog(), LOG_DEBUG, "OnIBArrive dp outdated IB sn:%d now:%d pts:%d cnt:%d tnb:%d", int(d.sn),
                  int(now), pts, int(count), int(tnb));
            return true;
        }
    }
    return false;
}

void IBPlayer::OnIBArrive(IBInfo d) {
    // The split is read on each block, so SetSplit takes effect from the next block.
    FrameBuf::SelectArea(m_ucSplit.load());
    const bool last = d.fsn == d.ftot;

    // The first block after a restart is time 0; every block advances the clock by its delay.
    int32_t cur = m_nPts.load();
    // The compare-and-swap loop retries when SetPlayTime or Init changed the clock meanwhile, so a
    // reset is not overwritten by a stale sum. With cur -1 the block gets pts 0 and delay 0; with
    // cur 0 and delay 40 it gets pts 40.
    int32_t pts;
    uint32_t delay;
    do {
        delay = cur < 0 ? 0 : d.delay;
        pts = int32_t(uint32_t(cur < 0 ? 0 : cur) + delay);
    } while (!m_nPts.compare_exchange_weak(cur, pts));
    // The stored delay is the one applied, which is 0 for the block that restarted the clock.
    d.delay = delay;

    const uint32_t playTime = m_nPlayTime.load();
    // now is in ms since the play time, on the same scale as pts.
    const uint32_t now = Clock::Get().NowMs() - playTime;

    // Skipping is considered only with a play time, for the last fragment of a frame, and never
    // for kCodecH264 blocks.
    if (playTime != 0 && last && d.codec != kCodecH264 && ShouldDrop(d, pts, now)) return;

    {
        std::lock_guard<std::mutex> g(m_firstLock);
        // A record whose rectangle is still all zero counts as empty, so a first block with an
        // all-zero rectangle is replaced by a later one.
        if (m_firstInfo.left == 0 && m_firstInfo.top == 0 && m_firstInfo.right == 0 && m_firstInfo.bottom == 0)
            m_firstInfo = d;
    }

    const uint16_t l = uint16_t(d.left), t = uint16_t(d.top), r = uint16_t(d.right), b = uint16_t(d.bottom);
    const int32_t codec = d.codec;
    FrameBuf::Decode(l, t, r, b, d.cmpLen, d.pData, last, codec);
    // Example: pts 500 and now 420 make the thread sleep 80 ms, or less if Close stops the stream.
    if (playTime != 0 && !m_bTempNoPreBuf.load()) {
        // Only the frame's last fragment waits; decoding is already done.
        if (last && int32_t(now) < pts) SleepWhileRunning(uint32_t(pts - int32_t(now)));
    }
    int32_t rendered = FrameBuf::Render(l, t, r, b, d.cmpLen, d.pData, last, codec);
    // Only codec-2 blocks that rendering rejected with a negative result are drawn here.
    if (rendered < 0 && d.codec == kCodecLzo) DrawLzo(d);
}

void IBPlayer::DrawLzo(const IBInfo& d) {
    uint8_t* const pixels = m_pPixelBuf.load();
    const size_t pixelSize = m_nPixelSize.load();
    if (pixels == nullptr) return;
    // lzo_init runs once per process, on the first LZO block of any player.
    static std::once_flag lzoReady;
    std::call_once(lzoReady, [] { lzo_init(); });
    // outLen starts as the pixel buffer's capacity, which bounds the decompressed output.
    lzo_uint outLen = pixelSize;
    // Bounded by the pixel buffer; a corrupt block leaves garbage pixels, nothing worse.
    lzo1x_decompress_safe(d.pData, d.cmpLen, pixels, &outLen, nullptr);

    // Bytes per pixel come from the frame's bit depth; a depth under 8 bits gives 0, and then
    // nothing is drawn.
    const int32_t bytesPerPixel = FrameBuf::GetRgbBpp() / 8;
    uint8_t* frame = FrameBuf::GetRGBAddress();
    const size_t frameWidth = FrameBuf::GetWidth();
    const size_t frameHeight = FrameBuf::GetHeight();
    if (frame == nullptr || bytesPerPixel <= 0) return;
    const size_t bpp = size_t(bytesPerPixel);

    const size_t left = uint16_t(d.left), top = uint16_t(d.top);
    const size_t right = uint16_t(d.right), bottom = uint16_t(d.bottom);
    if (right < left || bottom <= top || left >= frameWidth) return;
    // Source rows are packed at the block's full width of right - left + 1 pixels, and each
    // destination row is clipped at the frame's right edge. Example: left 10, right 19, 4 bytes
    // per pixel and frame width 15 put source rows 40 bytes apart, and 20 bytes of each are
    // copied.
    const size_t srcRow = (right - left + 1) * bpp;
    const size_t rowBytes = std::min(right - left + 1, frameWidth - left) * bpp;
    const size_t rows = bottom - top;
    // Copying stops at the frame's bottom edge, or when the next source row would start past the
    // pixel buffer; the last row copied is cut at the buffer's end.
    for (size_t k = 0; k < rows && top + k < frameHeight; ++k) {
        const size_t srcOff = k * srcRow;
        if (srcOff >= pixelSize) break;
        const size_t n = std::min(rowBytes, pixelSize - srcOff);
        std::memcpy(frame + ((top + k) * frameWidth + left) * bpp, pixels + srcOff, n);
    }
}
