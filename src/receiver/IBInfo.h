#pragma once
// Descriptor of one received image block. Descriptors travel by value; the
// payload they point at stays in the block FIFO until the block was dispatched.
#include <cstdint>

struct IBInfo {
    int8_t codec = 0;      // codec type handed to the render library
    uint32_t delay = 0;    // display time relative to the previous block, ms
    int16_t left = 0;      // covered rectangle of the sender's screen, inclusive
    int16_t top = 0;
    int16_t right = 0;
    int16_t bottom = 0;
    uint32_t cmpLen = 0;   // payload bytes
    uint8_t* pData = nullptr;  // payload inside the block FIFO
    uint32_t sn = 0;       // block sequence number (0 without a trailer)
    uint16_t fsn = 0;      // fragment number within its frame
    uint16_t ftot = 0;     // fragments of the frame
};
