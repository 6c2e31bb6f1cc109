// The whole `project` command against a receiver made of the receiver's real
// command catalogue and image-block stream, over loopback.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "FakeReceiver.h"
#include "sender/ProjectCommand.h"
#include "sender/SendOptions.h"

namespace {

using namespace std::chrono_literals;

// Flushes first so text still buffered in the stream reaches the file, then rewinds, so the result
// is everything written since the file was opened. The stream is left at its end afterwards.
std::string ReadAll(FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string s;
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    return s;
}

class ProjectCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The stop request is reset through the class rather than an instance, so it is shared by
        // all runs. Clearing it here keeps a RequestStop from an earlier test from ending this
        // test's run at once.
        ProjectCommand::ResetStop();
        // Temporary files take the command's normal and error output, so tests can read the text
        // back with ReadAll.
        out = std::tmpfile();
        err = std::tmpfile();
    }
    void TearDown() override {
        std::fclose(out);
        std::fclose(err);
    }
    // Builds argv as a shell would, pointing the sender at the fake receiver's two loopback ports
    // as user "tester", then appends the test's own flags. The c_str pointers stay valid only
    // while args lives, which covers Parse. EXPECT is used rather than ASSERT because ASSERT
    // cannot return from a function that returns a value.
    SendOptions Options(std::vector<std::string> extra) {
        std::vector<std::string> args{"kestrova-send", "project", "127.0.0.1", "--command-port",
                                      std::to_string(fake.CommandPort()), "--image-port",
                                      std::to_string(fake.ImagePort()), "--user", "tester"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<const char*> argv;
        for (auto& a : args) argv.push_back(a.c_str());
        SendOptions o;
        EXPECT_TRUE(o.Parse(static_cast<int>(argv.size()), argv.data())) << o.Error();
        return o;
    }
    // Runs the command on its own thread.
    std::future<int> Start(const SendOptions& o) {
        // The options are captured by value, so the thread owns its copy. `this` gives access to
        // out and err, so the fixture must outlive the future. A std::async future blocks in its
        // destructor until the run ends.
        return std::async(std::launch::async, [this, o] {
            ProjectCommand p(o, out, err, nullptr);
            return p.Run();
        });
    }
    FakeReceiver fake;
    FILE* out = nullptr;
    FILE* err = nullptr;
};

TEST_F(ProjectCommandTest, StreamsTheFramesThenStops) {
    // The flags show up in the receiver's record: login code 4321 as login:tester/4321, prebuf 200
    // as prebuf:200:0, and split 2 as startack:2 and stop:2. Three frames give exactly three
    // blocks.
    SendOptions o = Options({"--test-pattern", "--frames", "3", "--fps", "0", "--size", "160x90", "--prebuf", "200",
                             "--split", "2", "--login-code", "4321", "--ack"});
    auto run = Start(o);
    // Checking readiness before get() turns a hung run into a failure after 10 s instead of a
    // blocked test.
    ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(run.get(), 0) << ReadAll(err);
    ASSERT_TRUE(fake.ib.WaitBlocks(3)) << ReadAll(err);
    EXPECT_EQ(fake.ImageInitResult(), 0);  // the SenderId carried the key

    auto blocks = fake.ib.Blocks();
    ASSERT_EQ(blocks.size(), 3u);
    tjhandle t = tjInitDecompress();
    for (uint32_t i = 0; i < 3; ++i) {
        const IBInfo& b = blocks[i].info;
        // Serial numbers start at 1 and rise by one per frame. Each frame travels as block 1 of 1.
        // The bounds are inclusive, so a 160x90 frame spans 0..159 by 0..89.
        EXPECT_EQ(b.sn, i + 1);
        EXPECT_EQ(b.codec, 4);
        EXPECT_EQ(b.left, 0);
        EXPECT_EQ(b.top, 0);
        EXPECT_EQ(b.right, 159);
        EXPECT_EQ(b.bottom, 89);
        EXPECT_EQ(b.fsn, 1);
        EXPECT_EQ(b.ftot, 1);
        int w = 0, h = 0, sub, cs;
        // Only the JPEG header is decoded, which is enough to prove that each payload is a JPEG of
        // the frame's size.
        ASSERT_EQ(tjDecompressHeader3(t, reinterpret_cast<const unsigned char*>(blocks[i].payload.data()),
                                      blocks[i].payload.size(), &w, &h, &sub, &cs),
                  0);
        EXPECT_EQ(w, 160);
        EXPECT_EQ(h, 90);
    }
    tjDestroy(t);
    // The calls are compared in order, so any reordering of the session's requests fails here.
    EXPECT_EQ(fake.cmd.Calls(),
              (std::vector<std::string>{"announce", "capability", "login:tester/4321", "prebuf:200:0", "startack:2",
                                        "framebuffer:160x90:24", "stop:2"}));
    const std::string e = ReadAll(err);
    EXPECT_NE(e.find("projecting test pattern 160x90"), std::string::npos) << e;
    EXPECT_NE(e.find("\"Fake Receiver\" (quarter 2)"), std::string::npos) << e;
    EXPECT_NE(e.find("frames 3 "), std::string::npos) << e;
    EXPECT_NE(e.find("kestrova-send: done"), std::string::npos) << e;
}

