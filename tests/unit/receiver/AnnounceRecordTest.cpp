/*
 * Checks the kSize-byte announce record and the reply that ReplyDiscovery::BuildReply builds from
 * it. The record keeps its four-byte value and four 16-bit ports low byte first, then a 40-byte
 * name, a 7-byte model, 15 capability characters and single-byte and raw fields up to offset 99.
 * The reply puts four tag bytes in front, so most fields move up by four. It rewrites the numbers
 * high byte first and leaves zero gaps between the later fields.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "receiver/AnnounceRecord.h"
#include "receiver/ReplyDiscovery.h"

namespace {

TEST(AnnounceRecord, DefaultsByteByByte) {
    AnnounceRecord::Bytes expected{};
    // Offsets 0-3 hold a zero value, then the ports 443, 445, 1041 and 9996 low byte first: 443 is
    // 0x01BB, stored as 0xBB, 0x01.
    const uint8_t head[] = {0, 0, 0, 0, 0xBB, 0x01, 0xBD, 0x01, 0x11, 0x04, 0x0C, 0x27};
    std::copy(std::begin(head), std::end(head), expected.begin());
    const char name[] = "Kestrova Receiver";
    std::copy(name, name + 17, expected.begin() + 12);
    const char model[] = "VRX220";
    std::copy(model, model + 6, expected.begin() + 52);
    const char caps[] = "100100001100000";
    std::copy(caps, caps + 15, expected.begin() + 59);
    expected[74] = 1;
    expected[75] = 0x22;
    expected[76] = 1;
    expected[99] = '0';

    AnnounceRecord::Bytes actual = AnnounceRecord().Snapshot();
    for (size_t i = 0; i < AnnounceRecord::kSize; ++i) EXPECT_EQ(actual[i], expected[i]) << "offset " << i;
}

TEST(AnnounceRecord, TypedAccessorsReadTheDefaults) {
    AnnounceRecord r;
    EXPECT_EQ(r.GetValue0(), 0u);
    EXPECT_EQ(r.GetCommandPort(), 443);
    EXPECT_EQ(r.GetImagePort(), 445);
    EXPECT_EQ(r.GetPort3(), 1041);
    EXPECT_EQ(r.GetPort4(), 9996);
    EXPECT_EQ(r.GetName(), "Kestrova Receiver");
    EXPECT_EQ(r.GetModel(), "VRX220");
    EXPECT_EQ(r.GetCapability(0), '1');
    EXPECT_EQ(r.GetCapability(1), '0');
    EXPECT_EQ(r.GetCapability(14), '0');
    EXPECT_EQ(r.GetValue74(), 1);
    EXPECT_EQ(r.GetValue75(), 0x22);
    EXPECT_EQ(r.GetNoLoginCode(), 1);
    EXPECT_EQ(r.GetValue97(), 0);
    EXPECT_EQ(r.GetValue99(), '0');
}

// A 40-byte name field (12-51) holds at most 39 characters plus a terminator, and a shorter name
// set later zeroes the rest of the field. The model field works the same way, with 6 characters
// and its terminator at 58.
TEST(AnnounceRecord, NameIsCutAndPaddedWithinItsField) {
    AnnounceRecord r;
    r.SetName(std::string(60, 'N'));
    EXPECT_EQ(r.GetName(), std::string(39, 'N'));
    auto b = r.Snapshot();
    EXPECT_EQ(b[51], 0);            // terminator inside the field
    EXPECT_EQ(b[52], 'V');          // model untouched
    r.SetName("ab");
    b = r.Snapshot();
    for (size_t i = 14; i < 52; ++i) EXPECT_EQ(b[i], 0) << i;
    r.SetModel("LONGMODEL");
    EXPECT_EQ(r.GetModel(), "LONGMO");
    EXPECT_EQ(r.Snapshot()[58], 0);
    EXPECT_EQ(r.Snapshot()[59], '1');
}

// Capability index 15 and offset 100 are one past their ranges, so the setters change nothing and
// the getters return 0.
TEST(AnnounceRecord, OutOfRangeAccessIsHarmless) {
    AnnounceRecord r;
    auto before = r.Snapshot();
    r.SetCapability(15, 'X');
    r.SetByte(100, 7);
    EXPECT_EQ(r.GetCapability(15), 0);
    EXPECT_EQ(r.GetByte(100), 0);
    EXPECT_EQ(r.Snapshot(), before);
}

TEST(DiscoveryReply, DefaultRecordByteByByte) {
    ReplyDiscovery::Reply expected{};
    // Behind the four tag bytes the ports come high byte first, so 443 becomes 0x01, 0xBB.
    const uint8_t head[] = {'Z', 'V', 'P', 'P', 0, 0, 0, 0, 0x01, 0xBB, 0x01, 0xBD, 0x04, 0x11, 0x27, 0x0C};
    std::copy(std::begin(head), std::end(head), expected.begin());
    const char name[] = "Kestrova Receiver";
    std::copy(name, name + 17, expected.begin() + 16);
    std::copy_n("VRX220", 6, expected.begin() + 56);
    std::copy_n("100100001100000", 15, expected.begin() + 63);
    expected[88] = 1;
    expected[89] = 0x22;
    // NoLoginCode moves from record offset 76 to reply offset 97, not 80.
    expected[97] = 1;
    expected[120] = '0';

    ReplyDiscovery::Reply actual = ReplyDiscovery::BuildReply(AnnounceRecord());
    for (size_t i = 0; i < ReplyDiscovery::kReplySize; ++i) EXPECT_EQ(actual[i], expected[i]) << "offset " << i;
}

TEST(DiscoveryReply, NumbersBigEndianAndRawFieldsAsStored) {
    AnnounceRecord r;
    r.SetValue0(0x01020304);
    r.SetCommandPort(0x1122);
    r.SetImagePort(0x3344);
    r.SetPort3(0x5566);
    r.SetPort4(0x7788);
    const uint8_t reserved[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    r.SetReserved77(reserved);
    const uint8_t v93[4] = {0xA1, 0xA2, 0xA3, 0xA4};
    r.SetValue93(v93);
    r.SetValue97(0xB1B2);  // stored little-endian, copied as stored
    r.SetValue99('7');
    r.SetNoLoginCode(0);

    auto reply = ReplyDiscovery::BuildReply(r);
    const uint8_t numbers[] = {1, 2, 3, 4, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    for (size_t i = 0; i < 12; ++i) EXPECT_EQ(reply[4 + i], numbers[i]) << i;
    for (size_t i = 0; i < 16; ++i) EXPECT_EQ(reply[98 + i], reserved[i]) << i;
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(reply[114 + i], v93[i]) << i;
    // 0xB1B2 sits in the record as 0xB2, 0xB1 and is copied unchanged, unlike the numbers above.
    EXPECT_EQ(reply[118], 0xB2);
    EXPECT_EQ(reply[119], 0xB1);
    EXPECT_EQ(reply[120], '7');
    EXPECT_EQ(reply[97], 0);
    // These bytes border the copied fields and stay zero: 78 follows the capabilities, 90-96
    // precede NoLoginCode and 121-127 follow the last field.
    for (size_t i : {78, 87, 90, 96, 121, 127}) EXPECT_EQ(reply[i], 0) << i;
}

// A reply built while another thread rewrites the name never mixes two names.
TEST(DiscoveryReply, SnapshotWhileNameChanges) {
    AnnounceRecord r;
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        // Both names are ten characters, so a torn copy such as five As then five Bs would fail
        // the check below.
        for (int i = 0; !stop; ++i) r.SetName(i % 2 ? "AAAAAAAAAA" : "BBBBBBBBBB");
    });
    for (int i = 0; i < 2000; ++i) {
        auto reply = ReplyDiscovery::BuildReply(r);
        std::string name(reinterpret_cast<const char*>(&reply[16]));
        // The default name passes because the writer may not have run before the first reply.
        ASSERT_TRUE(name == "AAAAAAAAAA" || name == "BBBBBBBBBB" || name == "Kestrova Receiver") << name;
    }
    stop = true;
    writer.join();
}

}  // namespace
