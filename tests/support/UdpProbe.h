#pragma once
// Sends one UDP datagram to 127.0.0.1:port from a fresh socket and returns the
// first datagram that comes back within timeoutMs (empty when none).
#include <cstdint>
#include <string>

namespace udpprobe {
std::string Ask(uint16_t port, const std::string& payload, int timeoutMs = 1000);
}  // namespace udpprobe
