// The connection engine over real loopback sockets with a scripted peer.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "WPPClient/ProtocolBase.h"
#include "common/ErrorCodes.h"
#include "common/MessagePump.h"
#include "support/LogCapture.h"
#include "support/TestSockets.h"

namespace {

using Bytes = ProtocolBase::Bytes;
using namespace std::chrono_literals;

// The length argument keeps the two NUL bytes, which a plain C string would cut off.
const std::string kPrefix("wppcmd\0\0", 8);

// A frame is the 8-byte prefix, one code byte, then any payload.
std::string Frame(uint8_t code, const std::string& payload = "") { return kPrefix + char(code) + payload; }

template <class Pred>
bool WaitUntil(Pred pred, int ms = 3000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(2ms);
    }
    return pred();
}

// An engine with a few codes: 0x80 (no payload, result from `result`),
// 0x84 (4 payload bytes, recorded), answer reader 0x87 (1 byte).
class TestEngine : public ProtocolBase {
public:
    // 0x80 has only a handler, so its payload is empty. 0x84 has a reader that fills 4 bytes
    // before its handler runs. 0x87 has only a reader, so it is usable as an answer code but not
    // as an event.
    TestEngine() {
        SetCmdPrefix(reinterpret_cast<const uint8_t*>(kPrefix.data()), 8);
        SetCustCmdPrefix("wppalive");
        SetHandler(0x80, &TestEngine::HandleResult);
        SetReader(0x84, &TestEngine::Read4);
        SetHandler(0x84, &TestEngine::HandleRecord);
        SetReader(0x87, &TestEngine::ReadAnswer);
    }
    // The engine is shut down here, while the derived members are still alive. Its network thread
    // calls handlers that lock m_mutex and touch the vectors below.
    ~TestEngine() override { ShutdownEngine(); }

    // The result handed back by the 0x80 handler defaults to 5, and tests expect exactly that
    // value in RetVals.
    std::atomic<int32_t> result{5};
    std::atomic<int> handshake{0};
    std::atomic<bool> alive{true};
    std::atomic<int> closes{0};
    std::atomic<int> answer{-1};

    struct Call {
        uint8_t code;
        Bytes payload;
        int32_t ret;
    };
    std::vector<Call> Calls() {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_calls;
    }
    std::vector<std::string> Customs() {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_customs;
    }
    std::vector<std::pair<uint8_t, int32_t>> RetVals() {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_retvals;
    }

protected:
    int32_t HandleResult(const Bytes& p) {
        std::lock_guard<std::mutex> g(m_mutex);
        m_calls.push_back({0x80, p, result});
        return result;
    }
    int32_t HandleRecord(const Bytes& p) {
        std::lock_guard<std::mutex> g(m_mutex);
        m_calls.push_back({0x84, p, 1});
        return 1;
    }
    // Reads exactly 4 payload bytes and returns RecvPayload's count; a short or failed read is
    // passed back as it is.
    int Read4(Bytes& p) {
        p.assign(4, 0);
        return RecvPayload(p.data(), 4);
    }
    int ReadAnswer(Bytes&) {
        uint8_t b = 0;
        int n = RecvPayload(&b, 1);
        answer = b;
        return n;
    }
    // After the "wppalive" prefix, takes a 4-byte keyword and records however many bytes actually
    // arrived.
    int OnCustCommand() override {
        char kw[4] = {};
        int n = RecvPayload(kw, 4);
        if (n > 0) {
            std::lock_guard<std::mutex> g(m_mutex);
            m_customs.emplace_back(kw, static_cast<size_t>(n));
        }
        return n;
    }
    void HandleRetVal(uint8_t code, int32_t r) override {
        std::lock_guard<std::mutex> g(m_mutex);
        m_retvals.emplace_back(code, r);
    }
    void OnConnectClose() override {
        ++closes;
        ProtocolBase::OnConnectClose();
    }
    // Returns the configured value: 0 lets the connection proceed, and -1 makes OpenConnect fail
    // with kHandshakeFailed.
    int OnConnectHandshake(int) override { return handshake; }
    // When this returns false, the engine drops the peer without setting an error code.
    bool IsPeerAlive() override { return alive; }

private:
    std::mutex m_mutex;
    std::vector<Call> m_calls;
    std::vector<std::string> m_customs;
    std::vector<std::pair<uint8_t, int32_t>> m_retvals;
};

