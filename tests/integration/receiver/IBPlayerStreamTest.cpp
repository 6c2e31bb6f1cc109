/*
 * Drives IBPlayer end to end over a real TCP pair. Each test starts the player on the server
 * socket, writes blocks built by IBBlockWriter from the client side, and checks what landed in a
 * RecordingFrameBuf installed as the frame buffer. The installed buffer reports Render as failing,
 * so the player itself must copy codec 2 blocks, which are LZO-compressed pixel rectangles, into
 * the frame. The tests cover row copying, clipping to the 1024 x 768 frame, stopping at the end of
 * the pixel buffer, and corrupt payloads. Play waits on the count of recorded Render calls, so it
 * only works after Start.
 */
#include <gtest/gtest.h>
#include <lzo/lzo1x.h>

#include <chrono>
#include <thread>
#include <vector>

#include "receiver/IBPlayer.h"
#include "receiver/render/FrameBuf.h"
#include "receiver/render/RecordingFrameBuf.h"
#include "support/IBBlockWriter.h"
#include "support/LogCapture.h"
#include "support/TestSockets.h"

namespace {

using namespace std::chrono_literals;

std::string Lzo(const std::vector<uint8_t>& raw) {
    // lzo_init runs before any compression. The output buffer is sized by LZO's worst-case growth
    // bound, so incompressible input still fits.
    lzo_init();
    std::vector<uint8_t> out(raw.size() + raw.size() / 16 + 64 + 3);
    std::vector<uint8_t> work(LZO1X_1_MEM_COMPRESS);
    lzo_uint outLen = out.size();
    lzo1x_1_compress(raw.data(), raw.size(), out.data(), &outLen, work.data());
    return std::string(reinterpret_cast<char*>(out.data()), outLen);
}

// Pixel bytes that differ from row to row and column to column, never zero.
std::vector<uint8_t> Pattern(size_t bytes) {
    std::vector<uint8_t> v(bytes);
    // The i / 400 term shifts the values on each 400-byte row, and % 251 then + 1 keeps every byte
    // between 1 and 251. A zero in the frame therefore always means the byte was not written.
    for (size_t i = 0; i < bytes; ++i) v[i] = uint8_t(1 + (i * 7 + i / 400) % 251);
    return v;
}

class IBPlayerStream : public ::testing::Test {
protected:
    void SetUp() override {
        // The frame buffer is installed before Init so the player finds it. TearDown closes the
        // player before uninstalling it.
        FrameBuf::Install(&fb);
        fb.SetResult("Render", -1);  // the library cannot draw: the player draws codec 2 itself
        player.SetLog(&log);
    }
    void TearDown() override {
        player.Close();
        FrameBuf::Install(nullptr);
    }

