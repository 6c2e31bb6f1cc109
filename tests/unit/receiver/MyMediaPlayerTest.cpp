// This system's media player: the external program it starts, the only
// process it ends, and the key it presses to pause.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "common/Clock.h"
#include "receiver/MyMediaPlayer.h"
#include "receiver/render/FrameBuf.h"
#include "receiver/render/RecordingFrameBuf.h"

// Declared here so posix_spawnp can hand the test's own environment to the unrelated child.
extern char** environ;

namespace {

// A file that does not exist yet reads as an empty string, which the polling loop relies on while
// the player script has not yet written its .args file.
std::string ReadFile(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Signal 0 only checks that the pid exists, and an unreaped zombie still passes, so a false result
// after Stop means the process was both ended and reaped.
bool Alive(pid_t pid) { return kill(pid, 0) == 0; }

class MyMediaPlayerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp fills in the XXXXXX in place, so the buffer must be writable and is copied into
        // dir only after it succeeds.
        char tmpl[] = "/tmp/kv_player_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // Writes its argument count and first argument next to itself, then plays for a while.
        playerScript = Script("player", "printf '%s\\n' \"$#\" \"$1\" > \"$0.args\"\nexec sleep 30\n");
        // Appends every argument as one line to presskey.log, so each press adds exactly one line.
        keyScript = Script("presskey", "echo \"$@\" >> \"$0.log\"\n");
        // Play's start wait is measured on this manual clock, and window switches land in
        // frameBuf; TearDown uninstalls both in reverse order.
        Clock::Install(&clock);
        FrameBuf::Install(&frameBuf);
    }
    void TearDown() override {
        FrameBuf::Install(nullptr);
        Clock::Install(nullptr);
        // Removes the scripts together with the .args and .log files they wrote.
        std::string cmd = "rm -rf " + dir;
        (void)!system(cmd.c_str());
    }
    std::string Script(const std::string& name, const std::string& body) {
        const std::string path = dir + "/" + name;
        // The shebang lets exec run the file through /bin/sh, and mode 0755 makes it executable.
        std::ofstream(path) << "#!/bin/sh\n" << body;
        chmod(path.c_str(), 0755);
        return path;
    }
    // A process of the test's own, which the player must leave alone.
    pid_t Unrelated() {
        pid_t pid = -1;
        char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("30"), nullptr};
        EXPECT_EQ(posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ), 0);
        return pid;
    }
    // SIGKILL then waitpid, so no zombie of the test outlives it.
    static void End(pid_t pid) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }

    ManualClock clock;
    RecordingFrameBuf frameBuf;
    std::string dir, playerScript, keyScript;
};

// With no program set, every call answers 0 and there is no player pid.
TEST_F(MyMediaPlayerTest, UnavailableWithDoNothingDefaults) {
    MyMediaPlayer p;
    EXPECT_FALSE(p.IsAvailable());
    EXPECT_EQ(p.Init(), 0);
    EXPECT_EQ(p.GetCapabilityByte(), 0);
    EXPECT_EQ(p.SetVolume(10), 0);
    EXPECT_EQ(p.SetMute(true), 0);
    EXPECT_EQ(p.GetPosition(), 0);
    EXPECT_EQ(p.GetDuration(), 0);
    EXPECT_EQ(p.Seek(5), 0);
    EXPECT_EQ(p.Stop(), 0);
    EXPECT_EQ(p.GetPlayerPid(), -1);
}

