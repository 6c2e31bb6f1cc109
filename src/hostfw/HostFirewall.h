#pragma once
// Opens the host firewall for the receiver, once at start-up, in the way the
// system supports. Nothing is reported to the user and nothing depends on the
// outcome: every step only writes a diagnostic line (standard output by default).
#include <functional>
#include <string>
#include <vector>

#include "hostfw/ConnectionSharingApi.h"
#include "hostfw/FirewallAction.h"
#include "hostfw/OsVersion.h"
#include "hostfw/WindowsFirewallApi.h"

class HostFirewall {
public:
    // Receives each diagnostic line, newline included.
    using LineWriter = std::function<void(const std::string& line)>;

    static constexpr const char* kApplicationName = "Kestrova Receiver";

    // An empty writer writes to standard output.
    explicit HostFirewall(LineWriter writer = {});

    // Chooses by os and runs the matching path. A path whose interface is null
    // (the system has none) is skipped. Returns the choice.
    FirewallAction Register(const OsVersion& os, WindowsFirewallApi* firewall, ConnectionSharingApi* sharing);

    // The running system. This is never Windows NT, so nothing is registered and
    // one line says so.
    FirewallAction RegisterThisHost();

    // Registers the running executable as an authorized application.
    void AuthorizeApplication(WindowsFirewallApi& api);
    // Adds the port mappings on every shared or firewalled connection.
    void AddPortMappings(ConnectionSharingApi& api);

    // The 14 mappings in the order they are added: UDP 1047-1049, TCP 1040-1050.
    static std::vector<ConnectionSharingApi::PortMapping> PortMappingTable(const std::string& target);

private:
    void Line(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Whether the executable is already authorized and enabled; writes the state line.
    void CheckAuthorized(WindowsFirewallApi& api, const std::string& path, bool* enabled);
    // Adds the executable as authorized application; returns the failing result, or 0.
    int32_t AddApplication(WindowsFirewallApi& api, const std::string& path);
    void MapPorts(ConnectionSharingApi& api, size_t connection);

    LineWriter m_writer;
};
