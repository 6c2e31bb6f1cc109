#pragma once
// The IPv4 addresses senders can reach this host at, for the standby screen.
#include <string>
#include <vector>

class HostAddresses {
public:
    // Dotted addresses: those the host's own name resolves to, then those of
    // the interfaces that are up, without loopback addresses and duplicates.
    // Empty when there is none.
    static std::vector<std::string> Ipv4();
};
