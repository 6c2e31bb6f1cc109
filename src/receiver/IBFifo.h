#pragma once
// Byte ring buffer through which image-block payloads pass from the network
// thread to the dispatcher. Areas are contiguous and given back in the order
// they were taken. The memory belongs to the caller.
#include <cstdint>
#include <deque>
#include <mutex>

class IBFifo {
public:
    IBFifo() = default;
    IBFifo(const IBFifo&) = delete;
    IBFifo& operator=(const IBFifo&) = delete;

    // Uses size bytes at base; forgets every area.
    void Reset(uint8_t* base, uint32_t size);
    // Largest contiguous area a Take could hand out now.
    uint32_t LargestFree();
    // A contiguous area of n bytes, or null when none is free.
    uint8_t* Take(uint32_t n);
    // Gives back the oldest area.
    void Release();
    // Gives back the newest area: the FIFO is as it was before that Take.
    void Untake();

    uint32_t Size();
    uint8_t* Base();
    uint32_t ReadPos();
    uint32_t WritePos();
    // Areas taken and not yet given back.
    size_t TakenCount();

private:
    struct Area {
        uint32_t end;        // write position after this area
        uint32_t prevWrite;  // write position before this area was taken
        bool wrapped;        // this Take moved the previous area's end to 0
    };

    uint32_t LargestFreeLocked() const;

    std::recursive_mutex m_lock;
    uint8_t* m_pBase = nullptr;
    uint32_t m_nSize = 0;
    uint32_t m_nWrite = 0;
    uint32_t m_nRead = 0;
    std::deque<Area> m_areas;
};
