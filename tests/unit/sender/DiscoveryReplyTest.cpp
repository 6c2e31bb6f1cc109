// Parsing of the 128-byte reply, against the receiver's own reply builder.
#include <gtest/gtest.h>

#include "receiver/AnnounceRecord.h"
#include "receiver/ReplyDiscovery.h"
#include "sender/DiscoveryReply.h"

namespace {

// The reply is built from a record with every field set and then parsed back, so each value must
// survive the builder's layout and the parser unchanged.
TEST(DiscoveryReply, ParsesWhatTheReceiverBuilds) {
    AnnounceRecord rec;
    rec.SetName("Room 4");
    rec.SetModel("VRX220");
    rec.SetCommandPort(3268);
    rec.SetImagePort(8080);
    rec.SetPort3(1041);
    rec.SetPort4(9996);
    rec.SetValue0(0x01020304);
    rec.SetNoLoginCode(0);
    rec.SetCapability(0, '1');
    rec.SetCapability(14, '1');
    auto bytes = ReplyDiscovery::BuildReply(rec);

    DiscoveryReply r;
    ASSERT_TRUE(r.Parse(bytes.data(), bytes.size()));
    EXPECT_EQ(r.value0, 0x01020304u);
    EXPECT_EQ(r.commandPort, 3268);
    EXPECT_EQ(r.imagePort, 8080);
    EXPECT_EQ(r.port3, 1041);
    EXPECT_EQ(r.port4, 9996);
    EXPECT_EQ(r.name, "Room 4");
    EXPECT_EQ(r.model, "VRX220");
    EXPECT_EQ(r.capabilities[0], '1');
    EXPECT_EQ(r.capabilities[14], '1');
    // A no-login-code value of 0 means a login code is needed; after it is set to 1, the same
    // parse reports that none is needed.
    EXPECT_TRUE(r.NeedsLoginCode());

    rec.SetNoLoginCode(1);
    bytes = ReplyDiscovery::BuildReply(rec);
    ASSERT_TRUE(r.Parse(bytes.data(), bytes.size()));
    EXPECT_FALSE(r.NeedsLoginCode());

    // The address is set directly on the parsed reply, and Describe must show it next to the
    // quoted name, both ports, and ports 3 and 4 joined by a slash.
    r.address = "10.1.2.3";
    const std::string line = r.Describe();
    for (const char* part : {"10.1.2.3", "\"Room 4\"", "VRX220", "3268", "8080", "1041/9996", "no login code"})
        EXPECT_NE(line.find(part), std::string::npos) << part << " in " << line;
}

TEST(DiscoveryReply, RejectsWrongSizeOrMagic) {
    AnnounceRecord rec;
    auto bytes = ReplyDiscovery::BuildReply(rec);
    DiscoveryReply r;
    // A preset name shows that a rejected parse, whether for 127 bytes, a changed first byte or a
    // null pointer, leaves the fields as they were.
    r.name = "unchanged";
    EXPECT_FALSE(r.Parse(bytes.data(), 127));
    bytes[0] = 'X';
    EXPECT_FALSE(r.Parse(bytes.data(), bytes.size()));
    EXPECT_FALSE(r.Parse(nullptr, 128));
    EXPECT_EQ(r.name, "unchanged");
}

TEST(DiscoveryReply, ControlCharactersInTheNameAreNotPrinted) {
    AnnounceRecord rec;
    // The length is given so that the string keeps its escape byte and trailing newline; each of
    // them becomes '?' in the parsed name.
    rec.SetName(std::string("evil\x1b[2Jname\n", 14));
    auto bytes = ReplyDiscovery::BuildReply(rec);
    DiscoveryReply r;
    ASSERT_TRUE(r.Parse(bytes.data(), bytes.size()));
    EXPECT_EQ(r.name, "evil?[2Jname?");
    EXPECT_EQ(r.Describe().find('\x1b'), std::string::npos);
}

}  // namespace
