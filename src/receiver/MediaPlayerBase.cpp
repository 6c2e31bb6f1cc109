/*
 * Default bodies for every player operation: each does nothing and returns 0 or false, so a player
 * that overrides none of them reports itself unavailable and its events have no effect.
 */
#include "receiver/MediaPlayerBase.h"

MediaPlayerBase::MediaPlayerBase(MySocketServer* owner) : m_pOwner(owner) {}

MediaPlayerBase::~MediaPlayerBase() = default;

// Because this returns false, StartMedia gives up with 0 before it arbitrates, calls Init or
// starts Play.
bool MediaPlayerBase::IsAvailable() { return false; }
int32_t MediaPlayerBase::Init() { return 0; }
void MediaPlayerBase::Uninit() {}
int32_t MediaPlayerBase::SetVolume(uint8_t) { return 0; }
uint8_t MediaPlayerBase::GetCapabilityByte() { return 0; }
int32_t MediaPlayerBase::SetMute(bool) { return 0; }
int32_t MediaPlayerBase::Play(const std::string&) { return 0; }
int32_t MediaPlayerBase::Pause() { return 0; }
int32_t MediaPlayerBase::Stop() { return 0; }
int32_t MediaPlayerBase::GetPosition() { return 0; }
int32_t MediaPlayerBase::GetDuration() { return 0; }
int32_t MediaPlayerBase::Seek(int32_t) { return 0; }
void MediaPlayerBase::OnPreBuffering() {}
void MediaPlayerBase::OnPlayStarted() {}
void MediaPlayerBase::OnPlayStopped(uint8_t) {}
