#pragma once
// This receiver's media player: hands the stream address to an external
// player program, pauses it through the media play/pause key, and stops it by
// ending the process it started. It reports itself unavailable, so senders
// are offered no media playback and PlayVideo/PlayAudio are refused.
#include <sys/types.h>

#include <mutex>
#include <string>
#include <vector>

#include "receiver/MediaPlayer.h"

class MyMediaPlayer : public MediaPlayer {
public:
    static constexpr const char* kDefaultProgram = "mpv";
    // How long Play waits for the player before reporting it started.
    static constexpr uint32_t kStartWaitMs = 3000;
    // How long a process is given to end after it was asked to.
    static constexpr uint32_t kEndWaitMs = 2000;

    explicit MyMediaPlayer(MySocketServer* owner = nullptr);
    // Ends the player process this object started, if it still runs.
    ~MyMediaPlayer() override;

    // Starts the player program with the address as its one argument (no shell).
    int32_t Play(const std::string& address) override;
    // Presses and releases the media play/pause key, where the display server lets us.
    int32_t Pause() override;
    // Ends the player process this object started; no other process is touched.
    int32_t Stop() override;

    // The player program (a path, or a name looked up in PATH).
    void SetProgram(const std::string& program);
    std::string GetProgram();
    // The command that presses the media play/pause key once; empty: Pause does
    // nothing. By default xdotool when an X display is set.
    void SetPauseKeyCommand(const std::vector<std::string>& argv);
    std::vector<std::string> GetPauseKeyCommand();
    // The running player process this object started; -1 when none.
    pid_t GetPlayerPid();

private:
    // Starts argv[0] (looked up in PATH) with argv; -errno on failure.
    static pid_t Spawn(const std::vector<std::string>& argv, bool quiet);
    // Waits up to ms for the child to end and collects it; true when it ended.
    static bool WaitChild(pid_t pid, uint32_t ms);
    // Ends the started player and collects it (m_procLock held).
    void EndPlayer();

    std::mutex m_procLock;
    pid_t m_nPlayerPid = -1;
    std::string m_strProgram;
    std::vector<std::string> m_vPauseKey;
};
