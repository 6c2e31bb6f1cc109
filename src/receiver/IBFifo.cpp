#include "receiver/IBFifo.h"

#include <algorithm>

void IBFifo::Reset(uint8_t* base, uint32_t size) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    m_pBase = base;
    m_nSize = size;
    m_nWrite = 0;
    m_nRead = 0;
    m_areas.clear();
}

uint32_t IBFifo::LargestFreeLocked() const {
    if (m_areas.empty()) return m_nSize;
    if (m_nRead < m_nWrite) return std::max(m_nSize - m_nWrite, m_nRead);
    return m_nRead - m_nWrite;
}

uint32_t IBFifo::LargestFree() {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    return LargestFreeLocked();
}

uint8_t* IBFifo::Take(uint32_t n) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    // A zero-byte area would make the ring look full while holding nothing.
    if (n == 0 || LargestFreeLocked() < n) return nullptr;
    Area area{0, m_nWrite, false};
    if (m_nRead < m_nWrite && m_nSize - m_nWrite < n) {
        // The tail is too short: the area starts over at the front, and the
        // reader jumps there once it has given back the area before it.
        m_nWrite = 0;
        if (!m_areas.empty()) {
            m_areas.back().end = 0;
            area.wrapped = true;
        }
    }
    uint32_t start = m_nWrite;
    m_nWrite = static_cast<uint32_t>((uint64_t(start) + n) % m_nSize);
    area.end = m_nWrite;
    m_areas.push_back(area);
    return m_pBase + start;
}

void IBFifo::Release() {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    if (m_areas.empty()) return;
    m_nRead = m_areas.front().end;
    m_areas.pop_front();
    if (m_areas.empty()) {
        m_nRead = 0;
        m_nWrite = 0;
    }
}

void IBFifo::Untake() {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    if (m_areas.empty()) return;
    Area area = m_areas.back();
    m_areas.pop_back();
    if (m_areas.empty()) {
        // The older areas may have been given back meanwhile.
        m_nRead = 0;
        m_nWrite = 0;
        return;
    }
    if (area.wrapped) m_areas.back().end = area.prevWrite;
    m_nWrite = area.prevWrite;
}

uint32_t IBFifo::Size() {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    return m_nSize;
}

uint8_t* IBFifo::Base() {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    return m_pBase;
}

uint32_t IBFifo::ReadPos() {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    return m_nRead;
}

uint32_t IBFifo::WritePos() {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    return m_nWrite;
}

size_t IBFifo::TakenCount() {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    return m_areas.size();
}
