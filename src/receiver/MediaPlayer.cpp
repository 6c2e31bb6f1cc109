/*
 * Turns the player's three events into effects on the receiver. Pre-buffering and audio-only
 * starts go to ScreenReceiver callbacks, and a video start clears the whole frame buffer and
 * switches to the video window. Starts and stops are reported to the presenting sender found by
 * Presenter, which reads the presenter's key under the owner's projection lock and looks the
 * connection up only after releasing it. A stop also clears the screen and asks the receiver to
 * show standby with its login code.
 */
#include "receiver/MediaPlayer.h"

#include "receiver/MyScrReceiverCmd.h"
#include "receiver/MySocketServer.h"
#include "receiver/ScreenReceiver.h"
#include "receiver/render/FrameBuf.h"

MediaPlayer::MediaPlayer(MySocketServer* owner) : MediaPlayerBase(owner) {}

std::shared_ptr<MyScrReceiverCmd> MediaPlayer::Presenter() {
    if (!m_pOwner) return nullptr;
    int32_t pk = 0;
    {
        std::lock_guard<std::recursive_mutex> g(m_pOwner->GetProjectionLock());
        MyScrReceiverCmd* presenter = m_pOwner->GetPresenter();
        if (!presenter) return nullptr;
        pk = presenter->GetPk();
    }
    // Called after the projection lock is released: a notice waits for its answer.
    return m_pOwner->FindSender(pk);
}

void MediaPlayer::OnPreBuffering() {
    LogAt(GetLog(), LOG_INFO, "OnPreBuffering");
    ScreenReceiver* rcv = m_pOwner ? m_pOwner->GetReceiver() : nullptr;
    if (rcv) rcv->OnPreBufferingScreen();
}

void MediaPlayer::OnPlayStarted() {
    LogAt(GetLog(), LOG_INFO, "OnPlayStarted %d", IsAudioOnly() ? 1 : 0);
    ScreenReceiver* rcv = m_pOwner ? m_pOwner->GetReceiver() : nullptr;
    if (IsAudioOnly()) {
        if (rcv) rcv->OnAudioScreen();
    } else {
        FrameBuf::ClearScreen(FrameBuf::kWholeScreen);
        FrameBuf::SwitchToVideoWindow();
    }
    if (std::shared_ptr<MyScrReceiverCmd> presenter = Presenter()) presenter->NoticeEvent(kEventPlayStarted);
}

void MediaPlayer::OnPlayStopped(uint8_t reason) {
    // Holding m_PlayerLock keeps two end-of-playback events from interleaving their notice, clear
    // and standby steps.
    std::lock_guard<std::recursive_mutex> g(m_PlayerLock);
    LogAt(GetLog(), LOG_INFO, "OnPlayStopped %d", reason);
    if (std::shared_ptr<MyScrReceiverCmd> presenter = Presenter()) {
        // A reason of 0 goes out as kDefaultStopReason (16) and any other unchanged in the first
        // of four bytes, e.g. reason 3 is sent as {3, 0, 0, 0}.
        const uint8_t stopParam[4] = {reason == 0 ? kDefaultStopReason : reason, 0, 0, 0};
        presenter->NoticeMediaStop(stopParam);
    }
    FrameBuf::ClearScreen(FrameBuf::kWholeScreen);
    ScreenReceiver* rcv = m_pOwner ? m_pOwner->GetReceiver() : nullptr;
    if (rcv) rcv->CallOnStandbyScreen(rcv->GetLoginCode());
}
