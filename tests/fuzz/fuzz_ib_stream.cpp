// Arbitrary bytes on an image connection after the greeting. The first byte
// picks the set-up (acknowledgements, timed playback, TempNoPreBuf, owner
// check); the rest is what the sender writes before it closes its side. The
// stream must end by itself, touch no memory outside its buffers, and leave
// the player reusable.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "common/Clock.h"
#include "common/LogContext.h"
#include "receiver/IBPlayer.h"
#include "receiver/render/FrameBuf.h"
#include "receiver/render/RecordingFrameBuf.h"

namespace {

constexpr uint32_t kPixelSize = 16 * 1024;
constexpr size_t kMaxInput = 256 * 1024;

struct Harness {
    Harness() : fifo(IBPlayer::FifoSizeFor(kPixelSize)), pixels(kPixelSize) {
        fb.SetResult("Render", -1);  // codec-2 blocks take the player's own drawing path
        // KV_FUZZ_LOG=1 shows the stream's own account of each input.
        if (getenv("KV_FUZZ_LOG") != nullptr) {
            ResetToConsole(&log);
            player.SetLog(&log);
        }
        FrameBuf::Install(&fb);
        listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(listener, 4) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            abort();
        addr = a;
    }

    // A connected pair: [0] the sender's end, [1] the receiver's.
    bool Connect(int fds[2]) {
        fds[0] = socket(AF_INET, SOCK_STREAM, 0);
        // libFuzzer's timer signal may interrupt any of these calls.
        if (fds[0] < 0 || connect(fds[0], reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
        do {
            fds[1] = accept(listener, nullptr, nullptr);
        } while (fds[1] < 0 && errno == EINTR);
        return fds[1] >= 0;
    }

    RecordingFrameBuf fb{320, 240};
    LogContext log;
    IBPlayer player;
    std::vector<uint8_t> fifo;
    std::vector<uint8_t> pixels;
    int listener = -1;
    sockaddr_in addr{};
};

Harness& H() {
    static Harness* h = new Harness();
    return *h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > kMaxInput) return 0;
    Harness& h = H();
    const uint8_t mode = data[0];
    const uint8_t lead = data[1];
    data += 2;
    size -= 2;

    int fds[2] = {-1, -1};
    if (!h.Connect(fds)) abort();
    // Everything is written before Init: the owner check reads what is there.
    size_t off = 0;
    while (off < size) {
        ssize_t n = send(fds[0], data + off, size - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) abort();
        off += size_t(n);
    }
    shutdown(fds[0], SHUT_WR);

    h.fb.ClearCalls();
    h.player.SetAckMode(mode & 1);
    h.player.SetPrimaryKey((mode & 8) ? 0x01020304 : 0);
    h.player.SetPlayTime((mode & 2) ? Clock::Get().NowMs() + lead : 0);
    h.player.SetTempNoPreBufHold((mode & 16) ? 1 : 0);
    h.player.SetSplit(uint8_t(mode >> 5));
    if (mode & 4) h.player.SetTempNoPreBuf(1);
    const bool timed = (mode & 2) != 0;
    if (h.player.Init(h.pixels.data(), kPixelSize, fds[1], h.fifo.data()) == 0) {
        // An untimed stream ends by itself once the input is used up: the
        // receiver closes. A timed one may still be waiting for the
        // presentation time of a block (the delays are the sender's), and the
        // network side for FIFO room; its owner closes it then, as the command
        // side would.
        uint8_t buf[4096];
        for (;;) {
            pollfd p{fds[0], POLLIN, 0};
            int ready = poll(&p, 1, timed ? 1000 : 20000);
            if (ready < 0 && errno == EINTR) continue;  // libFuzzer's timer signal
            if (ready == 0 && timed) break;
            if (ready <= 0) {
                fprintf(stderr, "image stream did not end: connected %d active %d error %d\n",
                        int(h.player.IsConnected()), int(h.player.IsActive()), int(h.player.GetErrorCode()));
                abort();
            }
            ssize_t n = recv(fds[0], buf, sizeof buf, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
        }
    }
    const auto t0 = std::chrono::steady_clock::now();
    h.player.Close();
    if (std::chrono::steady_clock::now() - t0 > std::chrono::seconds(3)) {
        fprintf(stderr, "Close took too long\n");
        abort();
    }
    close(fds[0]);
    return 0;
}
