/*
 * Integration tests for the receiver's socket servers, run on fixed loopback ports.
 * RecordingServer wraps SocketServer: each accepted connection's port is recorded under a mutex
 * and the socket is closed at once. One chosen port can also hold the thread calling OnConnect
 * until the test opens a gate. The tests check which ports listen, which fail to bind, the order
 * in which pending connections are handed out, and that a second Start releases the first set of
 * ports. The MySocketServer tests pair it with a ScreenReceiver subclass to check port classes,
 * sockets handed to the application, command connections and the log port.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/LogCapture.h"
#include "support/RenderFakes.h"
#include "support/TestSockets.h"
#include "receiver/MySocketServer.h"
#include "receiver/ScreenReceiver.h"

namespace {

// True when the peer closed the connection within timeoutMs.
bool PeerClosed(int fd, int timeoutMs = 3000) {
    // Waits for readability and returns false on timeout or poll error. A recv of 0 bytes is an
    // orderly close, while received data or a recv error count as not closed.
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) != 1) return false;
    char c;
    return recv(fd, &c, 1, 0) == 0;
}

// Records every connection; the first one on `gatePort` waits until opened.
class RecordingServer : public SocketServer {
public:
    // The socket number is stored after OnConnect has closed it, so it only identifies the
    // connection and is not a usable descriptor.
    struct Conn {
        int socket;
        uint16_t port;
    };
    // The gate wait runs on the thread that called OnConnect, so connections on other ports stay
    // pending until the gate opens. Closing before recording lets the client see EOF, and the push
    // and notify happen under m so WaitFor cannot miss the wakeup.
    void OnConnect(int socket, uint16_t port) override {
        SocketServer::OnConnect(socket, port);
        // Once gateOpen is true the predicate holds, so later connections on gatePort pass
        // straight through.
        if (port == gatePort) {
            std::unique_lock<std::mutex> g(m);
            cv.wait(g, [this] { return gateOpen; });
        }
        close(socket);
        std::lock_guard<std::mutex> g(m);
        conns.push_back({socket, port});
        cv.notify_all();
    }
    // TearDown also calls this so that Stop, which joins the accept thread, never waits on an
    // OnConnect still blocked at the gate.
    void OpenGate() {
        std::lock_guard<std::mutex> g(m);
        gateOpen = true;
        cv.notify_all();
    }
    // Returns false if fewer than n connections were recorded within 5 seconds.
    bool WaitFor(size_t n) {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, std::chrono::seconds(5), [&] { return conns.size() >= n; });
    }
    // Copies under the lock because the accept thread may still be appending.
    std::vector<uint16_t> Ports() {
        std::lock_guard<std::mutex> g(m);
        std::vector<uint16_t> out;
        for (auto& c : conns) out.push_back(c.port);
        return out;
    }

    uint16_t gatePort = 0;
    std::mutex m;
    std::condition_variable cv;
    bool gateOpen = false;
    std::vector<Conn> conns;
};

class SocketServerTest : public ::testing::Test {
protected:
    void SetUp() override { server.SetLog(&log); }
    void TearDown() override {
        server.OpenGate();
        server.Stop();
    }
    LogCapture log;
    RecordingServer server;
};

// Each wait comes before the next connect, so the recorded order 5002, 5001 is arrival order and
// not port-list order.
TEST_F(SocketServerTest, AcceptsOnEveryPortAndLogs) {
    ASSERT_EQ(server.Start({5001, 5002}), 0);
    EXPECT_EQ(server.GetListeningPorts(), (std::vector<uint16_t>{5001, 5002}));
    testsock::Fd a = testsock::Connect(5002);
    ASSERT_TRUE(a.Valid());
    ASSERT_TRUE(server.WaitFor(1));
    testsock::Fd b = testsock::Connect(5001);
    ASSERT_TRUE(server.WaitFor(2));
    EXPECT_EQ(server.Ports(), (std::vector<uint16_t>{5002, 5001}));
    EXPECT_TRUE(log.Contains("usPortNum=5002", LOG_INFO)) << log.Dump();
    EXPECT_TRUE(log.Contains("OnConnect sockfd=", LOG_INFO));
}

// The test's own listener holds 5011, so bind fails there. Start still returns 0 because other
// ports bound, and the failure appears in the warn log and GetFailedPorts.
TEST_F(SocketServerTest, PortThatCannotBindIsSkipped) {
    testsock::Listener taken = testsock::Listen(5011);
    ASSERT_TRUE(taken.fd.Valid());
    ASSERT_EQ(server.Start({5010, 5011, 5012}), 0);
    EXPECT_EQ(server.GetListeningPorts(), (std::vector<uint16_t>{5010, 5012}));
    EXPECT_TRUE(log.Contains("Start bind port 5011 error: 98", LOG_WARN)) << log.Dump();
    ASSERT_EQ(server.GetFailedPorts().size(), 1u);
    EXPECT_EQ(server.GetFailedPorts()[0].first, 5011);
    testsock::Fd c = testsock::Connect(5012);
    EXPECT_TRUE(server.WaitFor(1));
}

// Both ports are held by test listeners, so no port binds. Start then returns this specific code,
// the server does not run and the error message says so.
TEST_F(SocketServerTest, NothingListensGivesNoServerSocket) {
    testsock::Listener a = testsock::Listen(5020), b = testsock::Listen(5021);
    EXPECT_EQ(server.Start({5020, 5021}), -6528701);
    EXPECT_FALSE(server.IsRunning());
    EXPECT_TRUE(server.GetListeningPorts().empty());
    EXPECT_NE(server.GetErrorMessage().find("No server socket can be bound successfully."), std::string::npos);
}

// The sleep lets the gate connection on 5030 be accepted first. 5032 connects before 5031, yet the
// expected record is 5030, 5031, 5032: connections pending together are served in port-list order,
// not arrival order.
TEST_F(SocketServerTest, TwoConnectionsInOneRoundInPortListOrder) {
    server.gatePort = 5030;
    ASSERT_EQ(server.Start({5030, 5031, 5032}), 0);
    testsock::Fd gate = testsock::Connect(5030);
    // The accept thread now waits in OnConnect of the gate connection; both
    // later connections arrive during that wait, the later port first.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    testsock::Fd late = testsock::Connect(5032);
    testsock::Fd early = testsock::Connect(5031);
    server.OpenGate();
    ASSERT_TRUE(server.WaitFor(3));
    EXPECT_EQ(server.Ports(), (std::vector<uint16_t>{5030, 5031, 5032}));
}

// No warning containing "error" may be logged. 5040 must refuse connections after the restart, and
// 5041 must refuse them after Stop.
TEST_F(SocketServerTest, StartTwiceClosesTheFirstSet) {
    ASSERT_EQ(server.Start({5040, 5041}), 0);
    ASSERT_EQ(server.Start({5041, 5042}), 0);  // 5041 could not bind if the first set stayed open
    EXPECT_FALSE(log.Contains("error", LOG_WARN)) << log.Dump();
    EXPECT_FALSE(testsock::Connect(5040).Valid());
    testsock::Fd c = testsock::Connect(5042);
    EXPECT_TRUE(c.Valid());
    EXPECT_TRUE(server.WaitFor(1));
    server.Stop();
    EXPECT_FALSE(testsock::Connect(5041).Valid());
}

// The receiver's server: log port, custom port, and ports not served yet.
class CustomReceiver : public ScreenReceiver {
public:
    // Calls Uninit here so the receiver is shut down while this subclass's members still exist.
    ~CustomReceiver() override { Uninit(); }
    // Stores the socket without closing it; the test later writes through it and closes it itself.
    void OnCustomConnect(int socket, uint16_t port) override {
        std::lock_guard<std::mutex> g(m);
        customPort = port;
        customSocket = socket;
        cv.notify_all();
    }
    std::mutex m;
    std::condition_variable cv;
    int customSocket = -1;
    uint16_t customPort = 0;
};

TEST(MySocketServer, ClassifiesPorts) {
    using P = MySocketServer::PortClass;
    // Each port listed here maps to exactly the class checked, and 7000 falls into Custom.
    for (uint16_t p : {443, 3268, 389}) EXPECT_EQ(MySocketServer::ClassifyPort(p), P::Command);
    for (uint16_t p : {445, 515, 8080}) EXPECT_EQ(MySocketServer::ClassifyPort(p), P::Image);
    EXPECT_EQ(MySocketServer::ClassifyPort(1688), P::Audio);
    EXPECT_EQ(MySocketServer::ClassifyPort(1689), P::Log);
    EXPECT_EQ(MySocketServer::ClassifyPort(7000), P::Custom);
}

TEST(MySocketServer, CustomLogAndCommandPorts) {
    RenderFakes fakes;
    LogCapture log;  // outlives the receiver, which logs until its end
    CustomReceiver receiver;
    receiver.SetLog(&log);
    MySocketServer server(&receiver);
    server.SetLog(&log);
    ASSERT_EQ(server.Start({7000, 443, 1689}), 0);

    // Custom port: the application gets the socket and owns it.
    testsock::Fd custom = testsock::Connect(7000);
    {
        std::unique_lock<std::mutex> g(receiver.m);
        // Waits up to 5 seconds; customPort stays 0 until OnCustomConnect runs.
        ASSERT_TRUE(receiver.cv.wait_for(g, std::chrono::seconds(5), [&] { return receiver.customPort != 0; }));
    }
    EXPECT_EQ(receiver.customPort, 7000);
    // Writing "hi" through the handed socket and reading it on the client end shows that the
    // application received the live connection.
    ASSERT_TRUE(testsock::WriteAll(receiver.customSocket, "hi"));
    EXPECT_EQ(testsock::ReadExactly(custom.Get(), 2), "hi");
    close(receiver.customSocket);

    // A command port becomes a command connection in the sender table.
    testsock::Fd command = testsock::Connect(443);
    // The command connection is only observable through the log line and the sender count.
    EXPECT_TRUE(log.WaitFor("OnConnect command connection sock:"));
    EXPECT_EQ(server.GetSenderCount(), 1u);

    // Log port: closed at once, and the receiver now logs through the server's context.
    testsock::Fd logPort = testsock::Connect(1689);
    // The server closes log-port connections at once, so the client sees EOF.
    EXPECT_TRUE(PeerClosed(logPort.Get()));
    server.Stop();  // joins the accept thread that switched the log
    // After the log-port connection, the receiver logs through the server's own context, and that
    // context accepts debug messages.
    EXPECT_EQ(receiver.GetLog(), server.GetOwnLogContext().get());
    EXPECT_TRUE(server.GetOwnLogContext()->Wants(LOG_DEBUG));
    // The server is destroyed before the receiver, whose Uninit may still log, so the receiver is
    // pointed back at the test's LogCapture first.
    receiver.SetLog(&log);
}

}  // namespace
