// Payload throughput of one image connection over loopback into a player with
// a render library that does nothing, against a plain recv loop of the same
// bytes. Prints the ratio stream / plain per block size at the end.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/Wire.h"
#include "receiver/IBPlayer.h"
#include "receiver/render/FrameBuf.h"
#include "receiver/render/FrameBufImpl.h"

namespace {

// Also passed to FifoSizeFor for the player's FIFO, and PlainPath gives its recv buffer the same
// size, so both paths read into buffers of equal size.
constexpr uint32_t kPixelSize = 3145728;          // the receiver's default whole-screen slice
// Divided by the payload to give the blocks per Run: 128 MiB / 64 KiB = 2048 blocks, 128 MiB / 1
// MiB = 128 blocks. Only payload is counted; each block's 88 bytes of header and trailer are sent
// but not counted.
constexpr size_t kBytesPerIteration = 128u << 20;  // payload moved per measured iteration

// Render library that draws nothing: Decode and Render return 0 at once and the sizes are fixed at
// 1920 x 1080, so no pixel work enters the stream path's time.
class NullFrameBuf : public FrameBufImpl {
public:
    int32_t SetWindow(void*) override { return 0; }
    void* GetWindow() override { return nullptr; }
    int32_t Change(uint8_t, uint16_t, uint16_t, int32_t, bool, bool, uint8_t) override { return 1; }
    int32_t Main() override { return 0; }
    int32_t Init(int32_t, int32_t) override { return 0; }
    int32_t Uninit() override { return 0; }
    void* AllocDecoderDmaBuf(uint32_t) override { return nullptr; }
    uint16_t GetWidth(uint8_t) override { return 1920; }
    uint16_t GetHeight(uint8_t) override { return 1080; }
    uint16_t GetWidthOfDispOut(int32_t) override { return 1920; }
    uint16_t GetHeightOfDispOut(int32_t) override { return 1080; }
    int32_t Decode(uint8_t, uint16_t, uint16_t, uint16_t, uint16_t, uint32_t, const uint8_t*, bool, int32_t) override {
        return 0;
    }
    int32_t Render(uint8_t, uint16_t, uint16_t, uint16_t, uint16_t, uint32_t, const uint8_t*, bool, int32_t) override {
        return 0;
    }
    int32_t ClearScreen(uint8_t) override { return 0; }
    int32_t SwitchToOSDWindow() override { return 0; }
    int32_t SwitchToVideoWindow() override { return 0; }
    int32_t GetColorFormat(uint8_t) override { return 16; }
    int32_t GetFPS() override { return 30; }
    bool IsLzoSupported() override { return true; }
    bool IsH264Supported() override { return false; }
    int32_t GetLipSyncOffset() override { return 0; }
    uint8_t* GetRGBAddress(uint8_t) override { return nullptr; }
    int32_t GetRgbBpp(uint8_t) override { return 32; }
    FrameBufRect GetSenderRect() override { return FrameBufRect{}; }
};

// Counts the blocks it has played; wakes the waiter only once its target is reached.
class CountingPlayer : public IBPlayer {
public:
    ~CountingPlayer() override { Shutdown(); }
    void OnIBArrive(IBInfo d) override {
        IBPlayer::OnIBArrive(d);
        // fetch_add returns the count before this block, so +1 is the new total, and the equality
        // fires the notify only on the block that reaches the target. Taking the lock before
        // notifying keeps the wakeup from falling between the waiter's predicate check and its
        // sleep.
        if (m_played.fetch_add(1) + 1 == m_target.load()) {
            std::lock_guard<std::mutex> g(m_lock);
            m_cv.notify_all();
        }
    }
    // n is a running total over all Runs, since m_played is never reset; the predicate returns at
    // once if the blocks were already played before the wait began.
    void WaitPlayed(uint64_t n) {
        std::unique_lock<std::mutex> lk(m_lock);
        m_target = n;
        m_cv.wait(lk, [&] { return m_played.load() >= n; });
    }

private:
    std::mutex m_lock;
    std::condition_variable m_cv;
    std::atomic<uint64_t> m_played{0};
    std::atomic<uint64_t> m_target{0};
};

// One whole block as sent: a 46-byte header with the payload length big-endian at offset 34, the
// payload as bytes of 0x5a, then a 42-byte trailer that begins with sn big-endian. A 64 KiB
// payload gives 65,536 + 88 bytes.
std::string Block(uint32_t payload, uint32_t sn) {
    uint8_t h[46] = {};
    std::copy_n("ZELVOIB", 7, h);
    h[8] = 4;
    wire::PutBE16(h + 18, 1919);
    wire::PutBE16(h + 20, 1079);
    wire::PutBE32(h + 26, 1919 + 1079);
    wire::PutBE32(h + 34, payload);
    std::copy_n("VIVA", 4, h + 38);
    wire::PutBE32(h + 42, 20070626);
    uint8_t t[42] = {};
    wire::PutBE32(t, sn);
    wire::PutBE16(t + 5, 1);
    wire::PutBE16(t + 7, 1);
    std::copy_n("IBTAIL", 6, t + 36);
    std::string out(reinterpret_cast<char*>(h), sizeof h);
    out.append(payload, '\x5a');
    out.append(reinterpret_cast<char*>(t), sizeof t);
    return out;
}

// Port 0 in the zeroed address lets the kernel pick a free port, which getsockname reads back for
// connect. With a backlog of 1 the connect completes before accept is called, and the listener is
// closed once the pair exists.
void TcpPair(int& client, int& server) {
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(l, reinterpret_cast<sockaddr*>(&a), len);
    listen(l, 1);
    getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
    client = socket(AF_INET, SOCK_STREAM, 0);
    connect(client, reinterpret_cast<sockaddr*>(&a), len);
    server = accept(l, nullptr, nullptr);
    close(l);
    int one = 1;
    // Only the sending side gets TCP_NODELAY.
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Loops on partial sends until each copy is fully written; MSG_NOSIGNAL turns a closed peer into
// an error return instead of SIGPIPE, and the first send that returns 0 or less ends the whole
// write.
void WriteBlocks(int fd, const std::string& block, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        size_t off = 0;
        while (off < block.size()) {
            ssize_t n = send(fd, block.data() + off, block.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return;
            off += size_t(n);
        }
    }
}

// One image connection into a player; Run() moves `blocks` blocks through it.
class StreamPath {
public:
    explicit StreamPath(uint32_t payload)
        : m_block(Block(payload, 1)), m_fifo(IBPlayer::FifoSizeFor(kPixelSize)), m_pixels(kPixelSize) {
        FrameBuf::Install(&m_fb);
        TcpPair(m_client, m_server);
        m_player.SetAckMode(0);
        // m_ok holds whether Init returned 0; if it failed, the greeting read below is skipped and
        // Ok() reports false.
        m_ok = m_player.Init(m_pixels.data(), kPixelSize, m_server, m_fifo.data()) == 0;
        char greeting[12];
        // MSG_WAITALL waits for all 12 greeting bytes so none are left on the client socket; fewer
        // than 12 also clears m_ok.
        if (m_ok) m_ok = recv(m_client, greeting, sizeof greeting, MSG_WAITALL) == 12;
    }
    ~StreamPath() {
        m_player.Close();
        close(m_client);
        FrameBuf::Install(nullptr);
    }
    bool Ok() const { return m_ok; }
    // The sender runs on its own thread while this one blocks until the player has counted every
    // block so far, e.g. a target of 2048 after the first 64 KiB Run and 4096 after the second.
    void Run(size_t blocks) {
        std::thread sender(WriteBlocks, m_client, std::cref(m_block), blocks);
        m_played += blocks;
        m_player.WaitPlayed(m_played);
        sender.join();
    }

private:
    std::string m_block;
    // m_fb, m_fifo and m_pixels are declared before m_player, so on destruction they are destroyed
    // after it.
    NullFrameBuf m_fb;
    std::vector<uint8_t> m_fifo, m_pixels;
    int m_client = -1, m_server = -1;
    CountingPlayer m_player;
    uint64_t m_played = 0;
    bool m_ok = false;
};

// The same bytes read by a plain recv loop.
class PlainPath {
public:
    explicit PlainPath(uint32_t payload) : m_block(Block(payload, 1)), m_buf(IBPlayer::FifoSizeFor(kPixelSize)) {
        TcpPair(m_client, m_server);
    }
    ~PlainPath() {
        close(m_client);
        close(m_server);
    }
    void Run(size_t blocks) {
        std::thread sender(WriteBlocks, m_client, std::cref(m_block), blocks);
        const size_t total = blocks * m_block.size();
        size_t got = 0;
        while (got < total) {
            // Asking for at most total - got ends the loop exactly at this Run's byte count,
            // header and trailer included; a result of 0 or less ends it early.
            ssize_t n = recv(m_server, m_buf.data(), std::min(m_buf.size(), total - got), 0);
            if (n <= 0) break;
            got += size_t(n);
        }
        sender.join();
    }

private:
    std::string m_block;
    std::vector<uint8_t> m_buf;
    int m_client = -1, m_server = -1;
};

template <class Path>
void BM_Path(benchmark::State& state) {
    const uint32_t payload = uint32_t(state.range(0));
    const size_t blocks = kBytesPerIteration / payload;
    Path path(payload);
    for (auto _ : state) path.Run(blocks);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(blocks) * payload);
}

void BM_Stream(benchmark::State& state) { BM_Path<StreamPath>(state); }
void BM_PlainRecv(benchmark::State& state) { BM_Path<PlainPath>(state); }

// Real time, because the bytes are sent on a separate thread whose CPU time the benchmark thread's
// own CPU time would not include.
BENCHMARK(BM_Stream)->Arg(64 << 10)->Arg(1 << 20)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainRecv)->Arg(64 << 10)->Arg(1 << 20)->UseRealTime()->Unit(benchmark::kMillisecond);

