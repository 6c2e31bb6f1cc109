/*
 * Test subclasses of the receiver's socket server and receiver. TestServer lets tests read the
 * sender and player lists under the server's own locks, name a presenter directly, and make sender
 * or player creation fail through flags. AdmissionReceiver installs a TestServer, answers each
 * login with the tristate that the test sets, and keeps only the latest custom socket open.
 */
#include "AdmissionReceiver.h"

#include <unistd.h>

#include <mutex>

size_t TestServer::ConnectedSenders() {
    std::lock_guard<std::recursive_mutex> g(m_senderListLock);
    size_t n = 0;
    // Only senders whose connection is still open are counted, under the sender list lock.
    for (auto& s : m_vSenders) n += s->IsConnected() ? 1 : 0;
    return n;
}

std::shared_ptr<IBPlayer> TestServer::Player(size_t i) {
    std::lock_guard<std::recursive_mutex> g(m_projectionLock);
    // An index past the end gives nullptr instead of throwing.
    return i < m_vPlayers.size() ? m_vPlayers[i] : nullptr;
}

std::shared_ptr<IBPlayer> TestServer::ConnectedPlayer() {
    std::lock_guard<std::recursive_mutex> g(m_projectionLock);
    for (auto& p : m_vPlayers)
        if (p->IsConnected()) return p;
    return nullptr;
}

void TestServer::MakePresenter(int32_t pk) {
    // The sender is looked up before the projection lock is taken. An unknown pk yields null and
    // leaves the presenter unchanged.
    std::shared_ptr<MyScrReceiverCmd> s = FindSender(pk);
    std::lock_guard<std::recursive_mutex> g(m_projectionLock);
    if (s && m_pPresenter != s.get()) m_pPresenter = s.get();
}

void TestServer::SetPresenterSplit(uint8_t split) {
    std::lock_guard<std::recursive_mutex> g(m_projectionLock);
    // The cast relies on the presenter being made by CreateSenderObject below, which creates only
    // TestCmd objects.
    if (m_pPresenter) static_cast<TestCmd*>(m_pPresenter)->SetSplit(split);
}

void TestServer::ClearPresenter() {
    std::lock_guard<std::recursive_mutex> g(m_projectionLock);
    m_pPresenter = nullptr;
    m_nPendingStartTick = 0;
}

std::shared_ptr<MyScrReceiverCmd> TestServer::CreateSenderObject() {
    // Returning nullptr lets a test simulate a failed sender creation.
    if (failSender) return nullptr;
    return std::make_shared<TestCmd>(this);
}

std::shared_ptr<IBPlayer> TestServer::CreatePlayer() {
    if (failPlayer) return nullptr;
    return MySocketServer::CreatePlayer();
}

AdmissionReceiver::~AdmissionReceiver() {
    Uninit();
    // Uninit runs first. The exchange then leaves -1 behind, so a given socket is closed at most
    // once.
    int s = customSocket.exchange(-1);
    if (s >= 0) close(s);
}

Tristate AdmissionReceiver::OnLogin(int32_t pk) {
    // The base OnLogin still runs, but the answer comes from loginAnswer.
    ScreenReceiver::OnLogin(pk);
    return Tristate(loginAnswer.load());
}

void AdmissionReceiver::OnCustomConnect(int socket, uint16_t port) {
    customPort = port;
    // Any earlier custom socket is closed, so only the newest one stays open.
    int old = customSocket.exchange(socket);
    if (old >= 0) close(old);
}

std::shared_ptr<MySocketServer> AdmissionReceiver::CreateSocketServer() {
    return std::make_shared<TestServer>(this);
}
