#pragma once
// Listens on a list of TCP ports at once; one accept thread hands every
// accepted connection, with the port it arrived on, to OnConnect.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "common/WorkerThread.h"
#include "common/ZVErrorHandler.h"

class SocketServer : public ZVErrorHandler {
public:
    static constexpr int kWaitMs = 30;
    static constexpr size_t kMaxSockets = 64;

    SocketServer() = default;
    ~SocketServer() override;

    // Closes the previous set, then listens on every port that can be opened.
    virtual int32_t Start(const std::vector<uint16_t>& ports);
    // Runs on the accept thread; the base only logs (and leaves the socket open).
    virtual void OnConnect(int socket, uint16_t port);
    virtual void Stop();

    // Ports that listen now, in list order.
    std::vector<uint16_t> GetListeningPorts() const;
    // Ports the last Start could not open, with the system error.
    std::vector<std::pair<uint16_t, int>> GetFailedPorts() const;
    bool IsRunning() const { return m_bRunning.load(); }

protected:
    // The base's stop, also used by the destructor.
    void StopListening();

private:
    void AcceptLoop();

    mutable std::mutex m_listLock;
    std::vector<int> m_vSockets;
    std::vector<uint16_t> m_vPorts;
    std::vector<std::pair<uint16_t, int>> m_vFailed;
    std::atomic<bool> m_bRunning{false};
    std::unique_ptr<WorkerThread> m_pSockEventThread;
};