class ProtocolBaseTest : public ::testing::Test {
protected:
    void SetUp() override {
        engine.SetLog(&log);
        // The engine gets the server end of the pair, and Release hands over ownership of the
        // descriptor. The test keeps the client end as the peer.
        auto pair = testsock::MakeTcpPair();
        peer = std::move(pair.client);
        ASSERT_EQ(engine.InitSocket(pair.server.Release(), false), 0);
    }
    void Send(const std::string& bytes) { ASSERT_TRUE(testsock::WriteAll(peer.Get(), bytes)); }

    LogCapture log;
    TestEngine engine;
    testsock::Fd peer;
};

TEST_F(ProtocolBaseTest, GarbageBeforeCommandIsSkippedBytewise) {
    // Each of "xyz" fails the prefix match on its own and is logged separately as 0x78, 0x79 and
    // 0x7A.
    Send("xyz" + Frame(0x80));
    ASSERT_TRUE(WaitUntil([&] { return engine.RetVals().size() == 1; })) << log.Dump();
    EXPECT_EQ(log.Count("NetworkThread unknown prefix data 0x78 sock:", LOG_NOTICE), 1u);
    EXPECT_EQ(log.Count("NetworkThread unknown prefix data 0x79 sock:", LOG_NOTICE), 1u);
    EXPECT_EQ(log.Count("NetworkThread unknown prefix data 0x7A sock:", LOG_NOTICE), 1u);
    EXPECT_EQ(log.Count("NetworkThread unknown prefix data"), 3u);
    EXPECT_TRUE(log.Contains("<== NetworkThread got event 0x80, len=0 sock:", LOG_INFO));
    // The pause gives a wrongly parsed second command time to appear before the count is checked.
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(engine.Calls().size(), 1u);
    EXPECT_EQ(engine.RetVals()[0], std::make_pair(uint8_t(0x80), int32_t(5)));
}

