#pragma once
// What a receiver says about itself in its 128-byte discovery reply (the same
// bytes answer the announce command on the command connection).
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

class DiscoveryReply {
public:
    static constexpr size_t kSize = 128;
    static constexpr size_t kCapabilityCount = 15;

    // Parses exactly kSize bytes that start with "ZVPP". Returns false (and
    // leaves the object unchanged) for anything else.
    bool Parse(const uint8_t* bytes, size_t length);

    // One line for the listing: address, name, model, ports, login code.
    std::string Describe() const;

    std::string address;  // where the reply came from (dotted IPv4), set by the caller
    uint32_t value0 = 0;
    uint16_t commandPort = 0;
    uint16_t imagePort = 0;
    uint16_t port3 = 0;
    uint16_t port4 = 0;
    std::string name;
    std::string model;
    std::array<uint8_t, kCapabilityCount> capabilities{};
    uint8_t value74 = 0;
    uint8_t value75 = 0;
    bool noLoginCode = false;

    bool NeedsLoginCode() const { return !noLoginCode; }
};
