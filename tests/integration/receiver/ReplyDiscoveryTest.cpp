/*
 * Starts ReplyDiscovery's UDP responders on each port in kPorts and probes them over loopback. A
 * responder answers only the exact four-byte datagram WPPS. The answer is a 128-byte reply that
 * BuildReply makes from the AnnounceRecord as it stands at each request, so record changes show
 * without a restart. A port that cannot be bound is skipped with a warning, Start may be called
 * again, and Stop closes the sockets so the ports can be bound by others.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/LogCapture.h"
#include "support/UdpProbe.h"
#include "receiver/ReplyDiscovery.h"

namespace {

// The expected reply as text, made by the same BuildReply the responder uses, so whole answers can
// be compared.
std::string ReplyText(const AnnounceRecord& r) {
    auto reply = ReplyDiscovery::BuildReply(r);
    return std::string(reinterpret_cast<const char*>(reply.data()), reply.size());
}

class ReplyDiscoveryTest : public ::testing::Test {
protected:
    void SetUp() override { discovery.SetLog(&log); }
    LogCapture log;
    AnnounceRecord record;
    ReplyDiscovery discovery;
};

TEST_F(ReplyDiscoveryTest, AnswersOnEachPortWithTheRecordBytes) {
    ASSERT_EQ(discovery.Start(&record), 0);
    for (uint16_t port : ReplyDiscovery::kPorts) {
        std::string answer = udpprobe::Ask(port, "WPPS");
        ASSERT_EQ(answer.size(), 128u) << port;
        // Every reply starts with ZVPP and carries 0x01 and 0xBB at bytes 8 and 9.
        EXPECT_EQ(answer.substr(0, 4), "ZVPP");
        EXPECT_EQ(uint8_t(answer[8]), 0x01);
        EXPECT_EQ(uint8_t(answer[9]), 0xBB);
        EXPECT_EQ(answer, ReplyText(record)) << port;
    }
}

TEST_F(ReplyDiscoveryTest, IgnoresEveryOtherDatagram) {
    ASSERT_EQ(discovery.Start(&record), 0);
    // Longer, shorter, lower-case, differing and 128-byte datagrams all get no answer within 300
    // ms.
    for (const std::string& wrong : {std::string("WPPSX"), std::string("WPPT"), std::string("WPP"),
                                     std::string("wpps"), std::string(128, 'W')})
        EXPECT_EQ(udpprobe::Ask(1048, wrong, 300), "") << wrong;
    // Still answering afterwards.
    EXPECT_EQ(udpprobe::Ask(1048, "WPPS").size(), 128u);
}

TEST_F(ReplyDiscoveryTest, NameChangeShowsInTheNextReply) {
    ASSERT_EQ(discovery.Start(&record), 0);
    // The name sits at offset 16; after SetName, the next reply carries the new name,
    // zero-terminated.
    EXPECT_EQ(udpprobe::Ask(1049, "WPPS").substr(16, 17), "Kestrova Receiver");
    record.SetName("Room 4");
    std::string answer = udpprobe::Ask(1049, "WPPS");
    ASSERT_EQ(answer.size(), 128u);
    EXPECT_EQ(answer.substr(16, 7), std::string("Room 4\0", 7));
}

TEST_F(ReplyDiscoveryTest, TakenPortIsSkippedWithAWarning) {
    // Port 1047 is bound first on all addresses, so the responder's own bind there fails.
    int taken = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(1047);
    ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);

    ASSERT_EQ(discovery.Start(&record), 0);
    // The warning carries the bind errno, and the other two ports still answer.
    EXPECT_TRUE(log.Contains("Start bind port 1047 error: 98", LOG_WARN)) << log.Dump();
    EXPECT_EQ(udpprobe::Ask(1048, "WPPS").size(), 128u);
    EXPECT_EQ(udpprobe::Ask(1049, "WPPS").size(), 128u);
    close(taken);
}

TEST_F(ReplyDiscoveryTest, StartTwiceAndStopAreClean) {
    ASSERT_EQ(discovery.Start(&record), 0);
    ASSERT_EQ(discovery.Start(&record), 0);  // the first set is closed first, so the binds succeed
    EXPECT_FALSE(log.Contains("error", LOG_WARN)) << log.Dump();
    EXPECT_EQ(udpprobe::Ask(1047, "WPPS").size(), 128u);
    // Stop silences every responder; a second Stop has nothing to do, and port 1048 can be bound
    // again.
    discovery.Stop();
    EXPECT_FALSE(discovery.IsRunning());
    EXPECT_EQ(udpprobe::Ask(1047, "WPPS", 300), "");
    discovery.Stop();
    // The ports are free again.
    int again = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(1048);
    EXPECT_EQ(bind(again, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    close(again);
}

}  // namespace
