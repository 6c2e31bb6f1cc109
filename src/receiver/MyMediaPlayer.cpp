#include "receiver/MyMediaPlayer.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "common/Clock.h"

extern char** environ;

namespace {
constexpr uint32_t kPollMs = 10;
}

MyMediaPlayer::MyMediaPlayer(MySocketServer* owner) : MediaPlayer(owner), m_strProgram(kDefaultProgram) {
    // Synthesised key presses need an X display; elsewhere pausing does nothing.
    const char* display = getenv("DISPLAY");
    if (display && *display) m_vPauseKey = {"xdotool", "key", "XF86AudioPlay"};
}

MyMediaPlayer::~MyMediaPlayer() {
    std::lock_guard<std::mutex> g(m_procLock);
    EndPlayer();
}

void MyMediaPlayer::SetProgram(const std::string& program) {
    std::lock_guard<std::mutex> g(m_procLock);
    m_strProgram = program;
}

std::string MyMediaPlayer::GetProgram() {
    std::lock_guard<std::mutex> g(m_procLock);
    return m_strProgram;
}

void MyMediaPlayer::SetPauseKeyCommand(const std::vector<std::string>& argv) {
    std::lock_guard<std::mutex> g(m_procLock);
    m_vPauseKey = argv;
}

std::vector<std::string> MyMediaPlayer::GetPauseKeyCommand() {
    std::lock_guard<std::mutex> g(m_procLock);
    return m_vPauseKey;
}

pid_t MyMediaPlayer::GetPlayerPid() {
    std::lock_guard<std::mutex> g(m_procLock);
    // A player that ended by itself is collected here and no longer counts.
    if (m_nPlayerPid > 0 && waitpid(m_nPlayerPid, nullptr, WNOHANG) == m_nPlayerPid) m_nPlayerPid = -1;
    return m_nPlayerPid;
}

pid_t MyMediaPlayer::Spawn(const std::vector<std::string>& argv, bool quiet) {
    if (argv.empty() || argv[0].empty()) return -EINVAL;
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return -ENOMEM;
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (quiet) {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -rc;
}

bool MyMediaPlayer::WaitChild(pid_t pid, uint32_t ms) {
    // Real time, not the receiver's clock: how long another process takes to
    // end is not ours to speed up, and a clock moved by the wait itself would
    // give up on a child that simply had no chance to run yet.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        const pid_t r = waitpid(pid, nullptr, WNOHANG);
        if (r == pid || (r < 0 && errno == ECHILD)) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
}

void MyMediaPlayer::EndPlayer() {
    if (m_nPlayerPid <= 0) return;
    const pid_t pid = m_nPlayerPid;
    m_nPlayerPid = -1;
    // The child is not collected yet, so its pid still names our process.
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    kill(pid, SIGTERM);
    if (WaitChild(pid, kEndWaitMs)) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

int32_t MyMediaPlayer::Play(const std::string& address) {
    LogAt(GetLog(), LOG_INFO, "Play %s", address.c_str());
    {
        std::lock_guard<std::mutex> g(m_procLock);
        // One player at a time: an earlier one would be out of Stop's reach.
        EndPlayer();
        const pid_t pid = Spawn({m_strProgram, address}, false);
        if (pid < 0) {
            LogAt(GetLog(), LOG_ERROR, "Play start %s fail: %d", m_strProgram.c_str(), static_cast<int>(-pid));
            return SetError(static_cast<int32_t>(pid), m_strProgram);
        }
        m_nPlayerPid = pid;
    }
    Clock::Get().SleepMs(kStartWaitMs);
    OnPlayStarted();
    return SetError(0);
}

int32_t MyMediaPlayer::Pause() {
    const std::vector<std::string> cmd = GetPauseKeyCommand();
    LogAt(GetLog(), LOG_INFO, "Pause %d", cmd.empty() ? 0 : 1);
    if (cmd.empty()) return 0;
    const pid_t pid = Spawn(cmd, true);
    if (pid < 0) {
        LogAt(GetLog(), LOG_WARN, "Pause key %s fail: %d", cmd[0].c_str(), static_cast<int>(-pid));
        return 0;
    }
    if (!WaitChild(pid, kEndWaitMs)) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    return 0;
}

int32_t MyMediaPlayer::Stop() {
    std::lock_guard<std::mutex> g(m_procLock);
    LogAt(GetLog(), LOG_INFO, "Stop %d", static_cast<int>(m_nPlayerPid));
    EndPlayer();
    return 0;
}
