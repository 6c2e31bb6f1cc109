/*
 * Records each interface call as a name and number under one mutex, and answers from values the
 * test sets. The query methods return copies or counts taken under the same lock. Start takes
 * ownership of the socket only when the set result is non-negative. Stop and the destructor close
 * the socket that is held.
 */
#include "receiver/render/RecordingAudioReceiver.h"

#include <unistd.h>

RecordingAudioReceiver::~RecordingAudioReceiver() {
    // Only a socket taken by a successful Start is closed here.
    if (m_sock >= 0) ::close(m_sock);
}

void RecordingAudioReceiver::SetUsable(bool on) {
    std::lock_guard<std::mutex> g(m_lock);
    m_usable = on;
}

void RecordingAudioReceiver::SetStartResult(int32_t result) {
    std::lock_guard<std::mutex> g(m_lock);
    m_startResult = result;
}

std::vector<RecordingAudioReceiver::Call> RecordingAudioReceiver::Calls() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_calls;
}

size_t RecordingAudioReceiver::Count(const std::string& name) {
    std::lock_guard<std::mutex> g(m_lock);
    size_t n = 0;
    for (const Call& c : m_calls)
        if (c.name == name) ++n;
    return n;
}

uint32_t RecordingAudioReceiver::StartTime() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_startTime;
}

int32_t RecordingAudioReceiver::BiasFreq() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_bias;
}

int RecordingAudioReceiver::Socket() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_sock;
}

void RecordingAudioReceiver::SetLog(LogContext* log) {
    std::lock_guard<std::mutex> g(m_lock);
    // Only whether a log was given is kept, as 1 or 0.
    m_calls.push_back({"SetLog", log != nullptr});
}

bool RecordingAudioReceiver::usable() {
    std::lock_guard<std::mutex> g(m_lock);
    m_calls.push_back({"usable", 0});
    return m_usable;
}

void RecordingAudioReceiver::SetStartTime(uint32_t ms) {
    std::lock_guard<std::mutex> g(m_lock);
    m_calls.push_back({"SetStartTime", ms});
    m_startTime = ms;
}

void RecordingAudioReceiver::SetAudioBiasFreq(int32_t value) {
    std::lock_guard<std::mutex> g(m_lock);
    m_calls.push_back({"SetAudioBiasFreq", value});
    m_bias = value;
}

int32_t RecordingAudioReceiver::Start(int sock) {
    std::lock_guard<std::mutex> g(m_lock);
    m_calls.push_back({"Start", sock});
    // A negative result leaves the passed socket unowned and keeps the current one.
    if (m_startResult < 0) return m_startResult;
    // A second successful Start closes the earlier socket before taking the new one.
    if (m_sock >= 0) ::close(m_sock);
    m_sock = sock;
    return m_startResult;
}

void RecordingAudioReceiver::Stop() {
    std::lock_guard<std::mutex> g(m_lock);
    m_calls.push_back({"Stop", 0});
    if (m_sock >= 0) ::close(m_sock);
    // Resetting to -1 stops the destructor from closing the same descriptor again.
    m_sock = -1;
}
