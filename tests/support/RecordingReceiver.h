#pragma once
// A receiver for tests: records the callbacks the core makes, in order, and
// answers OnLogin and OnBeforePlayImage as the test sets.
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "receiver/ScreenReceiver.h"

class RecordingReceiver : public ScreenReceiver {
public:
    ~RecordingReceiver() override { Uninit(); }

    std::atomic<Tristate::Value> loginAnswer{Tristate::undecided};
    std::atomic<Tristate::Value> beforePlayAnswer{Tristate::undecided};

    // "Name:pk" for the sender callbacks, "OnStandbyScreen:<code>" for the standby screen.
    std::vector<std::string> Events();
    size_t Count(const std::string& event);
    void ClearEvents();

    void OnStandbyScreen(const std::string& loginCode) override;
    Tristate OnLogin(int32_t pk) override;
    void OnBeforeLogout(int32_t pk) override;
    void OnAfterLogout(int32_t pk) override;
    void OnPlayImageStatus(int32_t pk) override;
    Tristate OnBeforePlayImage(int32_t pk) override;
    void OnStopStatus(int32_t pk) override;

private:
    void Add(const std::string& event);

    std::mutex m_lock;
    std::vector<std::string> m_events;
};
