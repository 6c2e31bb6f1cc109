// Discovery against the receiver's real responder in this test's own network namespace.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "receiver/AnnounceRecord.h"
#include "receiver/ReplyDiscovery.h"
#include "sender/DiscoverCommand.h"
#include "sender/DiscoveryClient.h"
#include "sender/SendOptions.h"

namespace {

// The tmpfile was written through the same FILE*, so pending output is flushed and the position
// rewound before the whole content is read back.
std::string ReadAll(FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string s;
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    return s;
}

// The expected count of 1 shows that replies from the same responder on several ports collapse
// into one entry.
TEST(DiscoveryClient, FindsTheResponderOnceThoughItAnswersOnThreePorts) {
    AnnounceRecord record;
    record.SetName("Lab Screen");
    record.SetNoLoginCode(0);
    ReplyDiscovery responder;
    ASSERT_EQ(responder.Start(&record), 0);

    DiscoveryClient client;
    std::vector<DiscoveryReply> found;
    ASSERT_EQ(client.Discover({"127.0.0.1"}, 500, found), 1);
    EXPECT_EQ(found[0].address, "127.0.0.1");
    EXPECT_EQ(found[0].name, "Lab Screen");
    // Model and ports are not set on the record, so these values come from the responder's own
    // defaults.
    EXPECT_EQ(found[0].model, "VRX220");
    EXPECT_EQ(found[0].commandPort, 443);
    EXPECT_EQ(found[0].imagePort, 445);
    EXPECT_TRUE(found[0].NeedsLoginCode());
}

TEST(DiscoveryClient, NobodyAnswersAndJunkIsIgnored) {
    // Something on 1047 that answers with a short datagram.
    int junk = socket(AF_INET, SOCK_DGRAM, 0);
    // Binds the loopback port 1047 so that the client's probe reaches this socket instead of a
    // real responder.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(1047);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(junk, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    std::thread t([&] {
        char buf[16];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        // Replies with a 9-byte datagram only when the probe is exactly 4 bytes; Discover must
        // treat that reply as junk.
        if (recvfrom(junk, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len) == 4)
            sendto(junk, "ZVPPshort", 9, 0, reinterpret_cast<sockaddr*>(&from), len);
    });
    DiscoveryClient client;
    std::vector<DiscoveryReply> found;
    EXPECT_EQ(client.Discover({"127.0.0.1"}, 300, found), 0);
    // Joined after Discover returns, so the junk reply was sent while discovery was still
    // listening.
    t.join();
    close(junk);
    EXPECT_TRUE(found.empty());
}

TEST(DiscoverCommand, ListsTheReceiverOrSaysNobodyAnswered) {
    const char* argv[] = {"kestrova-send", "discover", "--to", "127.0.0.1", "--timeout", "0.3"};
    SendOptions o;
    ASSERT_TRUE(o.Parse(6, argv)) << o.Error();

    FILE* out = std::tmpfile();
    FILE* err = std::tmpfile();
    // With no responder running, Run returns 4, writes nothing to out and reports on err.
    EXPECT_EQ(DiscoverCommand::Run(o, out, err, nullptr), 4);
    EXPECT_EQ(ReadAll(out), "");
    EXPECT_NE(ReadAll(err).find("no receiver answered"), std::string::npos);

    AnnounceRecord record;
    ReplyDiscovery responder;
    // A default AnnounceRecord is used here, which the listing shows as needing no login code.
    ASSERT_EQ(responder.Start(&record), 0);
    FILE* out2 = std::tmpfile();
    // err is reused but not read again; only the listing on out2 is checked.
    EXPECT_EQ(DiscoverCommand::Run(o, out2, err, nullptr), 0);
    std::string listing = ReadAll(out2);
    EXPECT_EQ(listing.rfind("127.0.0.1", 0), 0u) << listing;
    EXPECT_NE(listing.find("\"Kestrova Receiver\""), std::string::npos) << listing;
    EXPECT_NE(listing.find("no login code"), std::string::npos) << listing;
    // Exactly one newline means one line for the one receiver, even though it answers on several
    // ports.
    EXPECT_EQ(std::count(listing.begin(), listing.end(), '\n'), 1);
    std::fclose(out);
    std::fclose(out2);
    std::fclose(err);
}

}  // namespace
