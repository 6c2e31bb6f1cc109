#pragma once
// Finds receivers: sends the discovery request "WPPS" to the three discovery
// ports of every target address and collects the 128-byte replies.
#include <cstdint>
#include <string>
#include <vector>

#include "common/ZVErrorHandler.h"
#include "sender/DiscoveryReply.h"

class DiscoveryClient : public ZVErrorHandler {
public:
    static constexpr uint16_t kPorts[3] = {1047, 1048, 1049};
    static constexpr const char kRequest[4] = {'W', 'P', 'P', 'S'};

    // The IPv4 broadcast addresses of the host's interfaces that are up.
    static std::vector<std::string> BroadcastAddresses();

    // Asks every target (dotted IPv4) on the three ports and collects replies
    // for timeoutMs. A receiver answers once per port; it is listed once, in
    // the order of first arrival. Returns the number of receivers, or a
    // negative error code when no request could be sent at all.
    int32_t Discover(const std::vector<std::string>& targets, uint32_t timeoutMs, std::vector<DiscoveryReply>& found);
};
