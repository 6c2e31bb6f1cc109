#pragma once
// Discovery responder: answers the 4-byte request "WPPS" on UDP ports 1047,
// 1048 and 1049 with the 128-byte reply built from the live announce record.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/WorkerThread.h"
#include "common/ZVErrorHandler.h"
#include "receiver/AnnounceRecord.h"

class ReplyDiscovery : public ZVErrorHandler {
public:
    static constexpr uint16_t kPorts[3] = {1047, 1048, 1049};
    static constexpr size_t kReplySize = 128;
    static constexpr uint32_t kIdleSleepMs = 100;
    using Reply = std::array<uint8_t, kReplySize>;

    ReplyDiscovery() = default;
    ~ReplyDiscovery() override;

    // The reply (and the answer to the announce command) for the record's
    // current contents.
    static Reply BuildReply(const AnnounceRecord& record);
    // The same from 100 record bytes; out receives kReplySize bytes.
    static void BuildReply(const uint8_t* record100, uint8_t* out128);

    // Opens the three sockets and starts answering. The record is not copied:
    // it is read afresh for every reply and must outlive Stop. May be called again.
    virtual int32_t Start(const AnnounceRecord* record);
    // Ends the thread, closes the sockets.
    virtual void Stop();

    bool IsRunning() const { return m_bRunning.load(); }

private:
    void ThreadProc();

    std::vector<int> m_vSockets;
    std::atomic<bool> m_bRunning{false};
    std::unique_ptr<WorkerThread> m_pReplyDiscoveryThread;
    std::atomic<const AnnounceRecord*> m_pRecord{nullptr};
};
