// The road of one projection through both programs: kestrova-send finds the
// receiver, logs in, is granted the screen, streams its test pattern over the
// image connection, stops, and the receiver shows standby again. What is on
// the screen is read back from the receiver's snapshot.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <cstdio>
#include <opencv2/imgcodecs.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/UdpProbe.h"

namespace {

using Clock = std::chrono::steady_clock;

// Returns "" for an unset variable, so callers test for emptiness rather than for null.
std::string Env(const char* name) {
    const char* p = std::getenv(name);
    return p ? p : "";
}

// One child process with its standard output and error in one file.
class Child {
public:
    // The constructor forks the child at once; if fork fails, m_pid stays -1 and the destructor
    // does nothing.
    Child(const std::string& path, std::vector<std::string> args, const std::string& outFile) : m_out(outFile) {
        m_pid = fork();
        if (m_pid == 0) {
            int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
            // In the child, descriptors 1 and 2 both point at one file, so stdout and stderr
            // interleave in the order they were written.
            dup2(out, 1);
            dup2(out, 2);
            std::vector<char*> argv;
            // execv takes non-const char*, so the path is copied into a mutable string and the
            // by-value args provide writable buffers; the array ends with the nullptr that execv
            // requires.
            std::string p = path;
            argv.push_back(p.data());
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(p.c_str(), argv.data());
            // Reached only when execv returns; exit code 127 reports the failed exec.
            _exit(127);
        }
    }
    // A child that was never waited for is killed and reaped here, so no zombie or stray program
    // outlives the test.
    ~Child() {
        if (m_pid > 0 && !m_reaped) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }
    // Exit code, or -1 when it did not end within timeoutMs.
    int Wait(int timeoutMs) {
        auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (Clock::now() < end) {
            int status = 0;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_reaped = true;
                // A death by signal is reported as 128 plus the signal number, e.g. SIGKILL (9)
                // gives 137, which the killed-sender test compares against.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }
    void Signal(int sig) { kill(m_pid, sig); }
    std::string Output() const {
        std::ifstream f(m_out);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }

private:
    std::string m_out;
    pid_t m_pid = -1;
    // Set once Wait has collected the exit status, so the destructor neither kills nor waits a
    // second time.
    bool m_reaped = false;
};

class ProjectionRoad : public ::testing::Test {
protected:
    void SetUp() override {
        if (Env("KESTROVA_RECEIVER").empty() || Env("KESTROVA_SEND").empty())
            GTEST_SKIP() << "KESTROVA_RECEIVER or KESTROVA_SEND not set";
        char dir[] = "/tmp/kv-road-XXXXXX";
        // The name that mkdtemp writes into the local array is copied into m_dir, which every
        // output file, the snapshot path and TearDown use.
        m_dir = mkdtemp(dir);
    }
    void TearDown() override {
        // Removes the whole temporary directory, outputs and snapshot included; it is skipped when
        // SetUp skipped before creating it.
        if (!m_dir.empty()) std::system(("rm -rf " + m_dir).c_str());
    }
    // Asks the receiver for a snapshot and reads it back (empty on failure).
    // Starts the receiver and waits until it answers discovery.
    std::unique_ptr<Child> StartReceiver() {
        // Uses the same arguments as the first test, so SIGUSR1 makes the receiver write frame.png
        // into this test's directory.
        auto receiver = std::make_unique<Child>(
            Env("KESTROVA_RECEIVER"), std::vector<std::string>{"--headless", "--log", "--snapshot", m_dir + "/frame.png"},
            m_dir + "/receiver.out");
        bool serving = false;
        for (auto end = Clock::now() + std::chrono::seconds(20); !serving && Clock::now() < end;)
            serving = udpprobe::Ask(1047, "WPPS", 200).size() == 128;
        // EXPECT rather than ASSERT, because gtest's ASSERT cannot be used in a function that
        // returns a value; callers check HasFailure() afterwards.
        EXPECT_TRUE(serving) << receiver->Output();
        return receiver;
    }
    // Starts kestrova-send projecting its test pattern in colour rgb to the split area.
    std::unique_ptr<Child> StartSender(const std::string& name, uint32_t rgb, const std::string& split = "0x80",
                                       const std::string& duration = "60") {
        char color[8];
        // "%06X" writes six upper-case hex digits plus the terminator into the 8-byte buffer, e.g.
        // 0xC02020 becomes "C02020".
        std::snprintf(color, sizeof color, "%06X", rgb);
        // With the default 60 s duration, the sender keeps running until the test stops it.
        return std::make_unique<Child>(Env("KESTROVA_SEND"),
                                       std::vector<std::string>{"project", "127.0.0.1", "--test-pattern", "--color",
                                                                color, "--split", split, "--fps", "10", "--duration",
                                                                duration},
                                       m_dir + "/" + name + ".out");
    }
    // Polls snapshots until pred holds for one of them (false after timeoutMs).
    template <class Pred>
    bool SnapshotUntil(Child& receiver, Pred pred, int timeoutMs = 20000) {
        // Snapshot itself can wait about 5 s, so one pass of this loop can overrun timeoutMs by
        // that much.
        for (auto end = Clock::now() + std::chrono::milliseconds(timeoutMs); Clock::now() < end;) {
            cv::Mat m = Snapshot(receiver);
            if (!m.empty() && pred(m)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    cv::Mat Snapshot(Child& receiver) {
        const std::string path = m_dir + "/frame.png";
        // Removing the old file first ensures that any picture read below was written after this
        // signal, not left over from an earlier one.
        std::remove(path.c_str());
        // SIGUSR1 asks the receiver to write its screen to the --snapshot path.
        receiver.Signal(SIGUSR1);
        // Up to 200 tries of 25 ms, about 5 s in all; an absent or unreadable file gives an empty
        // Mat and the loop tries again.
        for (int i = 0; i < 200; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
            cv::Mat m = cv::imread(path, cv::IMREAD_COLOR);
            if (!m.empty()) return m;
        }
        return cv::Mat();
    }
    std::string m_dir;
};

// Whether the pixel at (x, y) is near the colour RRGGBB (the picture is in BGR order).
bool PixelIs(const cv::Mat& m, int x, int y, uint32_t rgb) {
    // at() takes (row, column), so y comes first; Vec3b holds blue, green and red in the order
    // imread gives them.
    const cv::Vec3b px = m.at<cv::Vec3b>(y, x);
    // Each channel must be within 23 of its target; e.g. for 0x2060C0, blue must lie between 169
    // and 215 around 0xC0 = 192.
    return std::abs(px[0] - int(rgb & 0xFF)) < 24 && std::abs(px[1] - int((rgb >> 8) & 0xFF)) < 24 &&
           std::abs(px[2] - int((rgb >> 16) & 0xFF)) < 24;
}

// Whether the picture's centre has the test pattern's background colour 2060C0.
bool CentreIsPattern(const cv::Mat& m) { return PixelIs(m, m.cols / 2, m.rows / 2, 0x2060C0); }

TEST_F(ProjectionRoad, DiscoveryLoginGrantImageStopStandby) {
    Child receiver(Env("KESTROVA_RECEIVER"), {"--headless", "--log", "--snapshot", m_dir + "/frame.png"},
                   m_dir + "/receiver.out");
    bool serving = false;
    // Inline copy of the readiness wait, here with a 10 s budget and a fatal assertion after it.
    for (auto end = Clock::now() + std::chrono::seconds(10); !serving && Clock::now() < end;)
        serving = udpprobe::Ask(1047, "WPPS", 200).size() == 128;
    ASSERT_TRUE(serving) << receiver.Output();

    {
        Child discover(Env("KESTROVA_SEND"), {"discover", "--to", "127.0.0.1", "--timeout", "1"},
                       m_dir + "/discover.out");
        EXPECT_EQ(discover.Wait(10000), 0) << discover.Output();
        EXPECT_NE(discover.Output().find("\"Kestrova Receiver\""), std::string::npos) << discover.Output();
    }
    // The standby picture taken before any sender runs must not show the pattern colour at its
    // centre, or the later check would prove nothing.
    cv::Mat before = Snapshot(receiver);
    ASSERT_FALSE(before.empty()) << receiver.Output();
    EXPECT_FALSE(CentreIsPattern(before));

    Child sender(Env("KESTROVA_SEND"),
                 {"project", "127.0.0.1", "--test-pattern", "--color", "2060C0", "--fps", "10", "--duration", "4"},
                 m_dir + "/send.out");
    // The pattern reaches the screen through the render library.
    bool drawn = false;
    // Only 4 s to see the pattern, because the sender runs with --duration 4; each pass already
    // waits for a fresh snapshot.
    for (auto end = Clock::now() + std::chrono::seconds(4); !drawn && Clock::now() < end;) {
        cv::Mat during = Snapshot(receiver);
        drawn = !during.empty() && CentreIsPattern(during);
    }
    EXPECT_TRUE(drawn) << receiver.Output();
    // The sender ends on its own after its duration and must exit with 0.
    EXPECT_EQ(sender.Wait(15000), 0) << sender.Output();

    // The sender stopped: standby again, the pattern is gone.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cv::Mat after = Snapshot(receiver);
    ASSERT_FALSE(after.empty());
    EXPECT_FALSE(CentreIsPattern(after));

    // SIGTERM must end the receiver with 0 within 5 s; its log is read only after that, once it is
    // complete.
    receiver.Signal(SIGTERM);
    EXPECT_EQ(receiver.Wait(5000), 0);
    const std::string log = receiver.Output();
    // Each line only has to appear somewhere in the receiver log; their order is not checked.
    for (const char* line : {"OnLogin pk:1", "OnStartPlayImage pk:1 0x80", "OnPlayImageStatus pk:1",
                             "OnConnect IB connection", "OnStopPlayImage pk:1", "OnStopStatus pk:1"})
        EXPECT_NE(log.find(line), std::string::npos) << line;
    // Standby once at start and once after the stop.
    size_t standby = 0;
    // Each search restarts one character past the previous match, so every occurrence is counted.
    for (size_t at = log.find("OnStandbyScreen "); at != std::string::npos; at = log.find("OnStandbyScreen ", at + 1))
        ++standby;
    EXPECT_EQ(standby, 2u) << log;
}

// Number of times text occurs in s.
size_t CountOf(const std::string& s, const std::string& text) {
    size_t n = 0;
    // Restarting one past each match counts overlapping occurrences too, e.g. "aa" in "aaa" gives
    // 2.
    for (size_t at = s.find(text); at != std::string::npos; at = s.find(text, at + 1)) ++n;
    return n;
}

// Polls until cond holds (false after timeoutMs).
template <class Cond>
bool PollUntil(Cond cond, int timeoutMs = 20000) {
    for (auto end = Clock::now() + std::chrono::milliseconds(timeoutMs); Clock::now() < end;) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last check after the deadline, so a condition that became true during the final sleep
    // still counts.
    return cond();
}

// The sender prints this once it is projecting; the test reads it from the child's output file.
bool Projecting(const Child& sender) { return sender.Output().find("kestrova-send: projecting") != std::string::npos; }

TEST_F(ProjectionRoad, FourQuartersAtOnceThenStandbyAfterTheLast) {
    auto receiver = StartReceiver();
    ASSERT_FALSE(HasFailure());
    // One distinct colour per quarter, so each quarter's centre identifies its sender.
    const uint32_t colors[4] = {0xC02020, 0x20C020, 0x2020C0, 0xC0C020};
    std::vector<std::unique_ptr<Child>> senders;
    for (int q = 1; q <= 4; ++q) {
        // The split argument is the quarter number 1 to 4 as text.
        senders.push_back(StartSender("quarter" + std::to_string(q), colors[q - 1], std::to_string(q)));
        // One at a time: a grant waits for the image connection of the one before.
        ASSERT_TRUE(PollUntil([&] { return Projecting(*senders.back()); })) << senders.back()->Output();
    }
    // Quarter centres: 1 top left, 2 top right, 3 bottom left, 4 bottom right.
    auto allFour = [&](const cv::Mat& m) {
        const int w = m.cols, h = m.rows;
        // Centres lie at a quarter and three quarters of width and height, e.g. on 1024x768 at
        // (256,192), (768,192), (256,576) and (768,576).
        return PixelIs(m, w / 4, h / 4, colors[0]) && PixelIs(m, 3 * w / 4, h / 4, colors[1]) &&
               PixelIs(m, w / 4, 3 * h / 4, colors[2]) && PixelIs(m, 3 * w / 4, 3 * h / 4, colors[3]);
    };
    EXPECT_TRUE(SnapshotUntil(*receiver, allFour)) << receiver->Output();

    // Counted before the stops, so only standby entries written afterwards can raise the count.
    const size_t standbyBefore = CountOf(receiver->Output(), "OnStandbyScreen");
    for (auto& s : senders) {
        // Senders are stopped one at a time; SIGINT reaches each sender's stop handler, and each
        // must exit with 0 within 20 s.
        s->Signal(SIGINT);
        EXPECT_EQ(s->Wait(20000), 0) << s->Output();
    }
    // Every quarter is given up; the standby screen comes back once, after the last.
    auto noneLeft = [&](const cv::Mat& m) {
        const int w = m.cols, h = m.rows;
        return !PixelIs(m, w / 4, h / 4, colors[0]) && !PixelIs(m, 3 * w / 4, h / 4, colors[1]) &&
               !PixelIs(m, w / 4, 3 * h / 4, colors[2]) && !PixelIs(m, 3 * w / 4, 3 * h / 4, colors[3]);
    };
    // The count only has to grow; the picture check below then waits until all four colours are
    // gone.
    EXPECT_TRUE(PollUntil([&] { return CountOf(receiver->Output(), "OnStandbyScreen") > standbyBefore; }))
        << receiver->Output();
    EXPECT_TRUE(SnapshotUntil(*receiver, noneLeft));
    receiver->Signal(SIGTERM);
    EXPECT_EQ(receiver->Wait(10000), 0) << receiver->Output();
}

TEST_F(ProjectionRoad, SecondSenderDisplacesTheFirst) {
    auto receiver = StartReceiver();
    ASSERT_FALSE(HasFailure());
    auto first = StartSender("first", 0xC02020);
    // The centre of the default split must show the first sender's colour before the second sender
    // starts.
    ASSERT_TRUE(SnapshotUntil(*receiver, [](const cv::Mat& m) { return PixelIs(m, m.cols / 2, m.rows / 2, 0xC02020); }))
        << first->Output() << receiver->Output();

    auto second = StartSender("second", 0x20C020);
    // The first sender must end by itself with 0 once the second takes the screen, and must print
    // that the receiver stopped it.
    EXPECT_EQ(first->Wait(20000), 0) << first->Output();
    EXPECT_NE(first->Output().find("stopped by the receiver"), std::string::npos) << first->Output();
    EXPECT_TRUE(SnapshotUntil(*receiver, [](const cv::Mat& m) { return PixelIs(m, m.cols / 2, m.rows / 2, 0x20C020); }))
        << second->Output() << receiver->Output();
    second->Signal(SIGINT);
    EXPECT_EQ(second->Wait(20000), 0) << second->Output();
    receiver->Signal(SIGTERM);
    EXPECT_EQ(receiver->Wait(10000), 0) << receiver->Output();
}

TEST_F(ProjectionRoad, SenderKilledMidStreamThenStandbyAndTheNextProjects) {
    auto receiver = StartReceiver();
    ASSERT_FALSE(HasFailure());
    auto killed = StartSender("killed", 0xC02020);
    ASSERT_TRUE(SnapshotUntil(*receiver, [](const cv::Mat& m) { return PixelIs(m, m.cols / 2, m.rows / 2, 0xC02020); }))
        << killed->Output() << receiver->Output();
    const size_t standbyBefore = CountOf(receiver->Output(), "OnStandbyScreen");
    killed->Signal(SIGKILL);
    // SIGKILL cannot be caught, so the sender runs no stop of its own; Wait reports 128 + 9 = 137.
    EXPECT_EQ(killed->Wait(10000), 128 + SIGKILL);

    EXPECT_TRUE(PollUntil([&] { return CountOf(receiver->Output(), "OnStandbyScreen") > standbyBefore; }))
        << receiver->Output();
    EXPECT_TRUE(SnapshotUntil(*receiver, [](const cv::Mat& m) { return !PixelIs(m, m.cols / 2, m.rows / 2, 0xC02020); }));
    EXPECT_EQ(receiver->Wait(0), -1) << "receiver ended: " << receiver->Output();

    // A three-second duration lets this sender end by itself, which the 30 s wait below expects.
    auto next = StartSender("next", 0x20C020, "0x80", "3");
    EXPECT_TRUE(SnapshotUntil(*receiver, [](const cv::Mat& m) { return PixelIs(m, m.cols / 2, m.rows / 2, 0x20C020); }))
        << next->Output() << receiver->Output();
    EXPECT_EQ(next->Wait(30000), 0) << next->Output();
    receiver->Signal(SIGTERM);
    EXPECT_EQ(receiver->Wait(10000), 0) << receiver->Output();
}

}  // namespace
