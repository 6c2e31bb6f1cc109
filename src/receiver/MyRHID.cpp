#include "receiver/MyRHID.h"

#include <cerrno>
#include <mutex>

#include "common/ErrorCodes.h"
#include "receiver/IBPlayer.h"
#include "receiver/MyScrReceiverCmd.h"
#include "receiver/MySocketServer.h"
#include "receiver/ScreenReceiver.h"

namespace {
// The command prefix SendCommandData puts in front of every message.
constexpr int kPrefixSize = 8;
}  // namespace

MyRHID::MyRHID(MySocketServer* owner) : m_pOwner(owner) {}

MyRHID::~MyRHID() {
    // No event may reach this object once its own part is gone.
    LeaveCaptureTarget();
}

std::shared_ptr<MyScrReceiverCmd> MyRHID::FullScreenPresenter() {
    if (!m_pOwner) return nullptr;
    std::lock_guard<std::recursive_mutex> g(m_pOwner->GetProjectionLock());
    MyScrReceiverCmd* presenter = m_pOwner->GetPresenter();
    if (!presenter || presenter->GetPlayState() != ScrReceiverCmd::PlayingImage ||
        presenter->GetSplit() != kSplitFullScreen)
        return nullptr;
    const int32_t pk = presenter->GetPk();
    // The person at the display wants to see the effect of the input at once.
    if (std::shared_ptr<IBPlayer> player = m_pOwner->FindConnectedPlayer(pk)) player->SetTempNoPreBuf(1);
    return m_pOwner->FindSender(pk);
}

bool MyRHID::SendMessage(MyScrReceiverCmd& cmd, uint8_t code, const std::string& payload) {
    std::string msg(1, static_cast<char>(code));
    msg += payload;
    msg.append(3, '\0');
    const int sent =
        cmd.SendCommandData(reinterpret_cast<const uint8_t*>(msg.data()), static_cast<int>(msg.size()), 0, false);
    return sent >= kPrefixSize + static_cast<int>(msg.size());
}

void MyRHID::OnRhidEvent(const std::string& bytes) {
    std::shared_ptr<MyScrReceiverCmd> cmd = FullScreenPresenter();
    if (!cmd) return;
    if (bytes.size() == kMouseReportSize) {
        errno = 0;
        if (!SendMessage(*cmd, kMouseCode, bytes))
            LogAt(GetLog(), LOG_WARN, "OnRhidEvent send MouseCode fail: %d", errno);
    } else if (bytes.size() == kInputEventSize) {
        errno = 0;
        if (!SendMessage(*cmd, kKeyboardCode, bytes))
            LogAt(GetLog(), LOG_WARN, "OnRhidEvent send KeyboardCode fail: %d", errno);
    }
}

int32_t MyRHID::SendCursorPos(int32_t x, int32_t y) {
    std::shared_ptr<MyScrReceiverCmd> cmd = FullScreenPresenter();
    if (!cmd) return SetError(0);
    const struct {
        uint16_t axis;
        int32_t value;
        const char* line;
    } steps[] = {{kAbsX, x, "SendCursorPos x fail: %d"}, {kAbsY, y, "SendCursorPos y fail: %d"}};
    for (const auto& s : steps) {
        errno = 0;
        if (SendMessage(*cmd, kKeyboardCode, InputEvent(kEvAbs, s.axis, s.value))) continue;
        const int err = errno;
        LogAt(GetLog(), LOG_WARN, s.line, err);
        // The connection keeps no record of a failed plain send: a failure must not read as success.
        if (cmd->GetErrorCode() < 0) {
            CopyError(*cmd);
            return GetErrorCode();
        }
        return SetError(err != 0 ? -err : zverr::kGracefullyClosed, "SendCursorPos");
    }
    return SetError(0);
}
