/*
 * Runs the receiver program as a child process and checks it only from outside: discovery answers
 * on three UDP ports, which TCP ports listen with and without privilege, a clean end on SIGTERM
 * and SIGINT, a PNG snapshot on SIGUSR1, and option handling. Program forks and execs the binary
 * named by KESTROVA_RECEIVER, with stdout and stderr in files of its own temporary directory, and
 * kills and reaps it on destruction. ExpectedReply builds the wanted discovery answer with the
 * receiver's own AnnounceRecord and ReplyDiscovery code, so answers are compared byte for byte.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/TestSockets.h"
#include "support/UdpProbe.h"
#include "receiver/AnnounceRecord.h"
#include "receiver/ReplyDiscovery.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string ReceiverPath() {
    const char* p = std::getenv("KESTROVA_RECEIVER");
    return p ? p : "";
}

// One run of the program with its standard output and error in files.
class Program {
public:
    // A runAs of uid_t(-1) means the child runs as the current user.
    explicit Program(std::vector<std::string> args, uid_t runAs = uid_t(-1)) {
        char dir[] = "/tmp/kv-e2e-XXXXXX";
        m_dir = mkdtemp(dir);
        // Made world-writable so that a child which dropped to another user can still create out
        // and err here.
        chmod(m_dir.c_str(), 0777);
        m_pid = fork();
        if (m_pid == 0) {
            int out = open((m_dir + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
            int err = open((m_dir + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
            dup2(out, 1);
            dup2(err, 2);
            if (runAs != uid_t(-1)) {
                // Exit 125 marks a failed privilege drop, distinct from 127 for a failed exec;
                // groups and gid are changed before uid, since after setuid the process could no
                // longer change them.
                if (setgroups(0, nullptr) != 0 || setgid(runAs) != 0 || setuid(runAs) != 0) _exit(125);
            }
            std::vector<char*> argv;
            std::string path = ReceiverPath();
            argv.push_back(path.data());
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(path.c_str(), argv.data());
            _exit(127);
        }
    }
    // Kills a child that is still running, then removes both files; rmdir succeeds only once the
    // directory is empty.
    ~Program() {
        if (m_pid > 0 && !m_reaped) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        std::remove((m_dir + "/out").c_str());
        std::remove((m_dir + "/err").c_str());
        rmdir(m_dir.c_str());
    }

    // Exit code, or -1 when it did not end within timeoutMs.
    int Wait(int timeoutMs) {
        auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (Clock::now() < end) {
            int status = 0;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_reaped = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return -1;
    }
    void Signal(int sig) { kill(m_pid, sig); }
    std::string Dir() const { return m_dir; }
    std::string Out() const { return Read("/out"); }
    std::string Err() const { return Read("/err"); }

private:
    std::string Read(const char* name) const {
        std::ifstream f(m_dir + name);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    std::string m_dir;
    pid_t m_pid = -1;
    bool m_reaped = false;
};

// Waits until discovery answers on 1047 (the program is up).
bool WaitUntilServing(int timeoutMs = 10000) {
    auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < end) {
        // No sleep between tries, since each Ask already waits up to 200 ms for an answer.
        if (udpprobe::Ask(1047, "WPPS", 200).size() == 128) return true;
    }
    return false;
}

std::string ExpectedReply() {
    AnnounceRecord record;
    // Sets these capability indexes to 0 and names the record; the program's reply must match the
    // result byte for byte.
    for (size_t index : {5, 6, 9, 11, 12, 13}) record.SetCapability(index, 0);
    record.SetName("Kestrova Receiver");
    auto reply = ReplyDiscovery::BuildReply(record);
    // The bytes are kept in a std::string so that EXPECT_EQ can compare them with Ask's answer and
    // print both.
    return std::string(reinterpret_cast<const char*>(reply.data()), reply.size());
}

class ReceiverProgram : public ::testing::Test {
protected:
    void SetUp() override {
        if (ReceiverPath().empty()) GTEST_SKIP() << "KESTROVA_RECEIVER not set";
    }
};

TEST_F(ReceiverProgram, HeadlessAnswersDiscoveryListensAndStopsOnSigterm) {
    Program p({"--headless"});
    ASSERT_TRUE(WaitUntilServing()) << p.Err();
    const std::string expected = ExpectedReply();
    for (uint16_t port : {1047, 1048, 1049}) {
        std::string answer = udpprobe::Ask(port, "WPPS");
        EXPECT_EQ(answer, expected) << port;
    }
    // As root in the namespace every port of the list opens; no audio output, so no 1688.
    for (uint16_t port : {443, 3268, 389, 445, 515, 8080, 1689})
        EXPECT_TRUE(testsock::Connect(port).Valid()) << port;
    // stderr must not contain "could not open", so the program reported no port that failed to
    // open.
    EXPECT_EQ(p.Err().find("could not open"), std::string::npos) << p.Err();

    auto t0 = Clock::now();
    p.Signal(SIGTERM);
    int code = p.Wait(5000);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    EXPECT_EQ(code, 0) << p.Err();
    // Ending must take under 1 s, although Wait allows 5 s.
    EXPECT_LT(ms, 1000);
    // An empty answer shows nothing answers on 1047 once the program has ended.
    EXPECT_EQ(udpprobe::Ask(1047, "WPPS", 200), "");
}

TEST_F(ReceiverProgram, SigintStopsCleanly) {
    Program p({"--headless", "--log"});
    ASSERT_TRUE(WaitUntilServing()) << p.Err();
    p.Signal(SIGINT);
    EXPECT_EQ(p.Wait(5000), 0);
    std::string err = p.Err();
    // With --log, both framing lines must reach stderr even when SIGINT ends the program.
    EXPECT_NE(err.find("======== Begin ScreenReceiver Log ========"), std::string::npos) << err;
    EXPECT_NE(err.find("======== End ScreenReceiver Log ========"), std::string::npos) << err;
}

TEST_F(ReceiverProgram, SnapshotOnSigusr1) {
    char dir[] = "/tmp/kv-snap-XXXXXX";
    std::string path = std::string(mkdtemp(dir)) + "/frame.png";
    Program p({"--headless", "--snapshot", path});
    ASSERT_TRUE(WaitUntilServing()) << p.Err();
    struct stat st {};
    // stat fails for a path that does not exist yet.
    EXPECT_NE(stat(path.c_str(), &st), 0);  // nothing before the signal
    p.Signal(SIGUSR1);
    std::string png;
    // Reads until at least 24 bytes are there: the 8-byte signature, then the IHDR chunk's length,
    // type, width and height, 4 bytes each.
    for (int i = 0; i < 200 && png.size() < 24; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        std::ifstream f(path, std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        png = s.str();
    }
    ASSERT_GE(png.size(), 24u) << p.Err();
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    // IHDR: width and height of the headless display.
    auto be32 = [&](size_t at) {
        // PNG stores integers big-endian; each char is cast to uint8_t first so that a negative
        // char does not sign-extend.
        return (uint32_t(uint8_t(png[at])) << 24) | (uint32_t(uint8_t(png[at + 1])) << 16) |
               (uint32_t(uint8_t(png[at + 2])) << 8) | uint32_t(uint8_t(png[at + 3]));
    };
    EXPECT_EQ(be32(16), 1024u);
    EXPECT_EQ(be32(20), 768u);
    // Still serving after the signal, and still stopping cleanly.
    EXPECT_EQ(udpprobe::Ask(1048, "WPPS").size(), 128u);
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(5000), 0);
    std::remove(path.c_str());
    rmdir(dir);
}

TEST_F(ReceiverProgram, HelpAndBadOptions) {
    {
        Program p({"--help"});
        EXPECT_EQ(p.Wait(5000), 0);
        EXPECT_NE(p.Out().find("--headless"), std::string::npos) << p.Out();
    }
    {
        Program p({"--no-such-option"});
        // An unknown option must end the program with exit code 2 and name the option on stderr.
        EXPECT_EQ(p.Wait(5000), 2);
        EXPECT_NE(p.Err().find("unknown option: --no-such-option"), std::string::npos) << p.Err();
    }
}

TEST_F(ReceiverProgram, WithoutPrivilegeListensOnTheRestAndSaysHowToAllow) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to an unprivileged user";
    // The child runs with 65534 as both its uid and gid.
    Program p({"--headless"}, 65534);
    if (!WaitUntilServing(5000)) {
        int code = p.Wait(2000);
        // 125 comes from a failed privilege drop, 126 and 127 from exec; any of these means this
        // environment cannot run the test, so it is skipped rather than failed.
        if (code == 125 || code == 126 || code == 127) GTEST_SKIP() << "cannot run the program as nobody here";
        FAIL() << "not serving; exit " << code << "\n" << p.Err();
    }
    for (uint16_t port : {3268, 8080, 1689}) EXPECT_TRUE(testsock::Connect(port).Valid()) << port;
    // Binding ports below 1024 needs a capability that an unprivileged user lacks, so these four
    // must refuse, while the three above 1024 still open.
    for (uint16_t port : {443, 389, 445, 515}) EXPECT_FALSE(testsock::Connect(port).Valid()) << port;
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(5000), 0);
    std::string err = p.Err();
    EXPECT_NE(err.find("could not open TCP ports 443, 389, 445 and 515"), std::string::npos) << err;
    EXPECT_NE(err.find("setcap cap_net_bind_service=+ep "), std::string::npos) << err;
    // Said once.
    EXPECT_EQ(err.find("setcap", err.find("setcap") + 1), std::string::npos) << err;
}

}  // namespace
