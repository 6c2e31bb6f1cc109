#pragma once
// Remote input bound to the receiver: every captured event goes to the sender
// that projects on the whole screen, as a message on its command connection,
// and switches that sender's image player to immediate playback for a while.
#include <cstdint>
#include <memory>
#include <string>

#include "receiver/RHID.h"

class MyScrReceiverCmd;
class MySocketServer;

class MyRHID : public RHID {
public:
    static constexpr uint8_t kMouseCode = 0xF2;
    static constexpr uint8_t kKeyboardCode = 0xF1;
    // Bytes after the command prefix: the code, the report or event, three zero bytes.
    static constexpr int kMouseMessageSize = 8;
    static constexpr int kKeyboardMessageSize = 20;

    explicit MyRHID(MySocketServer* owner);
    ~MyRHID() override;

    void OnRhidEvent(const std::string& bytes) override;
    // Sends the absolute position (x, y), unscaled. 0 when sent or when nobody
    // projects on the whole screen; otherwise the failure's code.
    int32_t SendCursorPos(int32_t x, int32_t y);

private:
    // The connection of the sender projecting on the whole screen, with
    // TempNoPreBuf set on its connected player; null when there is none.
    std::shared_ptr<MyScrReceiverCmd> FullScreenPresenter();
    // One message: code, payload, three zero bytes. Returns whether all of it went out.
    static bool SendMessage(MyScrReceiverCmd& cmd, uint8_t code, const std::string& payload);

    MySocketServer* const m_pOwner;
};
