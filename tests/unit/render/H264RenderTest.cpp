// H.264 blocks: a stream made here with FFmpeg's encoder (libx264), decoded by
// the area's own decoder across blocks.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include <vector>

#include "render/RenderLibrary.h"
#include "RenderTestImages.h"

using namespace rtest;

namespace {

// The pictures are 160 x 120. In the 320 x 240 display set up below, a quarter is the same size
// and the whole screen is twice as large in each direction.
constexpr int kW = 160, kH = 120;

// Encodes one solid-colour frame per entry; returns one Annex-B access unit per frame,
// or nothing when there is no H.264 encoder.
std::vector<std::vector<uint8_t>> EncodeSolidFrames(const std::vector<Bgrx>& colours) {
    // An empty result tells SetUp that no stream could be made, and SetUp then skips the test.
    std::vector<std::vector<uint8_t>> units;
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_H264);
    if (codec == nullptr) return units;
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->width = kW;
    ctx->height = kH;
    // The pts values set below count in this 1/25 s time base.
    ctx->time_base = {1, 25};
    ctx->framerate = {25, 1};
    ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    // With only four frames and a GOP of 100, the first frame is the only keyframe. Every later
    // frame depends on what the decoder learned from the first unit.
    ctx->gop_size = 100;
    // Without B-frames, packets come out in input order, so unit i is the picture of colour i.
    ctx->max_b_frames = 0;
    av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
    av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
    // If the encoder cannot be opened, the context is freed and the empty result sends the test to
    // a skip.
    if (avcodec_open2(ctx, codec, nullptr) < 0) {
        avcodec_free_context(&ctx);
        return units;
    }
    AVFrame* f = av_frame_alloc();
    f->format = ctx->pix_fmt;
    f->width = kW;
    f->height = kH;
    // The plane rows may be padded, so the fills below step by linesize, not by the picture width.
    av_frame_get_buffer(f, 0);
    AVPacket* pkt = av_packet_alloc();
    // Collects every packet the encoder has ready. Each packet is copied into a new vector before
    // unref, because pkt is reused for the next one.
    auto drain = [&] {
        while (avcodec_receive_packet(ctx, pkt) == 0) {
            units.emplace_back(pkt->data, pkt->data + pkt->size);
            av_packet_unref(pkt);
        }
    };
    for (size_t i = 0; i < colours.size(); ++i) {
        const Bgrx c = colours[i];
        // BT.601 limited range.
        int y = (66 * c.r + 129 * c.g + 25 * c.b + 128) / 256 + 16;
        int u = (-38 * c.r - 74 * c.g + 112 * c.b + 128) / 256 + 128;
        int v = (112 * c.r - 94 * c.g - 18 * c.b + 128) / 256 + 128;
        // The encoder may still hold a reference to the last frame's buffer. This gives the frame
        // its own buffer before it is overwritten.
        av_frame_make_writable(f);
        for (int row = 0; row < kH; ++row) memset(f->data[0] + row * f->linesize[0], y, kW);
        // For 4:2:0, the chroma planes are half size in both directions: 60 rows of 80 bytes each.
        for (int row = 0; row < kH / 2; ++row) {
            memset(f->data[1] + row * f->linesize[1], u, kW / 2);
            memset(f->data[2] + row * f->linesize[2], v, kW / 2);
        }
        f->pts = int64_t(i);
        avcodec_send_frame(ctx, f);
        drain();
    }
    // A null frame puts the encoder into draining mode, so the last drain collects any packets
    // still held back.
    avcodec_send_frame(ctx, nullptr);
    drain();
    av_packet_free(&pkt);
    av_frame_free(&f);
    avcodec_free_context(&ctx);
    return units;
}

