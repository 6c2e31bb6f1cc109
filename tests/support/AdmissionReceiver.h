#pragma once
// A receiver for admission and sender-table tests: its socket server's
// creation points can fail, and tests can reach the server's lists and name
// a presenter before any grant does.
#include <atomic>
#include <memory>

#include "receiver/IBPlayer.h"
#include "receiver/MyScrReceiverCmd.h"
#include "receiver/MySocketServer.h"
#include "receiver/ScreenReceiver.h"

// Command connection object with test access to its protected fields.
class TestCmd : public MyScrReceiverCmd {
public:
    using MyScrReceiverCmd::MyScrReceiverCmd;
    int32_t AliveTimeout() const { return m_nAliveTimeout.load(); }
    void SetSplit(uint8_t split) { m_ucSplit = split; }
};

class TestServer : public MySocketServer {
public:
    using MySocketServer::MySocketServer;
    std::atomic<bool> failSender{false}, failPlayer{false};

    std::shared_ptr<TestCmd> Sender(int32_t pk) { return std::static_pointer_cast<TestCmd>(FindSender(pk)); }
    size_t ConnectedSenders();
    std::shared_ptr<IBPlayer> Player(size_t i);
    // The first player with an open connection.
    std::shared_ptr<IBPlayer> ConnectedPlayer();
    // Makes the sender the current presenter when no grant did.
    void MakePresenter(int32_t pk);
    void SetPresenterSplit(uint8_t split);
    void ClearPresenter();

protected:
    std::shared_ptr<MyScrReceiverCmd> CreateSenderObject() override;
    std::shared_ptr<IBPlayer> CreatePlayer() override;
};

class AdmissionReceiver : public ScreenReceiver {
public:
    ~AdmissionReceiver() override;
    std::shared_ptr<TestServer> Server() { return std::static_pointer_cast<TestServer>(GetSocketServer()); }

    std::atomic<Tristate::Value> loginAnswer{Tristate::undecided};
    std::atomic<int> customSocket{-1};
    std::atomic<int> customPort{0};

    Tristate OnLogin(int32_t pk) override;
    void OnCustomConnect(int socket, uint16_t port) override;

protected:
    std::shared_ptr<MySocketServer> CreateSocketServer() override;
};