TEST_F(ProtocolBaseTest, CommandSplitIntoSingleBytes) {
    // Sending one byte every 5 ms forces prefix matching and payload reads to span many partial
    // receives.
    std::string f = Frame(0x84, "ABCD");
    for (char c : f) {
        Send(std::string(1, c));
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(WaitUntil([&] { return engine.Calls().size() == 1; })) << log.Dump();
    EXPECT_EQ(engine.Calls()[0].payload, Bytes({'A', 'B', 'C', 'D'}));
    EXPECT_EQ(log.Count("unknown prefix data"), 0u);
}

TEST_F(ProtocolBaseTest, UnknownCodeIsExceptionalAndItsPayloadSkipped) {
    // 0x70 has no reader, so its three payload bytes are not consumed; they fall to the prefix
    // scan, which logs one line each.
    Send(Frame(0x70, "\x01\x02\x03") + Frame(0x80));
    ASSERT_TRUE(WaitUntil([&] { return engine.RetVals().size() == 1; })) << log.Dump();
    EXPECT_TRUE(log.Contains("<== NetworkThread got exceptional event 0x70 sock:", LOG_NOTICE));
    EXPECT_EQ(log.Count("NetworkThread unknown prefix data"), 3u);
    EXPECT_EQ(engine.Calls().size(), 1u);
}

TEST_F(ProtocolBaseTest, CustomPrefixReachesOnCustCommand) {
    // The custom prefix hands control to OnCustCommand, which takes "ROCK"; the following frame is
    // then parsed normally.
    Send("wppaliveROCK" + Frame(0x80));
    ASSERT_TRUE(WaitUntil([&] { return engine.RetVals().size() == 1; })) << log.Dump();
    EXPECT_EQ(engine.Customs(), std::vector<std::string>{"ROCK"});
}

TEST_F(ProtocolBaseTest, CodeZeroWithoutRequestIsReadAsResponse) {
    // Code 0 with no request waiting is logged as a response. It has no handler, so only the 0x80
    // produces a return value.
    Send(Frame(0x00) + Frame(0x80));
    ASSERT_TRUE(WaitUntil([&] { return engine.RetVals().size() == 1; })) << log.Dump();
    EXPECT_TRUE(log.Contains("<== NetworkThread got response 0x00 sock:", LOG_INFO));
    EXPECT_EQ(engine.RetVals().size(), 1u);  // nothing queued for code 0
}

TEST_F(ProtocolBaseTest, RequestAnswered) {
    std::thread peerThread([&] {
        // 10 bytes: 8 prefix, 1 code and 1 payload byte.
        std::string req = testsock::ReadExactly(peer.Get(), 10);
        EXPECT_EQ(req, Frame(0x86, "\x80"));
        testsock::WriteAll(peer.Get(), Frame(0x87, "\x02"));
    });
    // The answer's reader runs on the network thread and stores 2 before RequestCommand returns 0.
    EXPECT_EQ(engine.RequestCommand(0x86, 0x87, "StartPlayImage", Bytes{0x80}, true, 5), 0);
    peerThread.join();
    EXPECT_EQ(engine.answer, 2);
    EXPECT_TRUE(log.Contains("==> RequestCommand Req:0x86 Ans:0x87 StartPlayImage size:1 1 timeout:5 0 sock:"));
    EXPECT_TRUE(log.Contains("<== NetworkThread got response 0x87 sock:"));
    EXPECT_EQ(engine.GetErrorCode(), 0);
}

TEST_F(ProtocolBaseTest, RequestTimesOut) {
    auto start = std::chrono::steady_clock::now();
    // With a timeout of 1 s, the error details carry the command name and the timeout as text.
    EXPECT_EQ(engine.RequestCommand(0x86, 0x87, "StartPlayImage", Bytes{0x80}, false, 1), zverr::kResponseTimeout);
    // The engine counts whole milliseconds, so its second may end up to 1 ms early in real time.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 999ms);
    EXPECT_EQ(engine.GetErrorDetail1(), "StartPlayImage");
    EXPECT_EQ(engine.GetErrorDetail2(), "1");
    EXPECT_NE(engine.GetErrorMessage().find("StartPlayImage command failed to receive response packet within 1 seconds."),
              std::string::npos)
        << engine.GetErrorMessage();
    // The late answer is no longer awaited: 0x87 has no handler here.
    Send(Frame(0x87, "\x01") + Frame(0x80));
    ASSERT_TRUE(WaitUntil([&] { return engine.RetVals().size() == 1; })) << log.Dump();
    EXPECT_TRUE(log.Contains("got exceptional event 0x87"));
    EXPECT_TRUE(log.Contains("unknown prefix data 0x01"));
    EXPECT_EQ(engine.answer, -1);
}

TEST_F(ProtocolBaseTest, RequestWithTimeoutZeroReturnsAtOnce) {
    auto start = std::chrono::steady_clock::now();
    // A timeout of 0 sends the request and returns 0 without waiting; the answer that arrives
    // later is treated as exceptional.
    EXPECT_EQ(engine.RequestCommand(0x86, 0x87, "StartPlayImage", Bytes{0x80}, true, 0), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
    EXPECT_TRUE(log.Contains("StartPlayImage command will not wait for response due to timeout is set to 0 second.",
                             LOG_NOTICE));
    EXPECT_EQ(testsock::ReadExactly(peer.Get(), 10), Frame(0x86, "\x80"));
    Send(Frame(0x87, "\x01"));
    ASSERT_TRUE(log.WaitFor("got exceptional event 0x87")) << log.Dump();
}

TEST_F(ProtocolBaseTest, RequestWithoutAnswerCodeDoesNotWait) {
    auto start = std::chrono::steady_clock::now();
    // An answer code of 0 means nothing is awaited, so even a 10 s timeout returns at once. The
    // frame is 8+1+2 = 11 bytes.
    EXPECT_EQ(engine.RequestCommand(0x74, 0, "NoticeUartDevice", Bytes{1, 'x'}, true, 10), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
    EXPECT_EQ(testsock::ReadExactly(peer.Get(), 11), Frame(0x74, "\x01x"));
}

TEST_F(ProtocolBaseTest, RequestEndedByPeerClosing) {
    // The peer reads the request, then closes. The waiting request ends with kGracefullyClosed and
    // OnConnectClose runs once.
    std::thread closer([&] {
        testsock::ReadExactly(peer.Get(), 10);
        peer.Reset();
    });
    EXPECT_EQ(engine.RequestCommand(0x86, 0x87, "StartPlayImage", Bytes{0x80}, true, 10), zverr::kGracefullyClosed);
    closer.join();
    EXPECT_TRUE(WaitUntil([&] { return !engine.IsConnected(); }));
    EXPECT_EQ(engine.closes, 1);
}

TEST_F(ProtocolBaseTest, SecondRequestWhileOneWaitsIsRefused) {
    std::atomic<int32_t> first{1};
    std::thread t([&] { first = engine.RequestCommand(0x86, 0x87, "StartPlayImage", Bytes{0x80}, true, 3); });
    ASSERT_TRUE(log.WaitFor("Req:0x86"));
    // The log line appears before the wait starts, so a short pause makes sure the first request
    // is really waiting before the second is tried.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(engine.RequestCommand(0x88, 0x89, "StopPlayImage", Bytes{0x80}, true, 3), zverr::kReentry);
    EXPECT_EQ(engine.GetErrorDetail1(), "ProtocolBase::RequestCommand");
    // The answer completes the first request, which returns 0 with answer 7.
    Send(Frame(0x87, "\x07"));
    t.join();
    EXPECT_EQ(first, 0);
    EXPECT_EQ(engine.answer, 7);
}

TEST_F(ProtocolBaseTest, PublicCallsFromThePumpAreRefused) {
    std::vector<int32_t> results;
    // The hook runs on the thread waiting inside RequestCommand. The empty check makes the three
    // public calls happen once, since the hook may fire many times. Each call returns kReentry,
    // and writing the answer then ends the outer request.
    SetThreadPumpHook([&](bool) {
        if (!results.empty()) return;
        results.push_back(engine.RequestCommand(0x88, 0x89, "StopPlayImage", Bytes{0x80}, true, 1));
        results.push_back(engine.InitSocket(-1, false));
        results.push_back(engine.OpenConnect("127.0.0.1", {1}, true, 1));
        testsock::WriteAll(peer.Get(), Frame(0x87, "\x01"));
    });
    EXPECT_EQ(engine.RequestCommand(0x86, 0x87, "StartPlayImage", Bytes{0x80}, true, 3), 0);
    SetThreadPumpHook(nullptr);
    EXPECT_EQ(results, (std::vector<int32_t>{zverr::kReentry, zverr::kReentry, zverr::kReentry}));
    // The refused InitSocket(-1) left the existing connection in place.
    EXPECT_TRUE(engine.IsConnected());
}

TEST_F(ProtocolBaseTest, PeerClosingEndsConnection) {
    peer.Reset();
    ASSERT_TRUE(WaitUntil([&] { return engine.closes == 1 && !engine.IsConnected(); })) << log.Dump();
    EXPECT_EQ(engine.GetErrorCode(), zverr::kGracefullyClosed);
    EXPECT_TRUE(log.Contains("OnConnectClose sock:"));
    EXPECT_TRUE(log.WaitFor("NetworkThread end sock:"));
}

TEST_F(ProtocolBaseTest, DeadPeerIsKickedWithoutError) {
    // Once IsPeerAlive returns false, the engine closes the socket without an error code. The peer
    // then reads end-of-file, so nothing arrives within 200 ms.
    engine.alive = false;
    ASSERT_TRUE(WaitUntil([&] { return !engine.IsConnected(); })) << log.Dump();
    EXPECT_TRUE(log.Contains("Peer is treated as dead. Kick it out. sock:", LOG_NOTICE));
    EXPECT_EQ(engine.GetErrorCode(), 0);
    EXPECT_EQ(engine.closes, 1);
    EXPECT_EQ(testsock::ReadAvailable(peer.Get(), 200), "");  // closed
}

TEST_F(ProtocolBaseTest, InitSocketOnRunningEngineReplacesConnection) {
    auto pair2 = testsock::MakeTcpPair();
    // Replacing the socket closes the old one (recv returns 0) without calling OnConnectClose, so
    // closes stays 0.
    ASSERT_EQ(engine.InitSocket(pair2.server.Release(), false), 0);
    char b;
    EXPECT_EQ(::recv(peer.Get(), &b, 1, 0), 0);  // the old connection was closed
    ASSERT_TRUE(testsock::WriteAll(pair2.client.Get(), Frame(0x80)));
    ASSERT_TRUE(WaitUntil([&] { return engine.RetVals().size() == 1; })) << log.Dump();
    EXPECT_EQ(engine.closes, 0);
}

TEST_F(ProtocolBaseTest, AckAndRawDataFrames) {
    // An acknowledgement is 8+1+2 = 11 bytes. Raw data is 8+4 = 12, because its first byte is
    // itself the code; together 23.
    EXPECT_EQ(engine.AckCommand(0x83, "OnGetStatus", Bytes{1, 2}), 11);
    const uint8_t raw[] = {0xF2, 1, 2, 3};
    EXPECT_EQ(engine.SendCommandData(raw, 4, 0, true), 12);
    EXPECT_EQ(testsock::ReadExactly(peer.Get(), 23), Frame(0x83, "\x01\x02") + Frame(0xF2, "\x01\x02\x03"));
    EXPECT_TRUE(log.Contains("==> AckCommand Ack:0x83 OnGetStatus size:2 sock:"));
    EXPECT_TRUE(log.Contains("==> SendCommandData len:4 sock:"));
}

TEST_F(ProtocolBaseTest, ShortReadTimesOutAtSocketTimeout) {
    TestEngine e;
    e.SetLog(&log);
    // Only 2 of 0x84's 4 payload bytes are sent. Read4 waits out the 1-s socket timeout, the
    // connection drops with -EAGAIN, and the handler never runs.
    e.SetSndRcvTimeout(1);
    auto pair = testsock::MakeTcpPair();
    ASSERT_EQ(e.InitSocket(pair.server.Release(), false), 0);
    ASSERT_TRUE(testsock::WriteAll(pair.client.Get(), Frame(0x84, "AB")));
    ASSERT_TRUE(WaitUntil([&] { return !e.IsConnected(); }, 4000)) << log.Dump();
    EXPECT_EQ(e.GetErrorCode(), -EAGAIN);
    EXPECT_TRUE(e.Calls().empty());
}

// Client side.
class OpenConnectTest : public ::testing::Test {
protected:
    void SetUp() override { engine.SetLog(&log); }
    LogCapture log;
    TestEngine engine;
};

TEST_F(OpenConnectTest, NothingListening) {
    // Every port is tried. The second error detail lists them in order, each followed by a space.
    EXPECT_EQ(engine.OpenConnect("127.0.0.1", {443, 3268, 389}, true, 1), zverr::kNoConnection);
    EXPECT_EQ(engine.GetErrorDetail1(), "127.0.0.1");
    EXPECT_EQ(engine.GetErrorDetail2(), "443 3268 389 ");
    EXPECT_FALSE(engine.IsConnected());
}

TEST_F(OpenConnectTest, EmptyPortList) { EXPECT_EQ(engine.OpenConnect("127.0.0.1", {}, true, 1), zverr::kEmptyPortVector); }

TEST_F(OpenConnectTest, ConnectsToTheListeningPort) {
    auto l = testsock::Listen();
    // Ports are tried in order, and the log names the one that connected.
    ASSERT_EQ(engine.OpenConnect("127.0.0.1", {443, l.port}, false, 3), 0) << engine.GetErrorMessage();
    auto peer = testsock::Accept(l);
    ASSERT_TRUE(peer.Valid());
    EXPECT_TRUE(log.Contains("OpenConnect use port# " + std::to_string(l.port) + " sock:", LOG_INFO));
    ASSERT_TRUE(testsock::WriteAll(peer.Get(), Frame(0x80)));
    ASSERT_TRUE(WaitUntil([&] { return engine.RetVals().size() == 1; })) << log.Dump();
}

TEST_F(OpenConnectTest, RefusedHandshake) {
    auto l = testsock::Listen();
    engine.handshake = -1;
    EXPECT_EQ(engine.OpenConnect("127.0.0.1", {l.port}, true, 1), zverr::kHandshakeFailed);
    EXPECT_FALSE(engine.IsConnected());
}

TEST_F(OpenConnectTest, CancelledFromAnotherThread) {
    std::atomic<int32_t> rc{1};
    std::atomic<int64_t> returnedAt{0};
    std::thread t([&] {
        // The connect wait is 20 s; CloseConnect from another thread must end it early with
        // kNoConnection.
        rc = engine.OpenConnect("127.0.0.1", {443, 389}, true, 20);
        returnedAt = std::chrono::steady_clock::now().time_since_epoch().count();
    });
    std::this_thread::sleep_for(300ms);
    auto cancelAt = std::chrono::steady_clock::now();
    engine.CloseConnect();
    t.join();
    // The return time is kept as a raw tick count in an atomic and turned back into a time_point
    // here.
    auto took = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(returnedAt.load())) - cancelAt;
    // About 30 ms on a quiet machine; the bound only has to tell it from the 20 s wait.
    EXPECT_LT(took, 1000ms);
    EXPECT_EQ(rc, zverr::kNoConnection);
}

}  // namespace