// The ratio from rounds that alternate between both paths, so that load from
// elsewhere on the machine hits both alike.
double AlternatingRatio(uint32_t payload, int rounds) {
    // Returns plainSec / streamSec, which for equal bytes is stream throughput over plain
    // throughput: 0.5 s stream and 0.4 s plain give 0.8. Returns 0 if the stream path failed to
    // set up.
    const size_t blocks = kBytesPerIteration / payload;
    StreamPath stream(payload);
    PlainPath plain(payload);
    if (!stream.Ok()) return 0;
    // One untimed Run of each path, so first-use costs stay out of the timed rounds.
    stream.Run(blocks);  // warm-up
    plain.Run(blocks);
    double streamSec = 0, plainSec = 0;
    for (int i = 0; i < rounds; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        stream.Run(blocks);
        auto t1 = std::chrono::steady_clock::now();
        plain.Run(blocks);
        auto t2 = std::chrono::steady_clock::now();
        streamSec += std::chrono::duration<double>(t1 - t0).count();
        plainSec += std::chrono::duration<double>(t2 - t1).count();
    }
    // Payload MiB over all rounds: 2048 x 64 KiB x 8 rounds = 1024 MiB.
    const double mb = double(blocks) * payload * rounds / (1 << 20);
    std::printf("%8u-byte blocks: stream %.0f MiB/s, plain recv %.0f MiB/s, ratio %.2f\n", payload, mb / streamSec,
                mb / plainSec, plainSec / streamSec);
    return plainSec / streamSec;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    constexpr int kRounds = 8;
    std::printf("Throughput ratio stream/plain over %d alternating rounds of %zu MiB:\n", kRounds,
                kBytesPerIteration >> 20);
    // Each call builds its own pair of paths and prints one line.
    AlternatingRatio(64u << 10, kRounds);
    AlternatingRatio(1u << 20, kRounds);
    benchmark::Shutdown();
    return 0;
}
