#pragma once
// The application's receiver: draws the standby screen while nobody projects
// and prints sender status lines on standard output. Every other callback keeps
// the receiver's default.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "app/SenderStatusPrinter.h"
#include "app/StandbyScreen.h"
#include "receiver/ScreenReceiver.h"

class WinScreenReceiver : public ScreenReceiver {
public:
    struct Options {
        // Background picture of the standby screen.
        std::string strBackground = StandbyScreen::kDefaultBackground;
        // Logins are decided by the login code: OnLogin answers undecided and
        // the standby screen shows the code. Off: every login is accepted.
        bool bCodeDecidesLogin = false;
        // Where the status lines go.
        FILE* pStatusOut = stdout;
        // The addresses shown; empty: this host's IPv4 addresses.
        std::function<std::vector<std::string>()> addresses;
        // Fallback login code handed to the receiver (empty when none).
        std::string strFallbackCode;
    };

    WinScreenReceiver();
    explicit WinScreenReceiver(const Options& options);
    // Stops the receiver first, so no server thread calls into this object
    // while its images are released.
    ~WinScreenReceiver() override;

    void OnStandbyScreen(const std::string& loginCode) override;
    Tristate OnLogin(int32_t pk) override;
    void OnBeforeLogout(int32_t pk) override;
    void OnPlayImageStatus(int32_t pk) override;
    void OnStopStatus(int32_t pk) override;

    const StandbyScreen& GetStandbyScreen() const { return m_standby; }
    // Result of the last hand-over of the standby picture to the render library.
    int32_t GetLastStandbyResult() const { return m_nLastStandbyResult; }

private:
    // Looks the sender up; false (and the bug line) when it is not in the table.
    bool LookUp(int32_t pk, SenderInfo& info);
    void PrintSenderList();

    uint8_t m_ucLoginAnswer;
    bool m_bShowLoginCode;
    std::function<std::vector<std::string>()> m_addresses;
    SenderStatusPrinter m_printer;
    StandbyScreen m_standby;
    int32_t m_nLastStandbyResult = 0;
};