TEST_F(ProjectCommandTest, TheReceiversStopEndsTheRunNormally) {
    // No --frames is given, so the run goes on until something stops it. Without --split the start
    // request carries 0x80, which the record shows as startack:128.
    auto run = Start(Options({"--test-pattern", "--fps", "50", "--size", "64x64", "--ack", "--quiet"}));
    ASSERT_TRUE(fake.ib.WaitBlocks(2)) << ReadAll(err);
    EXPECT_TRUE(fake.cmd.WaitCall("startack:128"));
    EXPECT_EQ(fake.cmd.StopPlayImage(0x80), 1);  // answered by the sender
    ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(run.get(), 0) << ReadAll(err);
    // It does not ask to stop what the receiver stopped.
    for (const auto& c : fake.cmd.Calls()) EXPECT_NE(c.rfind("stop:", 0), 0u) << c;
}

TEST_F(ProjectCommandTest, InterruptSendsTheStopRequest) {
    auto run = Start(Options({"--test-pattern", "--fps", "30", "--size", "64x64"}));
    ASSERT_TRUE(fake.ib.WaitBlocks(1)) << ReadAll(err);
    // Called from the test thread while Run works on the async thread. This is the same path an
    // interrupt takes.
    ProjectCommand::RequestStop();
    ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(run.get(), 0);
    // Unlike a stop started by the receiver, an interrupt makes the sender send its own stop for
    // 0x80.
    EXPECT_TRUE(fake.cmd.WaitCall("stop:128"));
    EXPECT_NE(ReadAll(err).find("kestrova-send: interrupted"), std::string::npos);
}

TEST_F(ProjectCommandTest, RefusalsEndWithOneLineAndStatusThree) {
    struct Case {
        bool loginOk, grant;
        const char* line;
    } cases[] = {{false, true, "kestrova-send: login refused: Login was rejected for user: tester\n"},
                 {true, false,
                  "kestrova-send: projection refused: Unable to start play image due to device is occupied.\n"}};
    for (const Case& c : cases) {
        // The receiver's answers are set before each case. Each case then runs its own
        // ProjectCommand on the test thread, without async.
        fake.cmd.loginResult = c.loginOk ? 1 : 0;
        fake.cmd.grant = c.grant;
        FILE* e = std::tmpfile();
        ProjectCommand p(Options({"--test-pattern", "--frames", "1"}), out, e, nullptr);
        // A refusal exits with 3, which keeps it apart from the 1 of a failed connection.
        EXPECT_EQ(p.Run(), 3);
        EXPECT_EQ(ReadAll(e), c.line);
        std::fclose(e);
        // No image block may be sent once login or projection is refused.
        EXPECT_TRUE(fake.ib.Blocks().empty());
        std::this_thread::sleep_for(50ms);  // the fake takes the next connection
    }
}

TEST_F(ProjectCommandTest, NoReceiverIsAnErrorLine) {
    SendOptions o = Options({"--test-pattern"});
    o.commandPort = 1;  // nothing listens there
    ProjectCommand p(o, out, err, nullptr);
    EXPECT_EQ(p.Run(), 1);
    const std::string e = ReadAll(err);
    // The expected line ends with a space before the newline, so it is matched exactly.
    EXPECT_EQ(e, "kestrova-send: connect: No TCP connection could be built to IP:127.0.0.1 Port:1 \n");
}

TEST_F(ProjectCommandTest, RemoteInputIsPrinted) {
    auto run = Start(Options({"--test-pattern", "--fps", "20", "--size", "64x64", "--show-input", "--quiet"}));
    ASSERT_TRUE(fake.ib.WaitBlocks(1)) << ReadAll(err);
    // The first byte 0xF2 tags the data as a mouse report. 0x09 sets bit 0, which is printed as
    // left, and byte 4 is the wheel, here 1.
    const uint8_t mouse[8] = {0xF2, 0x09, 0, 0, 0x01, 0, 0, 0};
    // 16 is the 8-byte prefix plus the 8 data bytes; the data's first byte serves as the code.
    ASSERT_EQ(fake.cmd.SendCommandData(mouse, 8, 0, false), 16);
    // Gives the sender time to read and print the report before the stop request arrives.
    std::this_thread::sleep_for(200ms);
    ProjectCommand::RequestStop();
    ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(run.get(), 0);
    EXPECT_EQ(ReadAll(out), "input mouse buttons=left wheel=1\n");
}

}  // namespace