    void Start(uint32_t pixelSize, uint8_t split = 0x80) {
        pair = testsock::MakeTcpPair();
        // The player gives the fifo size for a pixel size. The fixture owns the vector, and it
        // must stay alive while the player uses it, which is why TearDown closes the player first.
        fifo.assign(IBPlayer::FifoSizeFor(pixelSize), 0);
        player.SetSplit(split);
        player.SetAckMode(0);
        // No pixel memory is passed, only a size, and the server socket is released from the pair.
        // Even with acknowledgements off, the 12-byte greeting Ack(0) is expected.
        ASSERT_EQ(player.Init(nullptr, pixelSize, pair.server.Release(), fifo.data()), 0);
        ASSERT_EQ(testsock::ReadExactly(pair.client.Get(), 12), IBBlockWriter::Ack(0));
    }
    // Sends blocks, then one more; once that one was rendered the others are drawn.
    void Play(const std::vector<IBBlockWriter>& blocks) {
        std::string bytes;
        for (const auto& b : blocks) bytes += b.Bytes();
        IBBlockWriter marker;
        marker.codec = 4;
        bytes += marker.Bytes();
        ASSERT_TRUE(testsock::WriteAll(pair.client.Get(), bytes));
        // Waits up to five seconds, polling every 2 ms. On timeout the assertion dumps the
        // player's log.
        auto end = std::chrono::steady_clock::now() + 5s;
        while (fb.Count("Render") < blocks.size() + 1 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(2ms);
        ASSERT_EQ(fb.Count("Render"), blocks.size() + 1) << log.Dump();
    }
    static IBBlockWriter LzoBlock(int16_t l, int16_t t, int16_t r, int16_t b, const std::vector<uint8_t>& raw) {
        IBBlockWriter w;
        w.codec = 2;
        w.left = l;
        w.top = t;
        w.right = r;
        w.bottom = b;
        w.payload = Lzo(raw);
        return w;
    }

    RecordingFrameBuf fb{1024, 768};
    LogCapture log;
    IBPlayer player;
    testsock::TcpPair pair;
    std::vector<uint8_t> fifo;
};

TEST_F(IBPlayerStream, Codec2RectangleCopiesTenRowsOf400Bytes) {
    Start(64 * 1024);
    const std::vector<uint8_t> src = Pattern(11 * 400);  // one row more than is drawn
    Play({LzoBlock(0, 0, 99, 10, src)});
    // Pixels takes an area. With the default split of 0x80 the block lands in area 0x80, and later
    // tests show the Render area follows SetSplit.
    const std::vector<uint8_t> px = fb.Pixels(0x80);
    const size_t stride = 1024 * 4;
    // Frame rows are 1024 pixels of 4 bytes, so they lie 4096 bytes apart. Each drawn row must
    // match one 400-byte source row and leave byte 400 zero.
    for (size_t row = 0; row < 10; ++row) {
        ASSERT_TRUE(std::equal(src.begin() + row * 400, src.begin() + (row + 1) * 400, px.begin() + row * stride))
            << "row " << row;
        EXPECT_EQ(px[row * stride + 400], 0) << "row " << row;
    }
    // The eleventh source row is not drawn and frame row 10 stays zero, so a bottom of 10 yields
    // rows 0 to 9.
    for (size_t i = 0; i < 400; ++i) ASSERT_EQ(px[10 * stride + i], 0);
    auto render = fb.CallsOf("Render")[0];
    // The Render call carries the rectangle and the compressed payload length first.
    EXPECT_EQ(render.args, (std::vector<int64_t>{0, 0, 99, 10, int64_t(Lzo(src).size()), 1, 1, 2}));
}

TEST_F(IBPlayerStream, Codec2IsClippedToTheFrame) {
    Start(64 * 1024, 2);
    // 100 x 19 pixels at (1000, 760): only 24 x 8 of them lie inside 1024 x 768.
    const std::vector<uint8_t> src = Pattern(100 * 19 * 4);
    Play({LzoBlock(1000, 760, 1099, 779, src)});
    const std::vector<uint8_t> px = fb.Pixels(2);
    const size_t stride = 1024 * 4;
    for (size_t row = 0; row < 8; ++row) {
        const uint8_t* at = px.data() + (760 + row) * stride + 1000 * 4;
        ASSERT_TRUE(std::equal(src.begin() + row * 400, src.begin() + row * 400 + 96, at)) << "row " << row;
    }
    EXPECT_EQ(fb.CallsOf("Render")[0].area, 2);
    // Nothing landed in the whole-screen area.
    const std::vector<uint8_t> whole = fb.Pixels(0x80);
    EXPECT_TRUE(std::all_of(whole.begin(), whole.end(), [](uint8_t b) { return b == 0; }));
}

TEST_F(IBPlayerStream, Codec2StopsAtTheEndOfThePixelBuffer) {
    Start(1024);
    const std::vector<uint8_t> src = Pattern(11 * 400);  // decompresses to more than 1024 bytes
    Play({LzoBlock(0, 0, 99, 10, src)});
    const std::vector<uint8_t> px = fb.Pixels(0x80);
    const size_t stride = 1024 * 4;
    // Only 1024 pixel bytes are available, and 400 + 400 + 224 = 1024. The third frame row is
    // therefore copied up to byte 224, and the fourth stays empty.
    EXPECT_TRUE(std::equal(src.begin(), src.begin() + 400, px.begin()));
    // The decompressor may leave the buffer's last bytes unwritten; the copy still
    // ends 1024 bytes into the source.
    EXPECT_NE(px[2 * stride], 0);
    EXPECT_EQ(px[2 * stride + 224], 0);
    EXPECT_EQ(px[3 * stride], 0);
}

TEST_F(IBPlayerStream, CorruptCodec2PayloadDrawsOnlyInsideTheBuffers) {
    Start(4096);
    IBBlockWriter junk;
    junk.codec = 2;
    // The rectangle reaches far past the frame, and the 300 repeated bytes are not valid LZO data,
    // against a 4096-byte pixel buffer.
    junk.right = 2000;
    junk.bottom = 2000;
    junk.payload = std::string(300, '\x11');
    Play({junk});
    SUCCEED();  // the sanitizers check that no byte outside the buffers was touched
}

TEST_F(IBPlayerStream, TellsWhetherItUsesABufferUntilClosed) {
    std::vector<uint8_t> pixels(4096);
    pair = testsock::MakeTcpPair();
    fifo.assign(IBPlayer::FifoSizeFor(4096), 0);
    ASSERT_EQ(player.Init(pixels.data(), 4096, pair.server.Release(), fifo.data()), 0);
    EXPECT_TRUE(player.IsActive());
    // UsesMemory reports overlap with either the fifo or the pixel buffer given to Init, even for
    // one byte inside it. After Close it reports neither.
    EXPECT_TRUE(player.UsesMemory(fifo.data(), fifo.size()));
    EXPECT_TRUE(player.UsesMemory(pixels.data() + 100, 1));
    std::vector<uint8_t> other(64);
    EXPECT_FALSE(player.UsesMemory(other.data(), other.size()));
    player.Close();
    EXPECT_FALSE(player.IsActive());
    EXPECT_FALSE(player.UsesMemory(fifo.data(), fifo.size()));
}

TEST_F(IBPlayerStream, ReusedPlayerStartsANewStream) {
    Start(4096);
    Play({});
    player.Close();
    EXPECT_FALSE(player.IsActive());
    // Clearing the recorded calls makes Render call 0 belong to the second stream, whose split of
    // 4 must show up as its area.
    fb.ClearCalls();
    Start(4096, 4);
    Play({});
    EXPECT_EQ(fb.CallsOf("Render")[0].area, 4);
}

}  // namespace
