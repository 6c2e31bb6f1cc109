/*
 * A scripted media player that appends one text per call to a list guarded by a mutex, so player
 * calls on receiver threads and test reads can interleave. Its results come from atomics the test
 * sets beforehand. Play can raise the real start event before returning, but only when its result
 * is non-negative. Calls hands back a copy, so the test may inspect it while recording continues.
 */
#include "FakeMediaPlayer.h"

#include <algorithm>

std::vector<std::string> FakeMediaPlayer::Calls() {
    std::lock_guard<std::mutex> g(m_mu);
    return m_calls;
}

size_t FakeMediaPlayer::Count(const std::string& call) {
    std::lock_guard<std::mutex> g(m_mu);
    // Counts exact text matches, so "Play" alone never matches "Play:<address>".
    return static_cast<size_t>(std::count(m_calls.begin(), m_calls.end(), call));
}

void FakeMediaPlayer::ClearCalls() {
    std::lock_guard<std::mutex> g(m_mu);
    m_calls.clear();
}

void FakeMediaPlayer::Record(const std::string& call) {
    std::lock_guard<std::mutex> g(m_mu);
    m_calls.push_back(call);
}

int32_t FakeMediaPlayer::Init() {
    Record("Init");
    return initResult.load();
}
void FakeMediaPlayer::Uninit() { Record("Uninit"); }
int32_t FakeMediaPlayer::SetVolume(uint8_t volume) {
    Record("SetVolume:" + std::to_string(volume));
    return 0;
}
int32_t FakeMediaPlayer::SetMute(bool on) {
    Record(std::string("SetMute:") + (on ? "1" : "0"));
    return 0;
}
int32_t FakeMediaPlayer::Play(const std::string& address) {
    Record("Play:" + address);
    const int32_t r = playResult.load();
    // A failing result raises no start event, even when raiseStarted is set.
    if (r >= 0 && raiseStarted) OnPlayStarted();
    return r;
}
int32_t FakeMediaPlayer::Pause() {
    Record("Pause");
    return 0;
}
int32_t FakeMediaPlayer::Stop() {
    Record("Stop");
    return 0;
}
int32_t FakeMediaPlayer::GetPosition() {
    Record("GetPosition");
    return position.load();
}
int32_t FakeMediaPlayer::GetDuration() {
    Record("GetDuration");
    return duration.load();
}
int32_t FakeMediaPlayer::Seek(int32_t pos) {
    Record("Seek:" + std::to_string(pos));
    return 0;
}
