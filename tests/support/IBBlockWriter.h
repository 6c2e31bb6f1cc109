#pragma once
// Builds image-block bytes as a sender puts them on the image connection.
#include <cstdint>
#include <string>

class IBBlockWriter {
public:
    int8_t codec = 4;
    uint32_t delay = 0;
    int16_t left = 0, top = 0, right = 15, bottom = 15;
    uint32_t aux = 0;
    int32_t checksumError = 0;  // added to the correct checksum
    std::string payload = "payload";
    // cmpLen as sent; by default the payload's length.
    int64_t cmpLenOverride = -1;
    bool trailer = true;
    std::string tailMark = "VIVA";
    uint32_t version = 20070626;
    uint32_t sn = 0;
    uint16_t fsn = 1, ftot = 1;
    std::string tail = "IBTAIL";

    std::string Header() const;
    std::string Trailer() const;
    // Header, payload and (when announced) trailer.
    std::string Bytes() const;

    // 12-byte acknowledgement the receiver sends for sn (0: the greeting).
    static std::string Ack(uint32_t sn);
    // 32-byte SenderId record carrying pk.
    static std::string SenderId(int32_t pk);
};