class H264Render : public ::testing::Test {
protected:
    // The library is built before SetUp runs, with a 320 x 240 display.
    H264Render() : lib(Opts()) {}
    static RenderLibrary::Options Opts() {
        RenderLibrary::Options o;
        o.displayWidth = 320;
        o.displayHeight = 240;
        return o;
    }
    void SetUp() override {
        if (!lib.IsH264Supported()) GTEST_SKIP() << "FFmpeg has no H.264 decoder";
        units = EncodeSolidFrames({kRed, kGreen, kBlue, kWhite});
        // Exactly one unit per colour is required, because the tests index units[0] to units[3]
        // directly.
        if (units.size() != 4) GTEST_SKIP() << "FFmpeg has no H.264 encoder (libx264) to make the test stream";
        // Sets up the whole screen (0x80) and quarters 1 and 2 at the stream's size. A successful
        // Change returns a positive value.
        for (uint8_t a : {uint8_t(0x80), uint8_t(1), uint8_t(2)}) ASSERT_GT(lib.Change(a, kW, kH, 16, false, false, 0), 0);
    }
    // The rectangle has inclusive corners (0, 0) to (kW-1, kH-1), covering the whole area. `last`
    // says whether this fragment completes the frame, and 7 is the H.264 codec.
    int32_t Block(uint8_t area, const uint8_t* p, size_t n, bool last) {
        return lib.Render(area, 0, 0, kW - 1, kH - 1, uint32_t(n), p, last, 7);
    }
    // Sends a whole access unit as a single, final block.
    int32_t Unit(uint8_t area, size_t i) { return Block(area, units[i].data(), units[i].size(), true); }
    RenderLibrary lib;
    std::vector<std::vector<uint8_t>> units;
};

TEST_F(H264Render, FramesDecodeAcrossBlocksIntoTheArea) {
    const Bgrx expect[] = {kRed, kGreen, kBlue, kWhite};
    for (size_t i = 0; i < units.size(); ++i) {
        SCOPED_TRACE(i);
        if (i == 2) {
            // A frame in two fragments: only the last one completes it.
            size_t half = units[i].size() / 2;
            // A non-final fragment is accepted with 0, but it does not yet produce a picture.
            ASSERT_EQ(Block(0x80, units[i].data(), half, false), 0);
            ASSERT_EQ(Block(0x80, units[i].data() + half, units[i].size() - half, true), 0);
        } else {
            ASSERT_EQ(Unit(0x80, i), 0);
        }
        // (160, 120) is the centre of the 320 x 240 composed frame, which the whole-screen area
        // fills.
        std::vector<uint8_t> f = lib.ComposedFrame();
        EXPECT_PIXEL(f, 320, 160, 120, expect[i]);
    }
}

TEST_F(H264Render, EachAreaHasItsOwnDecoder) {
    // Units 0 and 1 are red and green, so quarter 1 ends up showing green.
    ASSERT_EQ(Unit(1, 0), 0);  // parameter sets and the first picture go to quarter 1
    ASSERT_EQ(Unit(1, 1), 0);
    // Quarter 2's decoder never saw the parameter sets: the later frame cannot decode there.
    EXPECT_LT(Unit(2, 2), 0);
    std::vector<uint8_t> f = lib.ComposedFrame();
    // (80, 60) is the centre of quarter 1 and (240, 60) the centre of quarter 2. Quarter 2 stays
    // black because its decode failed.
    EXPECT_PIXEL(f, 320, 80, 60, kGreen);
    EXPECT_PIXEL(f, 320, 240, 60, kBlack);
}

TEST_F(H264Render, TruncatedFrameFails) {
    // Decoding unit 0 first gives the decoder its parameter sets, so the failure below can only
    // come from the cut.
    ASSERT_EQ(Unit(0x80, 0), 0);
    // Keeps the first two thirds of unit 1. The block is sent as final, so the decoder has to
    // reject the incomplete picture.
    std::vector<uint8_t> cut(units[1].begin(), units[1].begin() + long(units[1].size() * 2 / 3));
    EXPECT_LT(Block(0x80, cut.data(), cut.size(), true), 0);
}

}  // namespace
