// Block framing of the sender, byte by byte against the header and trailer
// layout, and against the builder the receiver's own tests use.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/Wire.h"
#include "sender/ImageStreamWriter.h"
#include "support/IBBlockWriter.h"

namespace {

using Block = ImageStreamWriter::Block;

// Turns raw bytes into a string so that EXPECT_EQ compares them whole and prints both sides on a
// mismatch.
std::string Str(const uint8_t* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

struct FramingCase {
    const char* name;
    int8_t codec;
    uint32_t delay;
    int16_t left, top, right, bottom;
    uint32_t aux;
    uint16_t fsn, ftot;
    uint32_t sn;
    std::string payload;
};

// The cases reach a 1920 x 1080 frame, a middle fragment, negative coordinates with an aux value
// that wraps the checksum, and a block with no payload.
const FramingCase kCases[] = {
    {"whole 1080p frame", 4, 33, 0, 0, 1919, 1079, 0, 1, 1, 1, std::string(300, 'j')},
    {"fragment 2 of 3", 4, 0, 64, 128, 191, 255, 0, 2, 3, 77, "xy"},
    {"negative coordinates and aux wrap", 7, 0xFFFFFFFF, -5, -1, 10, 20, 0xFFFFFFF0u, 3, 3, 0xFFFFFFFFu, "z"},
    {"empty payload", 2, 0, 0, 0, 0, 0, 0, 1, 1, 5, ""},
};

class FramingTest : public ::testing::TestWithParam<FramingCase> {};

TEST_P(FramingTest, HeaderAndTrailerFieldsSitAtTheirOffsets) {
    const FramingCase& c = GetParam();
    Block b;
    b.codec = c.codec;
    b.delay = c.delay;
    b.left = c.left;
    b.top = c.top;
    b.right = c.right;
    b.bottom = c.bottom;
    b.aux = c.aux;
    b.fsn = c.fsn;
    b.ftot = c.ftot;
    b.data = reinterpret_cast<const uint8_t*>(c.payload.data());
    b.size = static_cast<uint32_t>(c.payload.size());

    std::vector<uint8_t> out;
    ImageStreamWriter::AppendBlock(out, b, c.sn);
    // A 46-byte header, the payload and a 42-byte trailer: the 300-byte case comes to 388 bytes.
    ASSERT_EQ(out.size(), 46 + c.payload.size() + 42);
    const uint8_t* h = out.data();
    EXPECT_EQ(Str(h, 7), "ZELVOIB");
    EXPECT_EQ(h[7], 0);
    EXPECT_EQ(int8_t(h[8]), c.codec);
    EXPECT_EQ(h[9], 0);
    EXPECT_EQ(wire::GetBE32(h + 10), c.delay);
    EXPECT_EQ(int16_t(wire::GetBE16(h + 14)), c.left);
    EXPECT_EQ(int16_t(wire::GetBE16(h + 16)), c.top);
    EXPECT_EQ(int16_t(wire::GetBE16(h + 18)), c.right);
    EXPECT_EQ(int16_t(wire::GetBE16(h + 20)), c.bottom);
    EXPECT_EQ(wire::GetBE32(h + 22), c.aux);
    // The checksum at offset 26 is the four signed coordinates summed as 32 bits plus aux,
    // wrapping: for the third case -5 - 1 + 10 + 20 = 24, and 24 + 0xFFFFFFF0 wraps to 8.
    const uint32_t sum = uint32_t(int32_t(c.left) + c.top + c.right + c.bottom) + c.aux;
    EXPECT_EQ(wire::GetBE32(h + 26), sum);
    EXPECT_EQ(wire::GetBE32(h + 30), 0u);
    EXPECT_EQ(wire::GetBE32(h + 34), c.payload.size());
    EXPECT_EQ(Str(h + 38, 4), "VIVA");
    EXPECT_EQ(wire::GetBE32(h + 42), 20070626u);
    EXPECT_EQ(Str(h + 46, c.payload.size()), c.payload);

    // The trailer holds the sequence number, a zero byte, the fragment number and total as 16-bit
    // values, 27 zero bytes, and then the tag at offset 36.
    const uint8_t* t = h + 46 + c.payload.size();
    EXPECT_EQ(wire::GetBE32(t), c.sn);
    EXPECT_EQ(t[4], 0);
    EXPECT_EQ(wire::GetBE16(t + 5), c.fsn);
    EXPECT_EQ(wire::GetBE16(t + 7), c.ftot);
    EXPECT_EQ(Str(t + 9, 27), std::string(27, '\0'));
    EXPECT_EQ(Str(t + 36, 6), "IBTAIL");

    // The receiver tests' own builder produces the same bytes.
    IBBlockWriter w;
    w.codec = c.codec;
    w.delay = c.delay;
    w.left = c.left;
    w.top = c.top;
    w.right = c.right;
    w.bottom = c.bottom;
    w.aux = c.aux;
    w.payload = c.payload;
    w.sn = c.sn;
    w.fsn = c.fsn;
    w.ftot = c.ftot;
    EXPECT_EQ(Str(out.data(), out.size()), w.Bytes());
}

// Parameter names may hold only letters, digits and underscores, so every other character becomes
// '_', e.g. "fragment 2 of 3" gives "fragment_2_of_3"; the cast keeps a negative char out of
// isalnum.
INSTANTIATE_TEST_SUITE_P(Blocks, FramingTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) {
                             std::string n = info.param.name;
                             for (char& ch : n)
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

// The 32-byte id starts with "SenderId" followed by the key low byte first, so 0x01020304 is
// written as 04 03 02 01.
TEST(ImageStreamFraming, SenderIdCarriesTheKeyLittleEndian) {
    uint8_t id[32];
    ImageStreamWriter::BuildSenderId(0x01020304, id);
    EXPECT_EQ(Str(id, 32), IBBlockWriter::SenderId(0x01020304));
    EXPECT_EQ(Str(id, 12), std::string("SenderId\x04\x03\x02\x01", 12));
}

TEST(ImageStreamFraming, AcknowledgementsAreRecognisedByTheirPrefix) {
    uint32_t v = 99;
    std::string ack = IBBlockWriter::Ack(0x01000002);
    EXPECT_TRUE(ImageStreamWriter::ParseAck(reinterpret_cast<const uint8_t*>(ack.data()), v));
    EXPECT_EQ(v, 0x01000002u);
    std::string greeting = IBBlockWriter::Ack(0);
    // An acknowledgement value of 0 is accepted too, and it yields 0.
    EXPECT_TRUE(ImageStreamWriter::ParseAck(reinterpret_cast<const uint8_t*>(greeting.data()), v));
    EXPECT_EQ(v, 0u);
    // Flipping bit 0x20 of any one of the first eight bytes must make the parse fail.
    for (size_t i = 0; i < 8; ++i) {
        std::string bad = ack;
        bad[i] ^= 0x20;
        EXPECT_FALSE(ImageStreamWriter::ParseAck(reinterpret_cast<const uint8_t*>(bad.data()), v)) << i;
    }
}

}  // namespace
