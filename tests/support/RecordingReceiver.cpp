/*
 * Records receiver callbacks as "Name:pk" strings under one mutex, then hands each on to the
 * ScreenReceiver base so its behaviour still runs. OnLogin records nothing and only returns the
 * answer the test stored. Events and Count copy or scan the list under the same lock, so receiver
 * threads may add events while the test reads them.
 */
#include "RecordingReceiver.h"

#include <algorithm>

std::vector<std::string> RecordingReceiver::Events() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_events;
}

size_t RecordingReceiver::Count(const std::string& event) {
    std::lock_guard<std::mutex> g(m_lock);
    return size_t(std::count(m_events.begin(), m_events.end(), event));
}

void RecordingReceiver::ClearEvents() {
    std::lock_guard<std::mutex> g(m_lock);
    m_events.clear();
}

void RecordingReceiver::Add(const std::string& event) {
    std::lock_guard<std::mutex> g(m_lock);
    m_events.push_back(event);
}

void RecordingReceiver::OnStandbyScreen(const std::string& loginCode) {
    Add("OnStandbyScreen:" + loginCode);
    ScreenReceiver::OnStandbyScreen(loginCode);
}

// This is neither recorded nor passed to the base: the atomically read loginAnswer alone decides
// the result.
Tristate RecordingReceiver::OnLogin(int32_t) {
    return Tristate(loginAnswer.load());
}

void RecordingReceiver::OnBeforeLogout(int32_t pk) {
    Add("OnBeforeLogout:" + std::to_string(pk));
    ScreenReceiver::OnBeforeLogout(pk);
}

void RecordingReceiver::OnAfterLogout(int32_t pk) {
    Add("OnAfterLogout:" + std::to_string(pk));
    ScreenReceiver::OnAfterLogout(pk);
}

void RecordingReceiver::OnPlayImageStatus(int32_t pk) {
    Add("OnPlayImageStatus:" + std::to_string(pk));
    ScreenReceiver::OnPlayImageStatus(pk);
}

// The event is recorded first and the base still runs, but its result is dropped; the answer comes
// from beforePlayAnswer.
Tristate RecordingReceiver::OnBeforePlayImage(int32_t pk) {
    Add("OnBeforePlayImage:" + std::to_string(pk));
    ScreenReceiver::OnBeforePlayImage(pk);
    return Tristate(beforePlayAnswer.load());
}

void RecordingReceiver::OnStopStatus(int32_t pk) {
    Add("OnStopStatus:" + std::to_string(pk));
    ScreenReceiver::OnStopStatus(pk);
}