TEST_F(MyMediaPlayerTest, PlayHandsTheAddressOverAsOneArgument) {
    MyMediaPlayer p;
    p.SetProgram(playerScript);
    // The space and the semicolon would split the address and run the touch if it passed through a
    // shell, so one argument and no injected file prove it is passed directly.
    const std::string address = "http://host/a b;touch " + dir + "/injected";
    const uint32_t before = clock.NowMs();
    EXPECT_EQ(p.Play(address), 0);
    // Play returns only after at least kStartWaitMs have passed on the installed clock.
    EXPECT_GE(clock.NowMs() - before, MyMediaPlayer::kStartWaitMs);
    const pid_t pid = p.GetPlayerPid();
    ASSERT_GT(pid, 0);
    // The child runs on its own, so this polls for up to 500 × 10 ms = 5 s.
    for (int i = 0; i < 500 && ReadFile(playerScript + ".args").empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // $# must be 1 and $1 the whole address, unsplit.
    EXPECT_EQ(ReadFile(playerScript + ".args"), "1\n" + address + "\n");
    EXPECT_NE(access((dir + "/injected").c_str(), F_OK), 0);
    // Playback started: the video window is shown.
    EXPECT_EQ(frameBuf.Count("SwitchToVideoWindow"), 1u);
    EXPECT_EQ(p.Stop(), 0);
    EXPECT_FALSE(Alive(pid));
}

TEST_F(MyMediaPlayerTest, StopEndsOnlyTheProcessItStarted) {
    // Started first, so any Stop that signalled more than its own player pid would hit it.
    const pid_t other = Unrelated();
    ASSERT_GT(other, 0);
    {
        MyMediaPlayer idle;
        EXPECT_EQ(idle.Stop(), 0);  // started nothing, ends nothing
    }
    MyMediaPlayer p;
    p.SetProgram(playerScript);
    ASSERT_EQ(p.Play("a"), 0);
    const pid_t first = p.GetPlayerPid();
    // A second start replaces the first player.
    ASSERT_EQ(p.Play("b"), 0);
    const pid_t second = p.GetPlayerPid();
    EXPECT_NE(first, second);
    // The second Play ended and reaped the first player before starting the new one.
    EXPECT_FALSE(Alive(first));
    EXPECT_EQ(p.Stop(), 0);
    EXPECT_FALSE(Alive(second));
    EXPECT_EQ(p.GetPlayerPid(), -1);
    EXPECT_EQ(p.Stop(), 0);
    EXPECT_TRUE(Alive(other));
    // WNOHANG returning 0 means the child is still running and nobody else reaped it.
    EXPECT_EQ(waitpid(other, nullptr, WNOHANG), 0);
    End(other);
}

TEST_F(MyMediaPlayerTest, PlayerThatEndedByItselfIsNotEndedAgain) {
    MyMediaPlayer p;
    // A program that exits at once: the pid drops back to -1 once the player notices the exit,
    // hence the polling.
    p.SetProgram("true");
    ASSERT_EQ(p.Play("x"), 0);
    for (int i = 0; i < 500 && p.GetPlayerPid() != -1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(p.GetPlayerPid(), -1);
    EXPECT_EQ(p.Stop(), 0);
}

TEST_F(MyMediaPlayerTest, MissingProgramFailsWithoutStarting) {
    MyMediaPlayer p;
    p.SetProgram(dir + "/no-such-player");
    // A program that cannot be started gives a negative result, no pid and no switch to the video
    // window.
    EXPECT_LT(p.Play("x"), 0);
    EXPECT_EQ(p.GetPlayerPid(), -1);
    EXPECT_EQ(frameBuf.Count("SwitchToVideoWindow"), 0u);
}

TEST_F(MyMediaPlayerTest, PausePressesThePlayPauseKeyOnce) {
    MyMediaPlayer p;
    // The vector is the program followed by its arguments; Pause runs it once.
    p.SetPauseKeyCommand({keyScript, "key", "XF86AudioPlay"});
    EXPECT_EQ(p.Pause(), 0);
    EXPECT_EQ(ReadFile(keyScript + ".log"), "key XF86AudioPlay\n");
    // Without a way to press keys, pausing does nothing.
    p.SetPauseKeyCommand({});
    EXPECT_EQ(p.Pause(), 0);
    EXPECT_EQ(ReadFile(keyScript + ".log"), "key XF86AudioPlay\n");
}

TEST_F(MyMediaPlayerTest, PauseKeyNeedsAnXDisplay) {
    // DISPLAY is process-wide, so its value is saved here and restored at the end.
    const char* old = getenv("DISPLAY");
    const std::string saved = old ? old : "";
    unsetenv("DISPLAY");
    // With no DISPLAY the default key command is empty; with one set it is xdotool key
    // XF86AudioPlay.
    EXPECT_TRUE(MyMediaPlayer().GetPauseKeyCommand().empty());
    setenv("DISPLAY", ":99", 1);
    EXPECT_EQ(MyMediaPlayer().GetPauseKeyCommand(), (std::vector<std::string>{"xdotool", "key", "XF86AudioPlay"}));
    if (old)
        setenv("DISPLAY", saved.c_str(), 1);
    else
        unsetenv("DISPLAY");
}

}  // namespace
