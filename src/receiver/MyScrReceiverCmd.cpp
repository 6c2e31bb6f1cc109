#include "receiver/MyScrReceiverCmd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <mutex>

#include "common/Clock.h"
#include "receiver/MySocketServer.h"
#include "receiver/ScreenReceiver.h"

namespace {
// One counter for the whole process: a key names one connection for the life
// of the process, also when its object is reused.
std::atomic<int32_t> g_nextPk{1};

uint32_t PeerAddrOf(int handle) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (getpeername(handle, reinterpret_cast<sockaddr*>(&sa), &len) != 0 || sa.sin_family != AF_INET) return 0;
    return sa.sin_addr.s_addr;
}
}  // namespace

MyScrReceiverCmd::MyScrReceiverCmd(MySocketServer* owner) : m_pOwner(owner) {}

MyScrReceiverCmd::~MyScrReceiverCmd() {
    // The engine's threads call our overrides; stop them while we still exist.
    ShutdownEngine();
}

int32_t MyScrReceiverCmd::PeekNextPk() { return g_nextPk.load(); }

ScreenReceiver* MyScrReceiverCmd::GetReceiver() const { return m_pOwner ? m_pOwner->GetReceiver() : nullptr; }

std::string MyScrReceiverCmd::GetUser() const {
    std::lock_guard<std::recursive_mutex> g(const_cast<std::recursive_mutex&>(m_StateLock));
    return m_strUser;
}

int32_t MyScrReceiverCmd::InitSocket(int handle, bool noDispatcher) {
    const int32_t pk = g_nextPk.fetch_add(1);
    LogAt(GetLog(), LOG_INFO, "InitSocket pk:%d %d sock:%d", pk, noDispatcher ? 1 : 0, handle);
    m_bAckMode = 1;
    m_usPreBufTime = 0;
    m_ucSplit = 0x80;
    m_bLogin = 0;
    m_bIgnoreAlive = 0;
    m_ucPreBufFlag = 0;
    m_nPk = pk;
    m_nPeerAddr = PeerAddrOf(handle);
    return ScrReceiverCmd::InitSocket(handle, noDispatcher);
}

void MyScrReceiverCmd::IgnoreAliveTimeout() {
    LogAt(GetLog(), LOG_INFO, "IgnoreAliveTimeout pk:%d sock:%d", m_nPk.load(), GetSocket());
    m_bIgnoreAlive = 1;
}

void MyScrReceiverCmd::GetKey(int32_t& key) { key = m_nPk.load(); }

void MyScrReceiverCmd::OnGetAnnounce(uint8_t* record) {
    ScreenReceiver* rcv = GetReceiver();
    AnnounceRecord* own = rcv ? rcv->GetAnnounceRecord() : nullptr;
    if (own) {
        const AnnounceRecord::Bytes b = own->Snapshot();
        memcpy(record, b.data(), AnnounceRecord::kSize);
    }
    const uint8_t* c = record + AnnounceRecord::kOffCapabilities;
    LogAt(GetLog(), LOG_INFO, "OnGetAnnounce pk:%d sock:%d %c%c %c%c%c%c %c%c %c%c%c%c %c%c%c", m_nPk.load(),
          GetSocket(), c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7], c[8], c[9], c[10], c[11], c[12], c[13], c[14]);
}

void MyScrReceiverCmd::OnGetCapability(CapabilityRecord& record) {
    LogAt(GetLog(), LOG_INFO, "OnGetCapability pk:%d sock:%d", m_nPk.load(), GetSocket());
    (void)record;
}

void MyScrReceiverCmd::OnGetStatus(uint8_t out[2]) { ScrReceiverCmd::OnGetStatus(out); }

int32_t MyScrReceiverCmd::OnLogin(const std::string& user, const std::string& password) {
    return ScrReceiverCmd::OnLogin(user, password);
}

int32_t MyScrReceiverCmd::OnCheckNCC() { return ScrReceiverCmd::OnCheckNCC(); }

int32_t MyScrReceiverCmd::OnSetPreBufTime(uint16_t ms, bool flag) { return ScrReceiverCmd::OnSetPreBufTime(ms, flag); }

int32_t MyScrReceiverCmd::OnSupervisorLogin(const Bytes& payload) { return ScrReceiverCmd::OnSupervisorLogin(payload); }
