/*
 * Drives a ScreenReceiver through its lifecycle against render fakes, a captured log and real
 * loopback sockets: Init or ProtocolInit, UninitDecoder, Uninit and destruction. TestReceiver
 * overrides the three creation points, so a test can make the socket server, the discovery
 * responder or a chosen heap allocation fail, and it records every heap size asked for. The
 * receiver moves between Uninitialised, ProtoInit and Initialised. ProtocolInit brings up the TCP
 * server and UDP discovery, and Init adds the decoder buffers and frame buffer on top. The tests
 * check the state, the error code and detail, the log lines, and what peers see on the ports.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "support/LogCapture.h"
#include "support/RenderFakes.h"
#include "support/TestSockets.h"
#include "support/UdpProbe.h"
#include "receiver/MySocketServer.h"
#include "receiver/ReplyDiscovery.h"
#include "receiver/ScreenReceiver.h"

namespace {

// Compared as a whole vector with GetListeningPorts, so the order counts as well as the contents;
// PortLists shows that 1688 drops out when audio is off or unusable.
const std::vector<uint16_t> kDefaultPorts = {443, 3268, 389, 445, 515, 8080, 1688, 1689};

// A receiver whose creation points can be made to fail and that counts standby calls.
class TestReceiver : public ScreenReceiver {
public:
    // Stops the receiver while this derived object, with its overrides and counters, is still
    // intact.
    ~TestReceiver() override { Uninit(); }
    bool failServer = false, failDiscovery = false;
    int failHeapAt = -1;  // index of the heap allocation that fails
    std::vector<size_t> heapSizes;
    std::atomic<int> standbyCalls{0};
    std::string standbyCode;

    // Counts the call and keeps the code, then calls the base version so its own behaviour is
    // kept.
    void OnStandbyScreen(const std::string& code) override {
        standbyCalls++;
        standbyCode = code;
        ScreenReceiver::OnStandbyScreen(code);
    }

protected:
    // Returning null here makes Init fail with -6527001 and detail m_pSockSvr, as
    // CreationAndMemoryFailures checks.
    std::shared_ptr<MySocketServer> CreateSocketServer() override {
        return failServer ? nullptr : ScreenReceiver::CreateSocketServer();
    }
    std::shared_ptr<ReplyDiscovery> CreateReplyDiscovery() override {
        return failDiscovery ? nullptr : ScreenReceiver::CreateReplyDiscovery();
    }
    std::shared_ptr<uint8_t[]> AllocHeap(size_t bytes) override {
        heapSizes.push_back(bytes);
        // The size is pushed first, so this call's index is size minus one: failHeapAt 0 fails the
        // first allocation (the receive buffer), 1 fails the second (the free decode buffer), and
        // the default -1 never matches.
        if (int(heapSizes.size()) - 1 == failHeapAt) return nullptr;
        return ScreenReceiver::AllocHeap(bytes);
    }
};

class LifecycleTest : public ::testing::Test {
protected:
    // The log is attached, then cleared, so the assertions see only lines from the test's own
    // calls.
    void SetUp() override {
        receiver.SetLog(&log);
        log.Clear();
    }
    // Dereferences the server without a check, so it is only usable after a successful Init or
    // ProtocolInit.
    std::vector<uint16_t> Listening() { return receiver.GetSocketServer()->GetListeningPorts(); }

    // Declared before receiver, so destroyed after it: the receiver's destructor runs Uninit while
    // the fakes and the log still exist.
    RenderFakes fakes;
    LogCapture log;
    AnnounceRecord record;
    TestReceiver receiver;
};

TEST_F(LifecycleTest, InitStartsEverythingWithTheExactBufferSizes) {
    ASSERT_EQ(receiver.Init(&record), 0) << receiver.GetErrorMessage();
    EXPECT_EQ(receiver.GetState(), ScreenReceiver::Initialised);
    EXPECT_EQ(Listening(), kDefaultPorts);
    // The fake has no decoder memory: both buffers come from the heap.
    auto dma = fakes.frameBuf.CallsOf("AllocDecoderDmaBuf");
    ASSERT_EQ(dma.size(), 1u);
    // One DMA request of 3343116 bytes for the receive buffer. It fails, so the heap sizes start
    // with the same 3343116, followed by 3145728 for the free decode buffer.
    EXPECT_EQ(dma[0].args.at(0), 3343116);
    EXPECT_TRUE(log.Contains("Can't allocate memory from decoder DMA.", LOG_INFO));
    EXPECT_EQ(receiver.heapSizes, (std::vector<size_t>{3343116, 3145728}));
    // The slice is a quarter of the receive buffer: 3343116 / 4 = 835779.
    EXPECT_EQ(ScreenReceiver::RecvSliceBytes(receiver.GetRecvBufSize()), 835779u);
    EXPECT_NE(receiver.GetFreeDecBuf(), nullptr);
    // The server reads into the receiver's own receive buffer: both pointers are equal.
    EXPECT_EQ(receiver.GetSocketServer()->GetRecvBuf(), receiver.GetRecvBuf());
    auto init = fakes.frameBuf.CallsOf("Init");
    ASSERT_EQ(init.size(), 1u);
    EXPECT_EQ(init[0].args, (std::vector<int64_t>{16, 20}));
    EXPECT_EQ(receiver.standbyCalls.load(), 1);
    EXPECT_TRUE(log.Contains("Init 0"));
    EXPECT_TRUE(log.Contains("ProtocolInit 0"));
    EXPECT_TRUE(log.Contains("RefreshStandbyScreen"));
    // Discovery answers from the live record.
    EXPECT_EQ(udpprobe::Ask(1047, "WPPS").size(), 128u);
    EXPECT_EQ(receiver.GetAnnounceRecord(), &record);
}

TEST_F(LifecycleTest, DecoderMemoryIsUsedWhenTheLibraryHasIt) {
    fakes.frameBuf.SetDmaBufAvailable(true);
    ASSERT_EQ(receiver.Init(&record), 0);
    EXPECT_FALSE(log.Contains("Can't allocate memory from decoder DMA."));
    // With decoder memory the receive buffer needs no heap, which leaves only the 3145728-byte
    // free decode buffer.
    EXPECT_EQ(receiver.heapSizes, (std::vector<size_t>{3145728}));
}

TEST_F(LifecycleTest, InitTwiceChangesNothing) {
    ASSERT_EQ(receiver.Init(&record), 0);
    auto server = receiver.GetSocketServer();
    log.Clear();
    // A second Init in state Initialised writes only its "Init 2" entry line and keeps the same
    // server and frame buffer.
    EXPECT_EQ(receiver.Init(&record), 0);
    EXPECT_TRUE(log.Contains("Init 2"));
    EXPECT_EQ(log.Size(), 1u) << log.Dump();
    EXPECT_EQ(receiver.GetSocketServer(), server);
    EXPECT_EQ(fakes.frameBuf.Count("Init"), 1u);
}

TEST_F(LifecycleTest, ProtocolInitThenInit) {
    // ProtocolInit alone brings up the network side only: state ProtoInit, no decode buffer and no
    // FrameBuf Init.
    ASSERT_EQ(receiver.ProtocolInit(&record), 0);
    EXPECT_EQ(receiver.GetState(), ScreenReceiver::ProtoInit);
    EXPECT_EQ(receiver.GetFreeDecBuf(), nullptr);
    EXPECT_EQ(fakes.frameBuf.Count("Init"), 0u);
    auto server = receiver.GetSocketServer();
    EXPECT_EQ(receiver.ProtocolInit(&record), 0);  // state 1: nothing happens
    // Init from ProtoInit finishes the decoder side and keeps the server that ProtocolInit
    // created.
    ASSERT_EQ(receiver.Init(&record), 0);
    EXPECT_EQ(receiver.GetState(), ScreenReceiver::Initialised);
    EXPECT_EQ(receiver.GetSocketServer(), server);
    EXPECT_TRUE(log.Contains("ProtocolInit 1"));
}

TEST_F(LifecycleTest, PortLists) {
    struct Case {
        const char* name;
        std::vector<uint16_t> custom;
        bool audioFlag, audioUsable;
        std::vector<uint16_t> expected;
    } cases[] = {
        {"default", {}, true, true, kDefaultPorts},
        {"audio off", {}, false, true, {443, 3268, 389, 445, 515, 8080, 1689}},
        {"audio unusable", {}, true, false, {443, 3268, 389, 445, 515, 8080, 1689}},
        {"custom first", {7001, 7000}, true, true, {7001, 7000, 443, 3268, 389, 445, 515, 8080, 1688, 1689}},
    };
    // Each case builds its own fakes and receiver, so one case's audio usability and port settings
    // don't reach the next.
    for (const Case& c : cases) {
        RenderFakes local(c.audioUsable);
        TestReceiver r;
        r.SetCustomPort(c.custom);
        r.SetAudioEnable(c.audioFlag);
        // BuildPortList and the bound ports must agree. Custom ports come first in the given
        // order, then the defaults, with 1688 left out when audio is switched off or unusable.
        EXPECT_EQ(r.BuildPortList(), c.expected) << c.name;
        ASSERT_EQ(r.ProtocolInit(&record), 0) << c.name;
        EXPECT_EQ(r.GetSocketServer()->GetListeningPorts(), c.expected) << c.name;
    }
}

TEST_F(LifecycleTest, ProtocolInitWritesAnnounceBytes60And76) {
    // The record holds capability '1' and no-login-code 7. Even so, with login type 2 and code
    // 1234, ProtocolInit writes '0' at byte 60 and 0 at byte 76.
    record.SetCapability(AnnounceRecord::kCapMediaPlayback, '1');
    record.SetNoLoginCode(7);
    receiver.SetLoginCode(2, "1234", nullptr);
    ASSERT_EQ(receiver.ProtocolInit(&record), 0);
    EXPECT_EQ(record.GetByte(60), '0');
    EXPECT_EQ(record.GetByte(76), 0);
    // The discovery reply is expected to carry the same values at its offsets 64 and 97.
    std::string answer = udpprobe::Ask(1048, "WPPS");
    ASSERT_EQ(answer.size(), 128u);
    EXPECT_EQ(answer[64], '0');
    EXPECT_EQ(answer[97], 0);
    // After Uninit, ProtocolInit can run again; with login type 0 and no-login-code 0, byte 76
    // becomes 1.
    receiver.Uninit();

    record.SetNoLoginCode(0);
    receiver.SetLoginCode(0, nullptr, nullptr);
    ASSERT_EQ(receiver.ProtocolInit(&record), 0);
    EXPECT_EQ(record.GetByte(76), 1);
}

TEST_F(LifecycleTest, FailingRenderInit) {
    // FrameBuf Init returns -5. Init reports -6527004, keeps -5 in the detail, logs the code as an
    // error, and falls back to Uninitialised with the server released.
    fakes.frameBuf.SetResult("Init", -5);
    EXPECT_EQ(receiver.Init(&record), -6527004);
    EXPECT_EQ(receiver.GetErrorCode(), -6527004);
    EXPECT_EQ(receiver.GetErrorDetail1(), "FrameBuf -5");
    EXPECT_EQ(receiver.GetErrorMessage().rfind("Failed to init object: FrameBuf -5", 0), 0u)
        << receiver.GetErrorMessage();
    EXPECT_TRUE(log.Contains("ErrorCode=-6527004", LOG_ERROR));
    EXPECT_EQ(receiver.GetState(), ScreenReceiver::Uninitialised);
    EXPECT_EQ(receiver.GetSocketServer(), nullptr);
    // The next attempt reuses the buffers and succeeds.
    fakes.frameBuf.SetResult("Init", 0);
    ASSERT_EQ(receiver.Init(&record), 0);
    // Two sizes across both attempts, so the second Init asked the heap for nothing.
    EXPECT_EQ(receiver.heapSizes.size(), 2u);
    EXPECT_EQ(receiver.GetErrorCode(), 0);
}

TEST_F(LifecycleTest, CreationAndMemoryFailures) {
    struct Case {
        const char* name;
        bool failServer, failDiscovery;
        int failHeapAt;
        int32_t code;
        const char* detail;
    } cases[] = {
        {"server", true, false, -1, -6527001, "m_pSockSvr"},
        {"discovery", false, true, -1, -6527001, "m_pReplyDiscovery"},
        {"receive buffer", false, false, 0, -6527001, "pRecvBuf"},
        {"free decode buffer", false, false, 1, -6527001, "m_FreeDecBuf"},
    };
    // Fresh receiver per case. Every failure returns -6527001 with the name of the member that
    // could not be created as detail, and leaves the state Uninitialised.
    for (const Case& c : cases) {
        TestReceiver r;
        r.failServer = c.failServer;
        r.failDiscovery = c.failDiscovery;
        r.failHeapAt = c.failHeapAt;
        EXPECT_EQ(r.Init(&record), c.code) << c.name;
        EXPECT_EQ(r.GetErrorDetail1(), c.detail) << c.name;
        EXPECT_EQ(r.GetState(), ScreenReceiver::Uninitialised) << c.name;
    }
}

TEST_F(LifecycleTest, NoListeningPortFailsWithTheServersCode) {
    std::vector<testsock::Listener> taken;
    // Listeners hold all eight default ports, so no bind by the server can succeed.
    for (uint16_t p : kDefaultPorts) taken.push_back(testsock::Listen(p));
    // Init passes on the server's own code, -6528701.
    EXPECT_EQ(receiver.Init(&record), -6528701);
    EXPECT_NE(receiver.GetErrorMessage().find("No server socket can be bound successfully."), std::string::npos);
    EXPECT_EQ(receiver.GetState(), ScreenReceiver::Uninitialised);
    // Freed ports: the kept server is reused and the next attempt succeeds.
    taken.clear();
    // Unlike the FrameBuf failure, the server object survives this one, and the next Init reuses
    // it.
    auto server = receiver.GetSocketServer();
    ASSERT_EQ(receiver.Init(&record), 0);
    EXPECT_EQ(receiver.GetSocketServer(), server);
}

TEST_F(LifecycleTest, UninitDecoderInStateOneTouchesNothing) {
    ASSERT_EQ(receiver.ProtocolInit(&record), 0);
    fakes.frameBuf.ClearCalls();
    // In ProtoInit there is no decoder side to stop: the call returns 0, keeps the state and makes
    // no FrameBuf call.
    EXPECT_EQ(receiver.UninitDecoder(), 0);
    EXPECT_EQ(receiver.GetState(), ScreenReceiver::ProtoInit);
    EXPECT_TRUE(fakes.frameBuf.Calls().empty());
}

TEST_F(LifecycleTest, UninitDecoderFromStateTwo) {
    ASSERT_EQ(receiver.Init(&record), 0);
    fakes.frameBuf.ClearCalls();
    EXPECT_EQ(receiver.UninitDecoder(), 0);
    EXPECT_EQ(receiver.GetState(), ScreenReceiver::ProtoInit);
    EXPECT_EQ(receiver.GetFreeDecBuf(), nullptr);
    EXPECT_EQ(receiver.GetRecvBuf(), nullptr);
    EXPECT_EQ(receiver.GetSocketServer()->GetRecvBuf(), nullptr);
    // From Initialised, exactly two FrameBuf calls are made, ClearScreen with 0x80 and then
    // Uninit. The audio stops once and both buffers are freed, in the server as well, which leaves
    // state ProtoInit.
    auto calls = fakes.frameBuf.Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].name, "ClearScreen");
    EXPECT_EQ(calls[0].args, (std::vector<int64_t>{0x80}));
    EXPECT_EQ(calls[1].name, "Uninit");
    EXPECT_EQ(fakes.audio->Count("Stop"), 1u);
    // The protocol side still answers.
    EXPECT_EQ(udpprobe::Ask(1049, "WPPS").size(), 128u);
    // And Init completes the decoder side again.
    ASSERT_EQ(receiver.Init(&record), 0);
    EXPECT_EQ(receiver.GetState(), ScreenReceiver::Initialised);
}

TEST_F(LifecycleTest, UninitStopsEverything) {
    ASSERT_EQ(receiver.Init(&record), 0);
    // Starts the conference-control tick so that Uninit has a nonzero tick to clear.
    receiver.RefreshConfCtrlTimer();
    log.Clear();
    receiver.Uninit();
    EXPECT_EQ(receiver.GetState(), ScreenReceiver::Uninitialised);
    EXPECT_EQ(receiver.GetSocketServer(), nullptr);
    EXPECT_EQ(receiver.GetConfCtrlTick(), 0u);
    // After Uninit, TCP 443 refuses connections and UDP 1047 stays silent for the 300 ms wait.
    EXPECT_FALSE(testsock::Connect(443).Valid());
    EXPECT_EQ(udpprobe::Ask(1047, "WPPS", 300), "");
    EXPECT_EQ(fakes.frameBuf.Count("Uninit"), 1u);
    for (const char* line : {"Uninit 2", "QuitConfCtrl", "Stop 0 0", "UninitDecoder 2"})
        EXPECT_TRUE(log.Contains(line)) << line << "\n" << log.Dump();
    EXPECT_LT(log.IndexOf("Stop 0 0"), log.IndexOf("UninitDecoder 2"));
    // Start again after a full stop.
    ASSERT_EQ(receiver.Init(&record), 0);
    EXPECT_EQ(udpprobe::Ask(1047, "WPPS").size(), 128u);
}

TEST_F(LifecycleTest, RandomLoginCodeIsDrawnAtInitAndShownOnStandby) {
    receiver.SetLoginCode(1, nullptr, nullptr);
    ASSERT_EQ(receiver.Init(&record), 0);
    // Login type 1 draws a four-character code at Init, passes it to OnStandbyScreen and sets the
    // record's no-login-code to 0; the code itself never appears in the log.
    std::string code = receiver.GetLoginCode();
    EXPECT_EQ(code.size(), 4u);
    EXPECT_EQ(receiver.standbyCode, code);
    EXPECT_EQ(record.GetNoLoginCode(), 0);
    EXPECT_FALSE(log.Contains(code)) << log.Dump();
}

TEST(LifecycleDestruction, DestructorStopsAndLogsTheEnd) {
    RenderFakes fakes;
    LogCapture log;
    AnnounceRecord record;
    {
        // A plain ScreenReceiver: its own destructor must run Uninit and write the end marker as
        // the last log line.
        ScreenReceiver receiver;
        receiver.SetLog(&log);
        ASSERT_EQ(receiver.Init(&record), 0);
    }
    EXPECT_TRUE(log.Contains("Uninit 2"));
    EXPECT_EQ(log.Texts().back().rfind("======== End ScreenReceiver Log ========", 0), 0u);
    EXPECT_FALSE(testsock::Connect(443).Valid());
}

// After the log port switched the receiver to the server's context, dropping
// the server at Uninit must not leave the receiver writing through a freed one.
TEST(LifecycleDestruction, LogContextOfTheServerOutlivesIt) {
    RenderFakes fakes;
    AnnounceRecord record;
    ScreenReceiver receiver;
    ASSERT_EQ(receiver.Init(&record), 0);
    receiver.GetSocketServer()->EnableConsoleLog();
    receiver.Uninit();
    receiver.SetAliveTimeout(9);  // writes a line through the kept context
    // The test passes when the SetAliveTimeout line is written without a crash; there is nothing
    // else to assert.
    SUCCEED();
}

}  // namespace
