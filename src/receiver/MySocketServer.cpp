#include "receiver/MySocketServer.h"

#include <unistd.h>

#include "receiver/ScreenReceiver.h"

MySocketServer::PortClass MySocketServer::ClassifyPort(uint16_t port) {
    for (uint16_t p : kCommandPorts)
        if (p == port) return PortClass::Command;
    for (uint16_t p : kImagePorts)
        if (p == port) return PortClass::Image;
    if (port == kAudioPort) return PortClass::Audio;
    if (port == kLogPort) return PortClass::Log;
    return PortClass::Custom;
}

MySocketServer::MySocketServer(ScreenReceiver* receiver)
    : m_pReceiver(receiver), m_pLogContext(std::make_shared<LogContext>()) {}

MySocketServer::~MySocketServer() {
    StopListening();
    // One lock at a time: the projection lock is never taken inside the sender list lock.
    {
        std::lock_guard<std::recursive_mutex> g(m_senderListLock);
        m_vSenders.clear();
    }
    std::lock_guard<std::recursive_mutex> p(m_projectionLock);
    m_vPlayers.clear();
}

void MySocketServer::SetLog(LogContext* log) {
    SocketServer::SetLog(log);
    // The remote-input object gets the same context once it exists.
}

int32_t MySocketServer::Start(const std::vector<uint16_t>& ports) {
    SocketServer::Start(ports);
    // Remote-input capture starts here once the remote-input object exists;
    // the receiver's flag (GetRhidEnable) decides.
    return GetErrorCode();
}

void MySocketServer::OnConnect(int socket, uint16_t port) {
    SocketServer::OnConnect(socket, port);
    switch (ClassifyPort(port)) {
        case PortClass::Log:
            EnableConsoleLog();
            close(socket);
            return;
        case PortClass::Custom:
            // The application owns the socket from here on.
            m_pReceiver->OnCustomConnect(socket, port);
            return;
        case PortClass::Command:
        case PortClass::Image:
        case PortClass::Audio:
            LogAt(m_pLog, LOG_NOTICE, "OnConnect port %d is not served yet. Close this socket.", port);
            close(socket);
            return;
    }
}

void MySocketServer::Stop() {
    size_t senders, players;
    {
        std::lock_guard<std::recursive_mutex> g(m_senderListLock);
        senders = m_vSenders.size();
    }
    {
        std::lock_guard<std::recursive_mutex> g(m_projectionLock);
        players = m_vPlayers.size();
    }
    LogAt(m_pLog, LOG_INFO, "Stop %d %d", int(senders), int(players));
    SocketServer::Stop();
    // Taken out under the locks and released after them: a connection's
    // destructor closes it and may call back into this server.
    std::vector<std::shared_ptr<MyScrReceiverCmd>> senderList;
    std::vector<std::shared_ptr<IBPlayer>> playerList;
    {
        std::lock_guard<std::recursive_mutex> g(m_senderListLock);
        senderList.swap(m_vSenders);
    }
    {
        std::lock_guard<std::recursive_mutex> g(m_projectionLock);
        playerList.swap(m_vPlayers);
        m_pPresenter = nullptr;
        m_nPendingStartTick = 0;
    }
}

void MySocketServer::EnableConsoleLog() {
    ResetToConsole(m_pLogContext.get());
    m_pReceiver->SetLog(m_pLogContext.get());
}

void MySocketServer::SetRecvBuf(std::shared_ptr<uint8_t[]> buf) {
    std::lock_guard<std::mutex> g(m_bufLock);
    m_pRecvBuf = std::move(buf);
}

std::shared_ptr<uint8_t[]> MySocketServer::GetRecvBuf() const {
    std::lock_guard<std::mutex> g(m_bufLock);
    return m_pRecvBuf;
}

void MySocketServer::SetAliveTimeout(int32_t seconds) {
    std::lock_guard<std::recursive_mutex> g(m_senderListLock);
    // Applied to each command connection once the sender table is filled by
    // admission; new connections read the receiver's value when accepted.
    (void)seconds;
}

void MySocketServer::ShowStandbyIfIdle() {
    std::lock_guard<std::recursive_mutex> g(m_projectionLock);
    if (m_pPresenter != nullptr) return;
    // Busy senders and connected image players keep the picture; both lists
    // stay empty until admission fills them.
    {
        std::lock_guard<std::recursive_mutex> s(m_senderListLock);
        if (!m_vSenders.empty()) return;
    }
    if (!m_vPlayers.empty()) return;
    m_pReceiver->CallOnStandbyScreen(m_pReceiver->GetLoginCode());
}

size_t MySocketServer::GetSenderCount() {
    std::lock_guard<std::recursive_mutex> g(m_senderListLock);
    return m_vSenders.size();
}

size_t MySocketServer::GetPlayerCount() {
    std::lock_guard<std::recursive_mutex> g(m_projectionLock);
    return m_vPlayers.size();
}
