/*
 * Receiver callbacks that print sender status and draw the standby picture. On standby, the base
 * handler runs first, then StandbyScreen::Show gets the current addresses and, only when the code
 * decides logins, the login code. Each sender callback looks the sender up before printing its
 * line, and most then print the whole sender list.
 */
#include "app/WinScreenReceiver.h"

#include "app/HostAddresses.h"
#include "common/ConnSocket.h"

WinScreenReceiver::WinScreenReceiver() : WinScreenReceiver(Options()) {}

// The login answer is fixed here: undecided when the code decides logins, yes otherwise. An empty
// address function falls back to this host's IPv4 list, and a null stream falls back to stdout.
WinScreenReceiver::WinScreenReceiver(const Options& options)
    : ScreenReceiver(options.strFallbackCode),
      m_ucLoginAnswer(options.bCodeDecidesLogin ? static_cast<uint8_t>(Tristate::undecided)
                                                : static_cast<uint8_t>(Tristate::yes)),
      m_bShowLoginCode(options.bCodeDecidesLogin),
      m_addresses(options.addresses ? options.addresses : &HostAddresses::Ipv4),
      m_printer(options.pStatusOut != nullptr ? options.pStatusOut : stdout),
      m_standby(options.strBackground) {}

WinScreenReceiver::~WinScreenReceiver() { Uninit(); }

void WinScreenReceiver::OnStandbyScreen(const std::string& loginCode) {
    ScreenReceiver::OnStandbyScreen(loginCode);
    // The code is drawn only when it decides logins; it is never logged.
    m_nLastStandbyResult = m_standby.Show(m_addresses(), m_bShowLoginCode ? loginCode : std::string());
    // A negative result is only logged and kept for GetLastStandbyResult; the receiver runs on
    // without the picture.
    if (m_nLastStandbyResult < 0)
        LogAt(m_pLog, LOG_WARN, "OnStandbyScreen: standby picture not shown (%d)", m_nLastStandbyResult);
}

bool WinScreenReceiver::LookUp(int32_t pk, SenderInfo& info) {
    // Reset before the lookup, so the caller never sees values left over from an earlier use of
    // info.
    info = SenderInfo();
    info.split = kSplitFullScreen;
    if (GetSenderInfo(pk, info)) return true;
    m_printer.LookupFailed();
    return false;
}

void WinScreenReceiver::PrintSenderList() {
    std::vector<SenderInfo> senders;
    GetSenderList(senders);
    for (const SenderInfo& s : senders) m_printer.Sender(s.nPrimaryKey, Ipv4ToString(s.ip), s.user, s.status, s.split);
}

Tristate WinScreenReceiver::OnLogin(int32_t pk) {
    SenderInfo info;
    if (LookUp(pk, info)) m_printer.Login(pk, Ipv4ToString(info.ip), info.user);
    PrintSenderList();
    // The list is printed even when the lookup failed.
    return static_cast<Tristate::Value>(m_ucLoginAnswer);
}

void WinScreenReceiver::OnBeforeLogout(int32_t pk) {
    ScreenReceiver::OnBeforeLogout(pk);
    SenderInfo info;
    if (LookUp(pk, info)) m_printer.BeforeLogout(pk, Ipv4ToString(info.ip), info.user);
}

void WinScreenReceiver::OnPlayImageStatus(int32_t pk) {
    ScreenReceiver::OnPlayImageStatus(pk);
    SenderInfo info;
    if (LookUp(pk, info)) m_printer.PlayImageStatus(pk, info.split);
    PrintSenderList();
}

void WinScreenReceiver::OnStopStatus(int32_t pk) {
    ScreenReceiver::OnStopStatus(pk);
    // Unlike the other callbacks, no lookup is done, so a sender missing from the table still gets
    // its stop line.
    m_printer.StopStatus(pk);
    PrintSenderList();
}
